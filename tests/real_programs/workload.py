"""Allocation-heavy python run: every line it prints is derived from a fixed
seed, so a plain run and a run under the preload must print the same bytes.

Objects of every size class on purpose: pymalloc keeps the small ones, so the
long strings, big lists and bytearrays are the ones that reach malloc (and,
with PYTHONMALLOC=malloc, all of them do)."""
import hashlib
import json
import random
import sqlite3
import sys
import threading
import zlib

scale = int(sys.argv[1]) if len(sys.argv) > 1 else 1
rng = random.Random(20240601)


def digest(obj):
    return hashlib.sha256(json.dumps(obj, sort_keys=True).encode()).hexdigest()[:16]


def words(n):
    alphabet = "abcdefghijklmnopqrstuvwxyz"
    return ["".join(rng.choices(alphabet, k=rng.randint(1, 12))) for _ in range(n)]


# Dicts that grow and shrink: resizes free the old tables while the new ones are filled.
table = {}
for i in range(40000 * scale):
    table[f"k{rng.randrange(1 << 30)}"] = [i, str(i) * (i % 7), {"v": i % 97}]
    if i % 3 == 0:
        table.pop(next(iter(table)), None)
print("dict", len(table), digest(sorted(table)[:1000]))

# Strings from a few bytes to a few hundred KiB, joined, split and sliced.
vocab = words(20000 * scale)
text = " ".join(vocab)
chunks = [text[i:i + rng.randint(1, 4096)] for i in range(0, len(text), 997)]
big = "".join(reversed(chunks)) * 3
print("strings", len(vocab), len(text), len(big), hashlib.sha256(big.encode()).hexdigest()[:16])

# JSON round trips of nested documents.
docs = []
for i in range(3000 * scale):
    docs.append({
        "id": i,
        "name": vocab[i % len(vocab)],
        "tags": vocab[i % 50:(i % 50) + rng.randint(0, 20)],
        "nested": {"a": [rng.random() for _ in range(rng.randint(0, 30))], "b": {"c": str(i)}},
    })
blob = json.dumps(docs)
for _ in range(3):
    blob = json.dumps(json.loads(blob), sort_keys=True)
print("json", len(blob), hashlib.sha256(blob.encode()).hexdigest()[:16])

# Sorting: keys that allocate, and a stable sort of tuples.
records = [(rng.randrange(1000), w, rng.random()) for w in vocab]
records.sort(key=lambda r: (r[0], r[1][::-1]))
ranked = sorted(vocab, key=lambda w: (len(w), w), reverse=True)
print("sort", digest(records[:500]), digest(ranked[:500]))

# Buffers that grow by appends and shrink by slicing: realloc's work.
buf = bytearray()
for i in range(200000 * scale):
    buf += bytes([i & 0xFF]) * (i % 13)
    if len(buf) > 1 << 20:
        del buf[: len(buf) // 2]
packed = zlib.compress(bytes(buf), 6)
assert zlib.decompress(packed) == bytes(buf)
print("bytes", len(buf), zlib.crc32(buf), len(packed))

# The interpreter's sqlite module: another library's mallocs in the same process.
db = sqlite3.connect(":memory:")
db.execute("create table t (k integer primary key, w text, n real)")
db.executemany("insert into t values (?, ?, ?)", ((i, w, n) for i, (_, w, n) in enumerate(records)))
rows = db.execute("select substr(w, 1, 1), count(*), round(sum(n), 6) from t group by 1 order by 1").fetchall()
print("sqlite", digest(rows))

# Threads: the GIL serialises the bytecode, yet zlib and hashlib drop it, so the
# mallocs of several threads do overlap.
results = [None] * 4


def worker(n):
    local = random.Random(n)
    acc = hashlib.sha256()
    for j in range(500 * scale):
        data = local.randbytes(local.randint(1, 2048)) * 8
        acc.update(zlib.compress(data))
        acc.update(json.dumps({str(j): data[:64].hex()}).encode())
    results[n] = acc.hexdigest()[:16]


threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("threads", *results)
