/* Workloads of the drop-in malloc, each modelled on the allocation pattern
 * of a public allocator benchmark (sizes, lifetimes, threads, who releases
 * what), for whatever malloc the process runs on (plainly: the C library's;
 * with LD_PRELOAD: the layer's). A run prints one line: the workload,
 * seconds of wall time, peak resident MiB.
 *
 *   churn       one thread, a window of small blocks, the oldest released
 *   larson      8 threads, most releases of other threads' blocks
 *   large       one thread, a few live blocks of 5 to 25 MB
 *   bursts      8 threads bursting in turn, little live between (rptest)
 *   cfrac       bignum arithmetic: short-lived blocks of tens of bytes
 *   espresso    a logic minimiser: sets that live long, arrays that grow
 *   alloctest1  one thread, random sizes to 2 KiB with random lifetimes
 *   alloctest8  the same in 8 threads
 *   threaded    8 threads each churning its own small blocks (glibc's test)
 *   mstress     threads handing blocks to others, some long-lived, some large
 *   barnes      an n-body tree rebuilt each step over bodies that stay
 *   pagecache   pages of 4096 + 136 bytes in an LRU cache, with small records
 *   scratch     8 threads writing small blocks after releasing one another
 *               thread allocated (false sharing passed on by the malloc)
 *   thrash      the same without the handed block (false sharing the malloc
 *               makes by itself)
 *
 * Each file of this directory holds one, with a longer picture of it.
 *
 * usage: malloc_workloads NAME [scale]   (scale 1: about a second on glibc)
 *        malloc_workloads list           (the names, one a line) */
#include "workloads.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

volatile uint64_t sink;

void run_threads(int n, void *(*body)(void *), _Atomic(char *) *shared, int slots)
{
    pthread_t t[most_threads];
    for (long i = 0; i < n; ++i)
        pthread_create(&t[i], NULL, body, (void *)i);
    for (int i = 0; i < n; ++i)
        pthread_join(t[i], NULL);
    for (int i = 0; shared != NULL && i < slots; ++i)
        free(atomic_load(&shared[i]));
}

static double seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static const struct {
    const char *name;
    void (*run)(long scale);
} workloads[] = {
    {"churn", churn},         {"larson", larson},         {"large", large},
    {"bursts", bursts},       {"cfrac", cfrac},           {"espresso", espresso},
    {"alloctest1", alloctest1}, {"alloctest8", alloctest8}, {"threaded", threaded},
    {"mstress", mstress},     {"barnes", barnes},         {"pagecache", pagecache},
    {"scratch", scratch},     {"thrash", thrash},
};

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const size_t count = sizeof workloads / sizeof workloads[0];
    if (strcmp(argv[1], "list") == 0) {
        for (size_t i = 0; i < count; ++i)
            printf("%s\n", workloads[i].name);
        return 0;
    }
    const long scale = argc > 2 ? atol(argv[2]) : 1;
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(argv[1], workloads[i].name) != 0)
            continue;
        const double t0 = seconds();
        workloads[i].run(scale);
        const double took = seconds() - t0;
        struct rusage u;
        getrusage(RUSAGE_SELF, &u);
        printf("%s %.3f %.1f\n", argv[1], took, (double)u.ru_maxrss / 1024.0);
        return 0;
    }
    fprintf(stderr, "no workload %s (malloc_workloads list names them)\n", argv[1]);
    return 2;
}
