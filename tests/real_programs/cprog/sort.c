/*
 * Builds n records from the seed, sorts them and chains their names into one hash in sorted order,
 * freeing each after use.
 */
#include <stdlib.h>
#include <string.h>
#include "prog.h"

struct record {
    char *name;
    uint32_t key;
};

static int compare(const void *a, const void *b)
{
    const struct record *x = a, *y = b;
    if (x->key != y->key)
        return x->key < y->key ? -1 : 1;
    /* Keys drawn with a bound of 1000 repeat in large runs; records tying on name too hash alike,
       so qsort's instability cannot change the result. */
    return strcmp(x->name, y->name);
}

uint64_t sort_run(uint32_t seed, size_t n)
{
    struct record *r = malloc(n * sizeof *r);
    for (size_t i = 0; i < n; i++) {
        size_t len = 1 + rnd(&seed, 40);
        r[i].name = malloc(len + 1);
        for (size_t j = 0; j < len; j++)
            r[i].name[j] = (char)('a' + rnd(&seed, 26));
        r[i].name[len] = '\0';
        r[i].key = rnd(&seed, 1000);
    }
    qsort(r, n, sizeof *r, compare);
    uint64_t h = 14695981039346656037u;
    for (size_t i = 0; i < n; i++) {
        h = fnv(r[i].name, strlen(r[i].name), h);
        free(r[i].name);
    }
    free(r);
    return h;
}
