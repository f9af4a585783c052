/* mstress: threads that come and go, handing blocks to one another. In
 * each of 10 rounds, 8 new threads each run through batches of 200 blocks
 * of varied sizes (small ones of 16 bytes to 2 KiB, one in 64 of 8 to 256
 * KiB, its pages written): of each batch a quarter goes into a shared
 * table of 16000 slots, whose previous block, most often another
 * thread's, is released by the one that takes its place; one in 64 goes
 * into a table of 4096 long-lived blocks that outlive their threads and
 * rounds; the rest goes into the thread's own window of 500, replacing a
 * random one there. A thread's window is released when it ends; the shared
 * tables when the last round is over, so blocks of threads long gone are
 * released by threads that came after them. */
#include "workloads.h"

#include <stdlib.h>

enum { mstress_threads = 8, mstress_rounds = 10, handed = 16000, retained = 4096, own = 500, batch = 200 };
static _Atomic(char *) handed_table[handed];
static _Atomic(char *) retained_table[retained];
static long mstress_batches;

static char *mstress_block(uint64_t *seed)
{
    const uint64_t r = next(seed);
    if (r % 64 == 0) {
        const size_t n = 8192 + (r >> 6) % (256 * 1024 - 8192);
        char *p = malloc(n);
        for (size_t b = 0; b < n; b += 4096)
            p[b] = 1;
        p[n - 1] = 1;
        return p;
    }
    const size_t n = small_size(seed, 2048);
    char *p = malloc(n);
    p[0] = (char)n;
    p[n - 1] = 1;
    return p;
}

static void *mstress_thread(void *arg)
{
    uint64_t seed = (uint64_t)(uintptr_t)arg * 1000003 + 7;
    char *mine[own] = {0};
    char *fresh[batch];
    for (long k = 0; k < mstress_batches; ++k) {
        for (int i = 0; i < batch; ++i)
            fresh[i] = mstress_block(&seed);
        for (int i = 0; i < batch; ++i) {
            const uint64_t r = next(&seed);
            char *old;
            if (r % 4 == 0)
                old = atomic_exchange(&handed_table[(r >> 2) % handed], fresh[i]);
            else if (r % 64 == 1)
                old = atomic_exchange(&retained_table[(r >> 6) % retained], fresh[i]);
            else {
                char **at = &mine[(r >> 2) % own];
                old = *at;
                *at = fresh[i];
            }
            if (old != NULL)
                sink += (uint64_t)old[0];
            free(old);
        }
    }
    for (int i = 0; i < own; ++i)
        free(mine[i]);
    return NULL;
}

void mstress(long scale)
{
    mstress_batches = 600L * scale;
    for (int round = 0; round < mstress_rounds; ++round)
        run_threads(mstress_threads, mstress_thread, NULL, 0);
    for (int i = 0; i < handed; ++i)
        free(atomic_load(&handed_table[i]));
    for (int i = 0; i < retained; ++i)
        free(atomic_load(&retained_table[i]));
}
