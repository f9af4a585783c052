/* A chained hash table that doubles, so that old bucket arrays are freed
   while the new ones are in use. */
#include <stdlib.h>
#include <string.h>
#include "prog.h"

/* The key's bytes follow the struct in the same allocation, so one free releases both. */
struct entry {
    struct entry *next;
    long value;
    char key[];
};

struct table {
    struct entry **buckets;
    size_t nbuckets, count;
};

struct table *table_new(void)
{
    struct table *t = calloc(1, sizeof *t);
    t->nbuckets = 8;
    t->buckets = calloc(t->nbuckets, sizeof *t->buckets);
    return t;
}

/* Relinks the existing entries into an array twice as long without copying them, so their
   addresses and count stay the same. */
static void grow(struct table *t)
{
    size_t n = t->nbuckets * 2;
    struct entry **b = calloc(n, sizeof *b);
    for (size_t i = 0; i < t->nbuckets; i++) {
        for (struct entry *e = t->buckets[i], *next; e; e = next) {
            next = e->next;
            /* Must use the same start value as table_add, or later lookups would search the wrong
               bucket and add a key twice. */
            size_t h = fnv(e->key, strlen(e->key), 14695981039346656037u) % n;
            e->next = b[h];
            b[h] = e;
        }
    }
    free(t->buckets);
    t->buckets = b;
    t->nbuckets = n;
}

void table_add(struct table *t, const char *key, long value)
{
    size_t len = strlen(key);
    size_t h = fnv(key, len, 14695981039346656037u) % t->nbuckets;
    for (struct entry *e = t->buckets[h]; e; e = e->next) {
        if (strcmp(e->key, key) == 0) {
            /* A repeated key leaves count alone: adding 2 then 3 stores 5. */
            e->value += value;
            return;
        }
    }
    struct entry *e = malloc(sizeof *e + len + 1);
    memcpy(e->key, key, len + 1);
    e->value = value;
    e->next = t->buckets[h];
    t->buckets[h] = e;
    /* Growing comes after the insert because it makes h stale; the ninth distinct key takes 8
       buckets to 16. */
    if (++t->count > t->nbuckets)
        grow(t);
}

size_t table_size(const struct table *t)
{
    return t->count;
}

/* Order-independent, so the digest does not depend on the bucket layout. */
uint64_t table_digest(const struct table *t)
{
    /* Each value seeds its key's hash, so the sum, modulo 2^64, covers both. */
    uint64_t sum = 0;
    for (size_t i = 0; i < t->nbuckets; i++)
        for (struct entry *e = t->buckets[i]; e; e = e->next)
            sum += fnv(e->key, strlen(e->key), (uint64_t)e->value);
    return sum;
}

void table_free(struct table *t)
{
    for (size_t i = 0; i < t->nbuckets; i++) {
        for (struct entry *e = t->buckets[i], *next; e; e = next) {
            next = e->next;
            free(e);
        }
    }
    free(t->buckets);
    free(t);
}
