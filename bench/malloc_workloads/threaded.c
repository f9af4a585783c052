/* threaded: the C library's own threaded test, as its description goes: 8
 * threads, each allocating and releasing its own blocks of random small
 * sizes in a loop and never touching another's. Each keeps a working set
 * of 1000 blocks of 16 to 1024 bytes (half under 64) and replaces a random
 * one at each step, writing its first and last byte. */
#include "workloads.h"

#include <stdlib.h>

enum { threaded_threads = 8, working_set = 1000 };
static long threaded_steps;

static void *threaded_thread(void *arg)
{
    uint64_t seed = (uint64_t)(uintptr_t)arg * 2654435761u + 9;
    char *live[working_set] = {0};
    for (long i = 0; i < threaded_steps; ++i) {
        char **at = &live[next(&seed) % working_set];
        if (*at != NULL)
            sink += (uint64_t)(*at)[0];
        free(*at);
        const size_t n = small_size(&seed, 1024);
        *at = malloc(n);
        (*at)[0] = (char)n;
        (*at)[n - 1] = 1;
    }
    for (int i = 0; i < working_set; ++i)
        free(live[i]);
    return NULL;
}

void threaded(long scale)
{
    threaded_steps = 4000000L * scale;
    run_threads(threaded_threads, threaded_thread, NULL, 0);
}
