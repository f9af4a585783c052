/*
 * Runs four workloads of size n in turn, a keyed table, a growing text, a sort and gen_all, and
 * prints a digest line for each.
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include "prog.h"

int main(int argc, char **argv)
{
    long n = argc > 1 ? strtol(argv[1], NULL, 10) : 100000;
    uint32_t seed = 1;

    struct table *t = table_new();
    char key[16];
    for (long i = 0; i < n; i++) {
        /* With rnd below its bound, len is 1 to 6, so the terminator lands at key[6] at most. */
        int len = 1 + (int)rnd(&seed, 6);
        for (int j = 0; j < len; j++)
            key[j] = (char)('a' + rnd(&seed, 26));
        key[len] = '\0';
        table_add(t, key, i);
    }
    printf("table %zu %016" PRIx64 "\n", table_size(t), table_digest(t));
    table_free(t);

    struct text s = {0};
    for (long i = 0; i < n; i++)
        text_printf(&s, "%ld:%x;", i, rnd(&seed, 1u << 30));
    printf("text %zu %016" PRIx64 "\n", s.len, fnv(s.data, s.len, 14695981039346656037u));
    free(s.data);

    printf("sort %016" PRIx64 "\n", sort_run(7, (size_t)n));
    printf("gen %016" PRIx64 "\n", gen_all((uint64_t)n));
    return 0;
}
