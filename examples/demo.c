/*
 * kesp demo: allocators inside memory that the program reserves itself.
 *
 * 1. A static buddy in a buffer of this program: a mixed workload, then its
 *    figures and its free blocks per size, the way /proc/buddyinfo prints a
 *    zone.
 * 2. An extendable buddy that starts in 8 KiB and grows region by region,
 *    taking its regions from a second static buddy through its callbacks,
 *    then gives them back as they empty.
 * 3. The library's main job: one context over a 64 MiB reservation in which
 *    each client has a lock of its own (KESP_FLAG_CLIENT_LOCKS), several
 *    threads each with a client of its own running a mixed workload, then
 *    every client's working size and usage, the context's figures and a map.
 * 4. What the client locks buy: 1, 2, 4 and 8 threads, a client each, each
 *    doing the same short workload, timed with client locks and with the
 *    single lock of KESP_FLAG_LOCKING; throughput against one thread.
 */
/* Barriers and the monotonic clock are POSIX, not C11. */
#define _POSIX_C_SOURCE 200809L
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kesp.h"
#include "kesp_svg.h"

#define ARENA_BYTES (4u << 20)
#define LIVE_SLOTS 512
#define STEPS 200000

#define POOL_BYTES (16u << 20)
#define EMBEDDED_BYTES 8192u

#define CONTEXT_BYTES (64u << 20)
#define THREADS 4
#define THREAD_STEPS 100000
#define THREAD_SLOTS 256

#define SCALING_MAX_THREADS 8
#define SCALING_STEPS 200000 /* per thread: about 20 ms on one core */
#define SCALING_TRIES 3     /* the best of them: a shared machine's noise only ever slows a run */

static unsigned char arena[ARENA_BYTES] __attribute__((aligned(4096)));
static unsigned char pool[POOL_BYTES] __attribute__((aligned(4096)));
static unsigned char embedded[EMBEDDED_BYTES] __attribute__((aligned(64)));

/* A small deterministic generator per workload, so single-threaded runs
 * print the same figures every time. */
static uint64_t next_random(uint64_t *state)
{
    *state ^= *state << 13;
    *state ^= *state >> 7;
    *state ^= *state << 17;
    return *state;
}

/* Flag bits by name, lowest first, joined by " | ": "0" for none, and a
 * bit without a name in hexadecimal. */
static const char *flag_names(char *out, size_t n, uint32_t flags, const char *const names[], unsigned count)
{
    size_t used = 0;
    out[0] = '\0';
    for (unsigned bit = 0; bit < 32; ++bit) {
        if (!(flags & (UINT32_C(1) << bit)))
            continue;
        const char *sep = used ? " | " : "";
        const int w = bit < count ? snprintf(out + used, n - used, "%s%s", sep, names[bit])
                                  : snprintf(out + used, n - used, "%s0x%x", sep, 1u << bit);
        if (w < 0 || (size_t)w >= n - used)
            break;
        used += (size_t)w;
    }
    if (used == 0)
        snprintf(out, n, "0");
    return out;
}

static const char *const expansion_flag_names[] = {"BUDDY_EXPAND_RELEASE", "BUDDY_EXPAND_POW2", "BUDDY_EXPAND_LARGE",
                                                   "BUDDY_EXPAND_MONOTONIC", "BUDDY_EXPAND_FALLBACK"};
static const char *const context_flag_names[] = {"KESP_FLAG_LOCKING", "KESP_FLAG_CONSERVATIVE", "KESP_FLAG_CLIENT_LOCKS",
                                                 "KESP_FLAG_OWNED_CLIENTS", "KESP_FLAG_ZEROED_AREA"};

/* Log-uniform sizes from 1 byte to 2^max_shift bytes: many small blocks, a
 * few large ones. */
static uint64_t random_size(uint64_t *state, unsigned max_shift)
{
    const unsigned shift = (unsigned)(next_random(state) % max_shift);
    const uint64_t low = (uint64_t)1 << shift;
    return low + next_random(state) % low;
}

/* One column per block size: the size, then how many blocks of it are free. */
static void print_buddyinfo(const char *title, const uint64_t *counts, uint64_t orders,
                            uint64_t smallest)
{
    printf("%s: free blocks per size\n ", title);
    for (uint64_t k = 0; k < orders; ++k) {
        const uint64_t size = smallest << k;
        if (size >= (1u << 20))
            printf(" %5" PRIu64 "M", size >> 20);
        else if (size >= 1024)
            printf(" %5" PRIu64 "K", size >> 10);
        else
            printf(" %6" PRIu64, size);
    }
    printf("\n ");
    for (uint64_t k = 0; k < orders; ++k)
        printf(" %6" PRIu64, counts[k]);
    printf("\n");
}

static void print_heap_buddyinfo(const char *title, buddy_allocator *heap)
{
    uint64_t counts[64];
    uint64_t orders = buddy_get_free_counts(heap, counts, 64);
    print_buddyinfo(title, counts, orders < 64 ? orders : 64, buddy_get_smallest_size(heap));
}

static int run_static_buddy(void)
{
    void *live[LIVE_SLOTS];
    uint64_t requested[LIVE_SLOTS];
    uint64_t allocations = 0, refusals = 0, live_bytes = 0, peak_live = 0;
    memset(live, 0, sizeof live);

    buddy_allocator *heap = buddy_init(arena, sizeof arena, 64);
    if (heap == NULL) {
        fprintf(stderr, "buddy_init refused the arena\n");
        return 1;
    }
    printf("static buddy over %u bytes at %p: %" PRIu64 " bytes in blocks of %" PRIu64
           " to %" PRIu64 " bytes\n",
           ARENA_BYTES, (void *)arena, buddy_get_total_size(heap), buddy_get_smallest_size(heap),
           buddy_get_largest_size(heap));

    uint64_t rng = 0x2545F4914F6CDD1Dull;
    for (unsigned step = 0; step < STEPS; ++step) {
        const unsigned slot = (unsigned)(next_random(&rng) % LIVE_SLOTS);
        if (live[slot] != NULL) {
            live_bytes -= requested[slot];
            buddy_free(heap, live[slot]);
            live[slot] = NULL;
        } else {
            const uint64_t size = random_size(&rng, 16);
            live[slot] = buddy_alloc(heap, size);
            if (live[slot] == NULL) {
                ++refusals;
                continue;
            }
            memset(live[slot], (int)(slot & 0xFF), size);
            requested[slot] = size;
            live_bytes += size;
            ++allocations;
            if (live_bytes > peak_live)
                peak_live = live_bytes;
        }
    }

    uint64_t live_blocks = 0, block_bytes = 0;
    for (unsigned i = 0; i < LIVE_SLOTS; ++i)
        if (live[i] != NULL) {
            ++live_blocks;
            block_bytes += buddy_msize(heap, live[i]);
        }
    printf("  %u steps: %" PRIu64 " allocations, %" PRIu64 " refused, peak %" PRIu64
           " bytes requested at once\n",
           STEPS, allocations, refusals, peak_live);
    printf("  now: %" PRIu64 " live blocks holding %" PRIu64 " requested bytes in %" PRIu64
           " block bytes\n",
           live_blocks, live_bytes, block_bytes);
    printf("  free %" PRIu64 " bytes, largest free block %" PRIu64 " bytes, integrity check %d\n",
           buddy_get_total_free(heap), buddy_get_largest_free(heap), buddy_check(heap));
    print_heap_buddyinfo("  static buddy", heap);

    for (unsigned i = 0; i < LIVE_SLOTS; ++i)
        buddy_free(heap, live[i]);
    printf("  after releasing everything: free %" PRIu64 " of %" PRIu64 " bytes, check %d\n",
           buddy_get_total_free(heap), buddy_get_total_size(heap), buddy_check(heap));
    return buddy_check(heap) != BUDDY_CHECK_OK;
}

/* ---- 2. extendable buddy ---------------------------------------------- */

/* The extendable buddy's regions come from a static buddy over `pool`: any
 * allocator that can hand out and take back memory will do. */
static void *region_alloc(void *source, uint64_t size)
{
    void *region = buddy_alloc(source, size);
    printf("    cb_alloc(%" PRIu64 ") -> %s\n", size, region != NULL ? "a new region" : "null");
    return region;
}

static void region_free(void *source, void *address)
{
    printf("    cb_free(region at +%" PRIu64 " in the pool)\n",
           (uint64_t)((unsigned char *)address - pool));
    buddy_free(source, address);
}

static int run_extendable_buddy(void)
{
    enum { BLOCKS = 400 };
    void *blocks[BLOCKS];
    buddy_allocator *source = buddy_init(pool, sizeof pool, 4096);
    const uint32_t flags = BUDDY_EXPAND_POW2 | BUDDY_EXPAND_LARGE | BUDDY_EXPAND_MONOTONIC |
                           BUDDY_EXPAND_RELEASE;
    buddy_allocator *heap = buddy_init_extendable(embedded, sizeof embedded, 32, 16, flags, source,
                                                  region_alloc, region_free);
    if (source == NULL || heap == NULL) {
        fprintf(stderr, "could not build the extendable buddy\n");
        return 1;
    }
    char names[160];
    printf("\nextendable buddy in %u bytes, regions from a %u-byte pool (flags %s):\n", EMBEDDED_BYTES, POOL_BYTES,
           flag_names(names, sizeof names, flags, expansion_flag_names, 5));

    uint64_t rng = 0x9E3779B97F4A7C15ull, total = buddy_get_total_size(heap);
    for (unsigned i = 0; i < BLOCKS; ++i) {
        blocks[i] = buddy_alloc(heap, random_size(&rng, 14));
        if (buddy_get_total_size(heap) != total) {
            total = buddy_get_total_size(heap);
            printf("  after %3u blocks: %" PRIu64 " bytes in blocks, largest block %" PRIu64
                   ", %" PRIu64 " free\n",
                   i + 1, total, buddy_get_largest_size(heap), buddy_get_total_free(heap));
        }
    }
    printf("  check %d; releasing every block, each region goes back as it empties:\n",
           buddy_check(heap));
    for (unsigned i = 0; i < BLOCKS; ++i)
        buddy_free(heap, blocks[i]);
    printf("  left: %" PRIu64 " bytes in blocks (the embedded region), check %d\n",
           buddy_get_total_size(heap), buddy_check(heap));
    buddy_deinit(heap);
    return buddy_check(heap) != BUDDY_CHECK_OK;
}

/* ---- 3. a context shared by client threads, a lock per client ---------- */

static unsigned char *context_area;

struct worker {
    kesp_client *client;
    int keeps_blocks; /* leaves its blocks live, to show in the figures */
    uint64_t seed;
    uint64_t allocations, refusals, corrupted;
};

/* Each block carries a pattern of its own; a block that another thread's
 * block overlapped would show it on release. */
static void *run_client(void *arg)
{
    struct worker *w = arg;
    unsigned char *live[THREAD_SLOTS] = {0};
    uint64_t sizes[THREAD_SLOTS];
    for (unsigned step = 0; step < THREAD_STEPS; ++step) {
        const unsigned slot = (unsigned)(next_random(&w->seed) % THREAD_SLOTS);
        if (live[slot] != NULL) {
            for (uint64_t i = 0; i < sizes[slot]; ++i)
                w->corrupted += live[slot][i] != (unsigned char)(slot + i);
            kesp_free(w->client, live[slot]);
            live[slot] = NULL;
            continue;
        }
        sizes[slot] = random_size(&w->seed, 15);
        live[slot] = kesp_alloc(w->client, sizes[slot]);
        if (live[slot] == NULL) {
            ++w->refusals;
            continue;
        }
        ++w->allocations;
        for (uint64_t i = 0; i < sizes[slot]; ++i)
            live[slot][i] = (unsigned char)(slot + i);
    }
    if (w->keeps_blocks)
        return NULL;
    for (unsigned i = 0; i < THREAD_SLOTS; ++i)
        kesp_free(w->client, live[i]);
    return NULL;
}

/* A context over the demo's area in one locking mode: the client modes come
 * through the options record, which refuses bits it does not know. */
static kesp_context *create_context(uint32_t flags)
{
    const kesp_context_options options = {sizeof options, 64, 4096, flags, 0};
    return kesp_create_context_with(context_area, CONTEXT_BYTES, &options);
}

static int run_manager(void)
{
    context_area = malloc(CONTEXT_BYTES);
    if (context_area == NULL)
        return 1;
    /* Each client's calls take only its own lock, so the threads below do
     * not wait for each other unless a heap grows. */
    kesp_context *context = create_context(KESP_FLAG_CLIENT_LOCKS);
    if (context == NULL) {
        fprintf(stderr, "no locking context: is the platform layer linked?\n");
        return 1;
    }
    char flags_text[160];
    printf("\ncontext with client locks over %u bytes (granule 4096, client blocks from 64): "
           "%" PRIu64 " bytes in blocks, flags %s\n",
           CONTEXT_BYTES, kesp_get_total_size(context),
           flag_names(flags_text, sizeof flags_text, kesp_get_accepted_flags(context), context_flag_names, 5));

    struct worker workers[THREADS];
    pthread_t threads[THREADS];
    for (unsigned t = 0; t < THREADS; ++t) {
        workers[t] = (struct worker){kesp_create_client(context), t % 2, 0x1234567ull * (t + 1), 0, 0, 0};
        if (workers[t].client == NULL)
            return 1;
    }
    for (unsigned t = 0; t < THREADS; ++t)
        pthread_create(&threads[t], NULL, run_client, &workers[t]);
    uint64_t corrupted = 0;
    printf("  %-8s %12s %10s %14s %12s\n", "client", "allocations", "refused", "working size",
           "usage");
    for (unsigned t = 0; t < THREADS; ++t) {
        pthread_join(threads[t], NULL);
        corrupted += workers[t].corrupted;
    }
    /* With client locks a heap is its client's to read, not the context's:
     * the free bytes inside the heaps come from each client. */
    uint64_t heap_free = 0;
    for (unsigned t = 0; t < THREADS; ++t) {
        const uint64_t working = kesp_get_client_working_size(workers[t].client);
        const uint64_t usage = kesp_get_client_usage(workers[t].client);
        heap_free += working - usage;
        printf("  %-8u %12" PRIu64 " %10" PRIu64 " %14" PRIu64 " %12" PRIu64 "\n", t,
               workers[t].allocations, workers[t].refusals, working, usage);
    }
    printf("  (clients 0 and 2 released every block at the end, so their usage is 0 while their\n"
           "   working size stays: a client of kesp_create_client keeps its regions until it is\n"
           "   deleted; clients 1 and 3 kept their last blocks live)\n");
    printf("  context: free %" PRIu64 " bytes, free with the clients' free blocks %" PRIu64
           " bytes, overlapping blocks seen %" PRIu64 "\n",
           kesp_get_free_size(context), kesp_get_free_size(context) + heap_free, corrupted);
    printf("  (overlapping blocks: bytes of a block found changed at its release, which another\n"
           "   thread's block lying over it would have done; 0 means the heaps kept apart)\n");
    uint64_t counts[64];
    const uint64_t orders = kesp_get_free_counts(context, counts, 64);
    print_buddyinfo("  context", counts, orders < 64 ? orders : 64, 4096);

    /* A map of the area as the threads left it: each client's own block and
     * the blocks its heap grew by (the odd clients kept their blocks). With
     * client locks the context does not look inside the heaps, so the map
     * shows the context's blocks, not the heap blocks within them. */
    static const char *const names[THREADS] = {"client 0 (released all)", "client 1 (kept its blocks)",
                                               "client 2 (released all)", "client 3 (kept its blocks)"};
    const struct kesp_svg_options picture = {"kesp demo: context with client locks after the threads", 0, 0,
                                             THREADS, names, 0};
    char cwd[4096];
    if (kesp_svg_write_file(context, "kesp_heap.svg", &picture) == 0)
        printf("  heap map: %s/kesp_heap.svg\n", getcwd(cwd, sizeof cwd) != NULL ? cwd : ".");
    else
        printf("  heap map: could not write kesp_heap.svg\n");

    for (unsigned t = 0; t < THREADS; ++t)
        kesp_delete_client(workers[t].client);
    printf("  after deleting the clients: free %" PRIu64 " of %" PRIu64 " bytes\n",
           kesp_get_free_size(context), kesp_get_total_size(context));
    const int bad = corrupted != 0 || kesp_get_free_size(context) != kesp_get_total_size(context);
    kesp_delete_context(context);
    free(context_area);
    return bad;
}

/* ---- 4. client locks against the single lock ---------------------------- */

struct timed_worker {
    kesp_client *client;
    pthread_barrier_t *start;
    uint64_t seed;
    uint64_t refusals;
};

/* Sizes up to 4 KiB, half the steps allocations and half releases: mostly
 * the allocator's fast path, where the lock is most of what differs. */
static void *run_timed(void *arg)
{
    struct timed_worker *w = arg;
    void *live[THREAD_SLOTS] = {0};
    /* On this thread's stack: the workers share cache lines, and writing
     * them on every step would time the line's travels between cores. */
    kesp_client *client = w->client;
    uint64_t seed = w->seed, refusals = 0;
    pthread_barrier_wait(w->start);
    for (unsigned step = 0; step < SCALING_STEPS; ++step) {
        const unsigned slot = (unsigned)(next_random(&seed) % THREAD_SLOTS);
        if (live[slot] != NULL) {
            kesp_free(client, live[slot]);
            live[slot] = NULL;
        } else if ((live[slot] = kesp_alloc(client, random_size(&seed, 12))) == NULL) {
            ++refusals;
        }
    }
    for (unsigned i = 0; i < THREAD_SLOTS; ++i)
        kesp_free(client, live[i]);
    w->refusals = refusals;
    return NULL;
}

static double seconds_now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* Steps per second of all threads together, from the moment they are let go
 * to the last one's end; clients are made before and deleted after. 0 on a
 * failure (a client not made, a refused allocation). */
static double timed_run(kesp_context *context, unsigned thread_count)
{
    struct timed_worker workers[SCALING_MAX_THREADS];
    pthread_t threads[SCALING_MAX_THREADS];
    pthread_barrier_t start;
    int ok = 1;
    pthread_barrier_init(&start, NULL, thread_count + 1);
    for (unsigned t = 0; t < thread_count; ++t) {
        workers[t] = (struct timed_worker){kesp_create_client(context), &start, 0x5DEECE66Dull * (t + 1), 0};
        ok &= workers[t].client != NULL;
    }
    for (unsigned t = 0; ok && t < thread_count; ++t)
        pthread_create(&threads[t], NULL, run_timed, &workers[t]);
    double elapsed = 0;
    if (ok) {
        pthread_barrier_wait(&start);
        const double began = seconds_now();
        for (unsigned t = 0; t < thread_count; ++t)
            pthread_join(threads[t], NULL);
        elapsed = seconds_now() - began;
    }
    for (unsigned t = 0; t < thread_count; ++t) {
        ok &= workers[t].refusals == 0;
        if (workers[t].client != NULL)
            kesp_delete_client(workers[t].client);
    }
    pthread_barrier_destroy(&start);
    return ok && elapsed > 0 ? (double)thread_count * SCALING_STEPS / elapsed : 0;
}

/* The best of a few runs over a fresh context in `flags`, in the same area. */
static double best_run(uint32_t flags, unsigned thread_count)
{
    kesp_context *context = create_context(flags);
    double best = 0;
    for (unsigned i = 0; context != NULL && i < SCALING_TRIES; ++i) {
        const double r = timed_run(context, thread_count);
        if (r == 0) {
            best = 0;
            break;
        }
        best = r > best ? r : best;
    }
    if (context != NULL)
        kesp_delete_context(context);
    return best;
}

static int run_scaling(void)
{
    static const unsigned counts[] = {1, 2, 4, 8};
    static const uint32_t modes[] = {KESP_FLAG_CLIENT_LOCKS, KESP_FLAG_LOCKING};
    double rate[2][sizeof counts / sizeof counts[0]];
    context_area = malloc(CONTEXT_BYTES);
    if (context_area == NULL)
        return 1;
    /* Faulted in once, so that no mode's first run pays for the pages. */
    memset(context_area, 0, CONTEXT_BYTES);
    for (unsigned m = 0; m < 2; ++m)
        for (unsigned i = 0; i < sizeof counts / sizeof counts[0]; ++i)
            rate[m][i] = best_run(modes[m], counts[i]);
    free(context_area);

    printf("\nthreads with a client each, %u steps per thread (best of %u), on %ld cores:\n",
           SCALING_STEPS, SCALING_TRIES, sysconf(_SC_NPROCESSORS_ONLN));
    printf("  %-8s %28s %28s\n", "threads", "client locks", "single lock (FLAG_LOCKING)");
    int bad = 0;
    for (unsigned i = 0; i < sizeof counts / sizeof counts[0]; ++i) {
        printf("  %-8u", counts[i]);
        for (unsigned m = 0; m < 2; ++m) {
            bad |= rate[m][i] == 0;
            if (rate[m][i] == 0 || rate[m][0] == 0)
                printf(" %28s", "failed");
            else
                printf(" %12.1f M steps/s %5.2fx", rate[m][i] * 1e-6, rate[m][i] / rate[m][0]);
        }
        printf("\n");
    }
    printf("  (throughput of all threads together; x: against one thread of the same mode)\n");
    return bad;
}

int main(void)
{
    int failures = run_static_buddy();
    failures += run_extendable_buddy();
    failures += run_manager();
    failures += run_scaling();
    return failures != 0;
}
