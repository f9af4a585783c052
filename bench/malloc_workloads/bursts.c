/* bursts: 8 threads, each in rounds: a burst of 1 to 16 MB of blocks of 16
 * bytes to 8 KiB, then all of them released, one in four through a shared
 * table of 2000 slots (so by another thread), then a quiet spell of small
 * blocks, a few live. One thread at a time bursts (they take turns), so
 * that peak memory is about what a malloc keeps of the bursts that are
 * over. */
#include "workloads.h"

#include <stdlib.h>

enum { burst_threads = 8, burst_slots = 2000 };
static _Atomic(char *) burst_table[burst_slots];
static long burst_rounds;
static atomic_long burst_turn;

static void *burst_thread(void *arg)
{
    uint64_t seed = (uint64_t)(uintptr_t)arg * 104729 + 5;
    enum { most = 16 * 1024 * 1024 / 16 };
    char **blocks = malloc(most * sizeof *blocks);
    const long me = (long)(uintptr_t)arg;
    for (long r = 0; r < burst_rounds; ++r) {
        /* The quiet spell, until this thread's turn comes round. */
        char *quiet[16] = {0};
        for (long i = 0; atomic_load(&burst_turn) % burst_threads != me; ++i) {
            free(quiet[i % 16]);
            quiet[i % 16] = malloc(small_size(&seed, 256));
        }
        for (int i = 0; i < 16; ++i)
            free(quiet[i]);
        const size_t target = (1 + next(&seed) % 16) * 1024 * 1024;
        size_t bytes = 0, n = 0;
        while (bytes < target && n < most) {
            const size_t size = small_size(&seed, 8192);
            char *p = malloc(size);
            p[0] = (char)size;
            p[size - 1] = 1;
            blocks[n++] = p;
            bytes += size;
        }
        for (size_t i = 0; i < n; ++i) {
            if (i % 4 == 0) {
                char *old = atomic_exchange(&burst_table[next(&seed) % burst_slots], blocks[i]);
                if (old != NULL)
                    sink += (uint64_t)old[0];
                free(old);
            } else {
                sink += (uint64_t)blocks[i][0];
                free(blocks[i]);
            }
        }
        atomic_fetch_add(&burst_turn, 1);
    }
    free(blocks);
    return NULL;
}

void bursts(long scale)
{
    burst_rounds = 40L * scale;
    run_threads(burst_threads, burst_thread, burst_table, burst_slots);
}
