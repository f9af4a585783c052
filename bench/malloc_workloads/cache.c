/* scratch, thrash: false sharing that a malloc makes. 8 threads each run
 * through rounds of: allocate a block of 8 bytes, write it 2000 times,
 * release it. Where blocks of different threads share a cache line, every
 * write moves the line between cores and the run slows by tens of times;
 * a malloc whose threads allocate from their own memory keeps them apart.
 * In scratch, each thread first releases a block of 8 bytes that the main
 * thread allocated (the 8 of them next to one another), so a malloc that
 * gives a released block to the releasing thread's next allocation hands
 * the shared line on; thrash leaves that out (and runs more rounds, its
 * writes staying in a core's own cache under a malloc that does well). */
#include "workloads.h"

#include <stdlib.h>

enum { cache_threads = 8, object = 8, writes = 2000 };
static long cache_rounds;
static char *handed_over[cache_threads];

static void *cache_thread(void *arg)
{
    free(handed_over[(uintptr_t)arg]);
    for (long i = 0; i < cache_rounds; ++i) {
        volatile char *p = malloc(object);
        for (int w = 0; w < writes; ++w)
            for (int k = 0; k < object; ++k)
                p[k] = (char)(p[k] + 1);
        free((void *)p);
    }
    return NULL;
}

static void cache_run(int hand_over, long rounds)
{
    cache_rounds = rounds;
    for (int i = 0; i < cache_threads; ++i)
        handed_over[i] = hand_over ? malloc(object) : NULL;
    run_threads(cache_threads, cache_thread, NULL, 0);
}

void scratch(long scale)
{
    cache_run(1, 24000L * scale);
}

void thrash(long scale)
{
    cache_run(0, 80000L * scale);
}
