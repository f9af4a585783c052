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
 * usage: malloc_start [runs [allocating]]   (default 300) */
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
    const int runs = argc > 1 ? atoi(argv[1]) : 300;
    const int allocating = argc > 2 && strcmp(argv[2], "allocating") == 0;
    if (runs < 1 || (argc > 2 && !allocating)) {
        fprintf(stderr, "usage: malloc_start [runs [allocating]]\n");
        return 2;
    }
    uint64_t *first = calloc((size_t)runs, sizeof *first), *forks = calloc((size_t)runs, sizeof *forks);
    for (int i = 0; i < runs; ++i) {
        int fds[2];
        if (pipe(fds) != 0)
            return 1;
        const pid_t pid = fork();
        if (pid == 0) {
            char fd[16];
            snprintf(fd, sizeof fd, "%d", fds[1]);
            execl("/proc/self/exe", argv[0], "--child", fd, (char *)NULL);
            _exit(127);
        }
        close(fds[1]);
        if (read(fds[0], &first[i], sizeof first[i]) != sizeof first[i])
            return 1;
        close(fds[0]);
        waitpid(pid, NULL, 0);
    }
    /* A warm heap: blocks of many sizes, a fifth of them released again. */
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
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    (void)sched_setaffinity(0, sizeof one, &one);
    for (int i = 0; i < runs; ++i) {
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
        forks[i] = now_ns() - t0;
    }
    printf("first allocation: median %.1f us; fork + exit + wait of a warm heap: median %.1f us\n",
           (double)median(first, runs) / 1000.0, (double)median(forks, runs) / 1000.0);
    return 0;
}
