/* Gives the heap one kind of invalid pointer, named by argv[1], for the
 * invalid-pointer test (which sets KESP_MALLOC_INVALID and the mode), with
 * blocks of argv[2] bytes where a scenario takes a small block (64 and 256
 * by default: powers of two; 100 or 200 are objects of runs). First
 * prints "pointer 0x..." (the pointer the call gets) and the call's name.
 * When the process survives the call, it checks that the heap and the
 * program's other blocks came to no harm: exit 0 when they did not, 3 when
 * they did. An alarm ends a run that hangs. */
#define _GNU_SOURCE
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static void announce(const char *call, const void *p)
{
    printf("pointer %p %s\n", p, call);
    fflush(stdout);
}

static int all_bytes(const unsigned char *p, size_t n, unsigned char value)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != value)
            return 0;
    return 1;
}

static size_t small = 64, medium = 256;
/* With sizes given, each thread's heap first takes a region of eight
 * granules (for a block of 200 KiB): runs begin there, and the small blocks
 * are their objects. */
static int grow_first;

static void grow_heap(void)
{
    if (grow_first && malloc(200 * 1024) == NULL)
        exit(4);
}

/* Blocks of each order and between them, and of the scenario's own small
 * size, on the calling thread, each checked after it was filled: a heap
 * that a bad release broke hands out a block twice (or hangs, or crashes,
 * in the next allocation). */
static size_t nth_size(int i)
{
    const size_t order = (size_t)16 << (i % 12);
    return i >= 48 ? small : i % 2 == 0 ? order : order / 4 * 3;
}

static int heap_still_works(void)
{
    void *blocks[64];
    for (int i = 0; i < 64; ++i) {
        const size_t n = nth_size(i);
        blocks[i] = malloc(n);
        if (blocks[i] == NULL)
            return 0;
        memset(blocks[i], i + 1, n);
    }
    int ok = 1;
    for (int i = 0; i < 64; ++i) {
        ok &= all_bytes(blocks[i], nth_size(i), (unsigned char)(i + 1));
        free(blocks[i]);
    }
    return ok;
}

static void *twice; /* freed twice by another thread */

static void *free_twice(void *arg)
{
    (void)arg;
    free(twice);
    free(twice);
    return NULL;
}

/* The thread whose client record a wild pointer lands in: it allocates its
 * first block (from its client's own block of the context), hands it over,
 * and allocates again once main has released the wild pointer. */
static pthread_mutex_t step_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t step_changed = PTHREAD_COND_INITIALIZER;
static int step;
static void *first_block;
static int owner_ok;

static void wait_for(int s)
{
    pthread_mutex_lock(&step_lock);
    while (step != s)
        pthread_cond_wait(&step_changed, &step_lock);
    pthread_mutex_unlock(&step_lock);
}

static void go_to(int s)
{
    pthread_mutex_lock(&step_lock);
    step = s;
    pthread_cond_broadcast(&step_changed);
    pthread_mutex_unlock(&step_lock);
}

/* Blocks the owner hands over for main to release, more than its ring of
 * other threads' releases holds while it waits. */
enum { handed_most = 400 };
static void *handed[handed_most];
static int handed_count;

static void *owner(void *arg)
{
    (void)arg;
    grow_heap();
    first_block = malloc(small);
    memset(first_block, 0x5a, small);
    for (int i = 0; i < handed_count; ++i)
        handed[i] = malloc(2 * small); /* in runs of another class than first_block's */
    go_to(1);
    wait_for(2);
    owner_ok = heap_still_works();
    return NULL;
}

/* 16 bytes into the 64 KiB block that holds another thread's first block:
 * its client record (the start of the granule of its first region; 16
 * bytes in lies its context pointer), or, its heap grown, a run's header. */
static int wild_of_other_thread(int ring_full)
{
    handed_count = ring_full ? handed_most : 0;
    pthread_t t;
    pthread_create(&t, NULL, owner, NULL);
    wait_for(1);
    /* In owned mode, with the owner's ring full, the releasing thread checks
     * what it releases itself. */
    for (int i = 0; i < handed_count; ++i)
        free(handed[i]);
    malloc_trim(0);
    void *wild = (void *)(((uintptr_t)first_block & ~(uintptr_t)0xFFFF) + 16);
    announce("free", wild);
    free(wild);
    /* In owned mode its owner checks it, once this thread's batch of
     * releases for that owner goes: malloc_trim sends it now. */
    malloc_trim(0);
    go_to(2);
    pthread_join(t, NULL);
    return owner_ok && all_bytes(first_block, small, 0x5a);
}

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3)
        return 2;
    if (argc == 3) {
        small = medium = (size_t)atol(argv[2]);
        grow_first = 1;
    }
    grow_heap();
    alarm(20);
    const char *what = argv[1];
    int ok = 1;
    if (strcmp(what, "double-free-other-thread") == 0) {
        twice = malloc(small);
        announce("free", twice);
        pthread_t t;
        pthread_create(&t, NULL, free_twice, NULL);
        pthread_join(t, NULL);
        ok = heap_still_works();
    } else if (strcmp(what, "double-free") == 0) {
        char *p = malloc(small);
        announce("free", p);
        free(p);
        free(p);
        ok = heap_still_works();
    } else if (strcmp(what, "interior-small") == 0) {
        unsigned char *p = malloc(small);
        memset(p, 'p', small);
        announce("free", p + 16);
        free(p + 16);
        unsigned char *q = malloc(small);
        memset(q, 'q', small);
        ok = q != p && all_bytes(p, small, 'p') && heap_still_works();
    } else if (strcmp(what, "never-handed-out") == 0) {
        /* The first object of a new run, and the address of its second,
         * which no allocation has had yet. */
        unsigned char *p = malloc(small);
        memset(p, 'p', small);
        const size_t stride = malloc_usable_size(p);
        announce("free", p + stride);
        free(p + stride);
        unsigned char *q = malloc(small), *r = malloc(small);
        ok = q == p + stride && r == q + stride && all_bytes(p, small, 'p') && heap_still_works();
    } else if (strcmp(what, "interior-large") == 0) {
        const size_t mib = 1 << 20;
        unsigned char *p = malloc(mib), *q = malloc(mib);
        memset(p, 'p', mib);
        memset(q, 'q', mib);
        announce("free", p + 32 * 1024);
        free(p + 32 * 1024);
        ok = all_bytes(p, mib, 'p') && all_bytes(q, mib, 'q') && heap_still_works();
    } else if (strcmp(what, "stack") == 0) {
        char local[64] = "on the stack";
        announce("free", local);
        free(local);
        ok = strcmp(local, "on the stack") == 0 && heap_still_works();
    } else if (strcmp(what, "mapping") == 0) {
        char *m = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        strcpy(m, "mapped");
        announce("free", m + 16);
        free(m + 16);
        ok = strcmp(m, "mapped") == 0 && heap_still_works();
    } else if (strcmp(what, "realloc-stack") == 0) {
        char local[64] = "on the stack";
        announce("realloc", local);
        char *p = realloc(local, 100);
        ok = p != NULL && strcmp(local, "on the stack") == 0 && heap_still_works();
        free(p);
    } else if (strcmp(what, "realloc-interior") == 0) {
        char *p = malloc(medium);
        strcpy(p, "kept");
        announce("realloc", p + 32);
        char *q = realloc(p + 32, 1000);
        ok = q != NULL && q != p && strcmp(p, "kept") == 0 && heap_still_works();
    } else if (strcmp(what, "usable-size-interior") == 0) {
        char *p = malloc(medium);
        announce("malloc_usable_size", p + 48);
        ok = malloc_usable_size(p + 48) == 0 && malloc_usable_size(p) >= medium;
    } else if (strcmp(what, "wild-other-thread") == 0) {
        ok = wild_of_other_thread(0);
    } else if (strcmp(what, "wild-other-thread-ring-full") == 0) {
        ok = wild_of_other_thread(1);
    } else if (strcmp(what, "usable-size-after-free") == 0) {
        char *p = malloc(small);
        free(p);
        announce("malloc_usable_size", p);
        ok = malloc_usable_size(p) == 0 && heap_still_works();
    } else if (strcmp(what, "realloc-after-free") == 0) {
        char *p = malloc(small);
        free(p);
        announce("realloc", p);
        char *q = realloc(p, 2 * small);
        ok = q != NULL && heap_still_works();
        free(q);
    } else if (strcmp(what, "interior-other-thread") == 0) {
        /* Released looked up where it goes: by its owner in owned mode, under
         * the owner's lock in the others. Its block stays live, untouched. */
        pthread_t t;
        pthread_create(&t, NULL, owner, NULL);
        wait_for(1);
        announce("free", (char *)first_block + 16);
        free((char *)first_block + 16);
        malloc_trim(0);
        go_to(2);
        pthread_join(t, NULL);
        ok = owner_ok && all_bytes(first_block, small, 0x5a);
    } else {
        return 2;
    }
    printf("survived\n");
    return ok ? 0 : 3;
}
