/* larson: a server's pattern. 8 threads over one shared table of 8 x 4000
 * slots: each puts a new block of 16 to 1000 bytes into a random slot and
 * releases what was there, so most releases are of other threads' blocks. */
#include "workloads.h"

#include <stdlib.h>

enum { larson_threads = 8, larson_slots = larson_threads * 4000 };
static _Atomic(char *) table[larson_slots];
static long larson_steps;

static void *larson_thread(void *arg)
{
    uint64_t seed = (uint64_t)(uintptr_t)arg * 7919 + 17;
    for (long i = 0; i < larson_steps; ++i) {
        const size_t n = small_size(&seed, 1000);
        char *p = malloc(n);
        p[0] = (char)n;
        char *old = atomic_exchange_explicit(&table[next(&seed) % larson_slots], p, memory_order_acq_rel);
        if (old != NULL) {
            sink += (uint64_t)old[0];
            free(old);
        }
    }
    return NULL;
}

void larson(long scale)
{
    larson_steps = 2500000L * scale;
    run_threads(larson_threads, larson_thread, table, larson_slots);
}
