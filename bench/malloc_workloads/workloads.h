/* What the workloads of the drop-in malloc share: the one random source
 * they draw from, the size mix most of them use, a sink that keeps the
 * compiler from dropping reads of blocks, threads started and joined, and
 * the list of workloads that main.c runs by name. */
#ifndef MALLOC_WORKLOADS_H
#define MALLOC_WORKLOADS_H

#include <stddef.h>
#include <stdint.h>
#include <stdatomic.h>

static inline uint64_t next(uint64_t *seed)
{
    *seed = *seed * 6364136223846793005u + 1442695040888963407u;
    return *seed >> 33;
}

/* Mostly small, as programs' objects are: half under 64 bytes. */
static inline size_t small_size(uint64_t *seed, size_t most)
{
    const uint64_t r = next(seed);
    return (r & 1) ? 16 + (r >> 1) % 48 : 16 + (r >> 1) % (most - 16);
}

extern volatile uint64_t sink;

enum { most_threads = 16 };

/* `n` threads (at most most_threads) of `body`, each given its number as
 * its argument; then what the shared table of `slots` still holds is
 * released (shared may be null). */
void run_threads(int n, void *(*body)(void *), _Atomic(char *) *shared, int slots);

/* Each takes the scale: 1 is about a second on glibc. */
void churn(long scale);
void larson(long scale);
void large(long scale);
void bursts(long scale);
void cfrac(long scale);
void espresso(long scale);
void alloctest1(long scale);
void alloctest8(long scale);
void threaded(long scale);
void mstress(long scale);
void barnes(long scale);
void pagecache(long scale);
void scratch(long scale);
void thrash(long scale);

#endif
