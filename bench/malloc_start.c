/* Start-up and fork costs of whatever malloc the process runs on (run it
 * plainly for the C library's, with LD_PRELOAD for the layer's):
 *
 *   first allocation  a child process execs this program again, which times
 *                     its own first malloc (the heap's set-up) and reports it
 *                     through a pipe; median of the runs
 *   fork              a process holding a warm heap (about 65 MB in blocks of
 *                     16 bytes to 8 KiB, a fifth of them released) forks a
 *                     child that exits at once (with "allocating": that
 *                     allocates and releases 16 bytes first); median time
 *                     from fork() to the parent's waitpid(), the process
 *                     pinned to the processor it started on, so that parent
 *                     and child take turns on one processor and no other
 *                     processor's load or wake-up latency enters the figure
 *
 * "pair LIB" sets the C library's malloc against LIB's on a machine that
 * other work loads, in turn at a fine grain so that both sides meet the same
 * load: the first allocations one process of each in turn; the forks from
 * two processes that each hold the warm heap (one with LIB preloaded), both
 * pinned to this process's processor, in turn by bursts of ten. It prints
 * the tenth percentile and the median of each side and their ratios.
 *
 * usage: malloc_start [runs [allocating]]              (default 300)
 *        malloc_start pair LIB [rounds [allocating]]   (default 40 rounds:
 *                                                     400 of each figure) */
#define _GNU_SOURCE
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static uint64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static int by_value(const void *a, const void *b)
{
    const uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;
    return x < y ? -1 : x > y;
}

static uint64_t median(uint64_t *v, int n)
{
    qsort(v, (size_t)n, sizeof *v, by_value);
    return v[n / 2];
}

static uint64_t percentile(uint64_t *v, int n, int p)
{
    qsort(v, (size_t)n, sizeof *v, by_value);
    return v[(long)n * p / 100];
}

/* The time of a new process's first malloc: this program again, with
 * `preload` as LD_PRELOAD (none for null, the parent's when `keep`). */
static int time_first(const char *self, const char *preload, int keep, uint64_t *took)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        char fd[16];
        snprintf(fd, sizeof fd, "%d", fds[1]);
        if (preload != NULL)
            setenv("LD_PRELOAD", preload, 1);
        else if (!keep)
            unsetenv("LD_PRELOAD");
        execl("/proc/self/exe", self, "--child", fd, (char *)NULL);
        _exit(127);
    }
    close(fds[1]);
    const int ok = read(fds[0], took, sizeof *took) == sizeof *took;
    close(fds[0]);
    waitpid(pid, NULL, 0);
    return ok ? 0 : -1;
}

/* A warm heap: blocks of many sizes, a fifth of them released again. */
static void warm_heap(void)
{
    enum { blocks = 40000 };
    static void *kept[blocks];
    uint64_t seed = 1;
    for (int i = 0; i < blocks; ++i) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        const size_t n = (size_t)16 << ((seed >> 33) % 10);
        kept[i] = malloc(n);
        memset(kept[i], 1, n);
    }
    for (int i = 0; i < blocks; i += 5)
        free(kept[i]);
}

static void pin_to(int cpu)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)sched_setaffinity(0, sizeof one, &one);
}

static void time_forks(uint64_t *took, int n, int allocating)
{
    for (int i = 0; i < n; ++i) {
        const uint64_t t0 = now_ns();
        const pid_t pid = fork();
        if (pid == 0) {
            if (allocating) {
                void *volatile p = malloc(16);
                free(p);
            }
            _exit(0);
        }
        waitpid(pid, NULL, 0);
        took[i] = now_ns() - t0;
    }
}

enum { burst = 10 };

/* A pair's fork side: the warm heap, then a burst of forks for each byte
 * read from `in`, their times written to `out`. */
static int fork_worker(int in, int out, int cpu, int allocating)
{
    warm_heap();
    pin_to(cpu);
    char go;
    uint64_t took[burst];
    while (read(in, &go, 1) == 1) {
        time_forks(took, burst, allocating);
        if (write(out, took, sizeof took) != sizeof took)
            return 1;
    }
    return 0;
}

struct worker {
    int in, out;
};

static int start_worker(const char *self, const char *preload, int cpu, int allocating, struct worker *w)
{
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        char in[16], out[16], on[16];
        snprintf(in, sizeof in, "%d", to[0]);
        snprintf(out, sizeof out, "%d", from[1]);
        snprintf(on, sizeof on, "%d", cpu);
        close(to[1]);
        close(from[0]);
        if (preload != NULL)
            setenv("LD_PRELOAD", preload, 1);
        else
            unsetenv("LD_PRELOAD");
        execl("/proc/self/exe", self, "--worker", in, out, on, allocating ? "allocating" : (char *)NULL, (char *)NULL);
        _exit(127);
    }
    close(to[0]);
    close(from[1]);
    w->in = to[1];
    w->out = from[0];
    return 0;
}

static int read_all(int fd, void *to, size_t bytes)
{
    for (size_t got = 0; got < bytes;) {
        const ssize_t n = read(fd, (char *)to + got, bytes - got);
        if (n <= 0)
            return -1;
        got += (size_t)n;
    }
    return 0;
}

static void report(const char *what, uint64_t *c, uint64_t *l, int n)
{
    const double c10 = (double)percentile(c, n, 10) / 1000.0, c50 = (double)percentile(c, n, 50) / 1000.0;
    const double l10 = (double)percentile(l, n, 10) / 1000.0, l50 = (double)percentile(l, n, 50) / 1000.0;
    printf("%s: C library p10 %.1f us, median %.1f us; LIB p10 %.1f us (%.2fx), median %.1f us (%.2fx)\n", what, c10,
           c50, l10, l10 / c10, l50, l50 / c50);
}

static int pair(const char *self, const char *lib, int rounds, int allocating)
{
    const int n = rounds * burst;
    uint64_t *c = calloc((size_t)n, sizeof *c), *l = calloc((size_t)n, sizeof *l);
    for (int i = 0; i < n; ++i)
        if (time_first(self, NULL, 0, &c[i]) != 0 || time_first(self, lib, 0, &l[i]) != 0)
            return 1;
    report("first allocation", c, l, n);
    const int cpu = sched_getcpu();
    struct worker w[2];
    if (start_worker(self, NULL, cpu, allocating, &w[0]) != 0 || start_worker(self, lib, cpu, allocating, &w[1]) != 0)
        return 1;
    for (int r = 0; r < rounds; ++r) {
        const char go = 1;
        if (write(w[0].in, &go, 1) != 1 || read_all(w[0].out, &c[r * burst], burst * sizeof *c) != 0 ||
            write(w[1].in, &go, 1) != 1 || read_all(w[1].out, &l[r * burst], burst * sizeof *l) != 0)
            return 1;
    }
    close(w[0].in);
    close(w[1].in);
    while (wait(NULL) > 0)
        ;
    report(allocating ? "fork + allocation + exit + wait" : "fork + exit + wait", c, l, n);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--child") == 0) {
        const uint64_t t0 = now_ns();
        void *volatile p = malloc(1);
        const uint64_t t1 = now_ns();
        free(p);
        const uint64_t took = t1 - t0;
        const int fd = atoi(argv[2]);
        return write(fd, &took, sizeof took) == sizeof took ? 0 : 1;
    }
    if (argc >= 5 && strcmp(argv[1], "--worker") == 0)
        return fork_worker(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), argc > 5);
    if (argc >= 3 && strcmp(argv[1], "pair") == 0) {
        const int rounds = argc > 3 ? atoi(argv[3]) : 40;
        const int allocating = argc > 4 && strcmp(argv[4], "allocating") == 0;
        if (rounds < 1 || (argc > 4 && !allocating)) {
            fprintf(stderr, "usage: malloc_start pair LIB [rounds [allocating]]\n");
            return 2;
        }
        return pair(argv[0], argv[2], rounds, allocating);
    }
    const int runs = argc > 1 ? atoi(argv[1]) : 300;
    const int allocating = argc > 2 && strcmp(argv[2], "allocating") == 0;
    if (runs < 1 || (argc > 2 && !allocating)) {
        fprintf(stderr, "usage: malloc_start [runs [allocating]]\n");
        return 2;
    }
    uint64_t *first = calloc((size_t)runs, sizeof *first), *forks = calloc((size_t)runs, sizeof *forks);
    for (int i = 0; i < runs; ++i)
        if (time_first(argv[0], NULL, 1, &first[i]) != 0)
            return 1;
    warm_heap();
    pin_to(sched_getcpu());
    time_forks(forks, runs, allocating);
    printf("first allocation: median %.1f us; fork + exit + wait of a warm heap: median %.1f us\n",
           (double)median(first, runs) / 1000.0, (double)median(forks, runs) / 1000.0);
    return 0;
}
