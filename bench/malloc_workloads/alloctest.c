/* alloctest1, alloctest8: random sizes with random lifetimes, in one thread
 * and in 8. Each thread has its own window of 4096 slots and at each step
 * takes one at random: an empty slot gets a new block; a full one is
 * released (three times in four) or resized by realloc to a new random
 * size, its first bytes kept. Sizes run from 16 bytes to 2 KiB, three in
 * four under 256. A block lives until its slot is drawn again, so
 * lifetimes are spread from one step to tens of thousands; about 4/7 of
 * the slots are full at any time. A thread of the 8 runs 6 million steps,
 * the single one 16 million: each about a second under the C library's
 * malloc on the machine of bench/MALLOC_RESULTS.md (8 threads there run
 * each step about 2.5 times slower than one: memory and cores shared). */
#include "workloads.h"

#include <stdlib.h>

enum { window = 4096 };
static long alloctest_steps;

static size_t test_size(uint64_t *seed)
{
    const uint64_t r = next(seed);
    return (r & 3) ? 16 + (r >> 2) % 240 : 16 + (r >> 2) % 2033;
}

static void *alloctest_thread(void *arg)
{
    uint64_t seed = (uint64_t)(uintptr_t)arg * 15485863 + 3;
    char **slot = calloc(window, sizeof *slot);
    for (long i = 0; i < alloctest_steps; ++i) {
        const uint64_t r = next(&seed);
        char **at = &slot[r % window];
        if (*at == NULL) {
            const size_t n = test_size(&seed);
            *at = malloc(n);
            (*at)[0] = (char)n;
            (*at)[n - 1] = 1;
        } else if ((r >> 12) & 3) {
            sink += (uint64_t)(*at)[0];
            free(*at);
            *at = NULL;
        } else {
            const size_t n = test_size(&seed);
            *at = realloc(*at, n);
            (*at)[n - 1] = 1;
        }
    }
    for (int i = 0; i < window; ++i)
        free(slot[i]);
    free(slot);
    return NULL;
}

static void alloctest(int threads, long steps)
{
    alloctest_steps = steps;
    run_threads(threads, alloctest_thread, NULL, 0);
}

void alloctest1(long scale)
{
    alloctest(1, 16000000L * scale);
}

void alloctest8(long scale)
{
    alloctest(8, 6000000L * scale);
}
