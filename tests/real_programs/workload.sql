-- The database shell's run; the caller sets @rows. Row values come from
-- multiplicative hashes of the row number, not random(), so that both runs
-- store and print the same.
PRAGMA cache_size = -16000;

CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL, region INTEGER NOT NULL);
CREATE TABLE orders (id INTEGER PRIMARY KEY, customer INTEGER NOT NULL, amount INTEGER NOT NULL, note TEXT);

BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < @rows)
INSERT INTO customers SELECT i, printf('c%08d-%x', i, (i * 2654435761) % 4294967296), (i * 40503) % 17 FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3 * @rows)
INSERT INTO orders
SELECT i, (i * 2654435761) % @rows + 1, (i * 40503) % 10007,
       substr(replace(hex(zeroblob(400)), '00', printf('%02x', i % 251)), 1, (i * 31) % 700)
FROM n;
COMMIT;

CREATE INDEX orders_customer ON orders (customer, amount);
CREATE INDEX customers_region ON customers (region, name);

SELECT 'regions', region, count(*), sum(amount), round(avg(amount), 3)
FROM orders JOIN customers ON customers.id = orders.customer
GROUP BY region ORDER BY region;

SELECT 'top', c.name, t.total
FROM (SELECT customer, sum(amount) AS total FROM orders GROUP BY customer) AS t
JOIN customers AS c ON c.id = t.customer
ORDER BY t.total DESC, c.id LIMIT 10;

UPDATE orders SET note = note || printf('%.*c', id % 90, 'x') WHERE id % 7 = 0;
DELETE FROM orders WHERE amount < 1500;
SELECT 'after', count(*), total(length(note)) FROM orders;

SELECT 'ranked', customer, amount, r FROM (
    SELECT customer, amount, rank() OVER (PARTITION BY customer % 10 ORDER BY amount DESC, id) AS r
    FROM orders
) WHERE r <= 2 ORDER BY customer % 10, r, customer;

SELECT 'sorted', id, length(note) FROM orders ORDER BY note DESC, id LIMIT 5 OFFSET 1000;

CREATE TEMP TABLE groups AS
SELECT region, group_concat(name, ',') AS names FROM customers GROUP BY region;
SELECT 'groups', region, length(names), substr(names, 1, 30) FROM groups ORDER BY region;

SELECT 'json', length(json_group_array(json_object('id', id, 'n', note))) FROM orders WHERE id % 50 = 0;

DROP INDEX customers_region;
DELETE FROM customers WHERE id % 3 = 0;
VACUUM;
PRAGMA integrity_check;
SELECT 'final', (SELECT count(*) FROM customers), (SELECT count(*) FROM orders),
       (SELECT count(*) FROM sqlite_schema);
