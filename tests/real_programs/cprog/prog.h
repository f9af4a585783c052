#ifndef PROG_H
#define PROG_H
#include <stddef.h>
#include <stdint.h>

uint32_t rnd(uint32_t *state, uint32_t n);
uint64_t fnv(const void *data, size_t len, uint64_t h);

struct table;
struct table *table_new(void);
void table_add(struct table *t, const char *key, long value);
size_t table_size(const struct table *t);
uint64_t table_digest(const struct table *t);
void table_free(struct table *t);

struct text {
    char *data;
    size_t len, cap;
};
void text_append(struct text *t, const char *s, size_t n);
void text_printf(struct text *t, const char *fmt, ...);

uint64_t sort_run(uint32_t seed, size_t n);
/* Written by gen_inputs.py into the run's directory, at a size of the run's choosing. */
uint64_t gen_all(uint64_t x);
#endif
