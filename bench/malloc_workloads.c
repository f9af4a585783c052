/* Workloads of the drop-in malloc, modelled on those of public allocator
 * benchmarks, for whatever malloc the process runs on (plainly: the C
 * library's; with LD_PRELOAD: the layer's). Prints one line: the
 * workload, seconds of wall time, peak resident MiB.
 *
 *   churn   one thread: a window of 2000 live blocks of 16 to 512 bytes
 *           (most small), the oldest released as each new one comes
 *   larson  8 threads over one shared table of 8 x 4000 slots: each puts a
 *           new block of 16 to 1000 bytes into a random slot and releases
 *           what was there, so most releases are of other threads' blocks
 *   large   one thread: up to 8 live blocks of 5 to 25 MB, one page in
 *           four written, a random one replaced each step
 *   bursts  8 threads, each in rounds: a burst of 1 to 16 MB of blocks of
 *           16 bytes to 8 KiB, then all of them released, one in four
 *           through a shared table of 2000 slots (so by another thread),
 *           then a quiet spell of small blocks, a few live; one thread at
 *           a time bursts (they take turns), so that peak memory is about
 *           what a malloc keeps of the bursts that are over
 *
 * usage: malloc_workloads churn|larson|large|bursts [scale]   (scale 1: about a
 * second on glibc) */
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

static double seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static uint64_t next(uint64_t *seed)
{
    *seed = *seed * 6364136223846793005u + 1442695040888963407u;
    return *seed >> 33;
}

/* Mostly small, as programs' objects are: half under 64 bytes. */
static size_t small_size(uint64_t *seed, size_t most)
{
    const uint64_t r = next(seed);
    return (r & 1) ? 16 + (r >> 1) % 48 : 16 + (r >> 1) % (most - 16);
}

static volatile uint64_t sink;

static void churn(long scale)
{
    enum { window = 2000 };
    static char *live[window];
    uint64_t seed = 1;
    const long steps = 12000000L * scale;
    for (long i = 0; i < steps; ++i) {
        const long at = i % window;
        if (live[at] != NULL) {
            sink += (uint64_t)live[at][0];
            free(live[at]);
        }
        const size_t n = small_size(&seed, 512);
        live[at] = malloc(n);
        live[at][0] = (char)n;
        live[at][n - 1] = 1;
    }
    for (long at = 0; at < window; ++at)
        free(live[at]);
}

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

/* `n` threads (at most 8) of `body`, each given its number; then what the
 * shared table of `slots` still holds released. */
static void run_threads(int n, void *(*body)(void *), _Atomic(char *) *shared, int slots)
{
    pthread_t t[8];
    for (long i = 0; i < n; ++i)
        pthread_create(&t[i], NULL, body, (void *)i);
    for (int i = 0; i < n; ++i)
        pthread_join(t[i], NULL);
    for (int i = 0; i < slots; ++i)
        free(atomic_load(&shared[i]));
}

static void larson(long scale)
{
    larson_steps = 2500000L * scale;
    run_threads(larson_threads, larson_thread, table, larson_slots);
}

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

static void bursts(long scale)
{
    burst_rounds = 40L * scale;
    run_threads(burst_threads, burst_thread, burst_table, burst_slots);
}

static void large(long scale)
{
    enum { live_blocks = 8 };
    char *live[live_blocks] = {0};
    uint64_t seed = 3;
    const long steps = 2000L * scale;
    for (long i = 0; i < steps; ++i) {
        const long at = (long)(next(&seed) % live_blocks);
        free(live[at]);
        const size_t n = (5 + next(&seed) % 21) * 1000000u;
        live[at] = malloc(n);
        for (size_t b = 0; b < n; b += 4 * 4096)
            live[at][b] = 1;
    }
    for (int at = 0; at < live_blocks; ++at)
        free(live[at]);
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const long scale = argc > 2 ? atol(argv[2]) : 1;
    const double t0 = seconds();
    if (strcmp(argv[1], "churn") == 0)
        churn(scale);
    else if (strcmp(argv[1], "larson") == 0)
        larson(scale);
    else if (strcmp(argv[1], "large") == 0)
        large(scale);
    else if (strcmp(argv[1], "bursts") == 0)
        bursts(scale);
    else
        return 2;
    const double took = seconds() - t0;
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    printf("%s %.3f %.1f\n", argv[1], took, (double)u.ru_maxrss / 1024.0);
    return 0;
}
