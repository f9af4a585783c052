/*
 * The platform semaphores of the malloc layer: the host layer's futex
 * semaphores, built into the layer and kept to it, so that its contexts lock
 * in any process (one that links libkesp_host or has a platform of its own
 * included, which keep theirs). Their objects cannot come from the C heap
 * that the layer replaces: they come from a pool of cache lines reserved
 * beside the heap, with a free list for the deleted ones.
 */
#define _GNU_SOURCE
#include <stdalign.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>

#define HOST_EXPORT __attribute__((visibility("hidden")))
#define HOST_SEM_OBJECT_ALLOC() ((struct host_sem *)layer_sem_object())
#define HOST_SEM_OBJECT_FREE(object) layer_sem_release(object)

/* One object per client in client-locks mode, plus the context's. The
 * first few are the layer's own static storage, so that the context's
 * semaphore (the only one in owned mode) costs neither a mapping nor a page
 * of its own at the first allocation of a process. */
#define LAYER_SEM_POOL_OBJECTS 65536u
#define LAYER_SEM_OBJECT_BYTES 64u
#define LAYER_SEM_FIRST_OBJECTS 8u

/* The state that the first allocation writes lies in .data, not .bss: in
 * the page that the dynamic loader has written already (the relocated
 * data beside it), where zeroed storage would start a page of its own, one
 * more page fault (setup.cpp does the same with its state). */
#define LAYER_DATA __attribute__((section(".data")))
static LAYER_DATA alignas(64) unsigned char first_objects[LAYER_SEM_FIRST_OBJECTS * LAYER_SEM_OBJECT_BYTES];
static LAYER_DATA uint32_t first_used;
static LAYER_DATA unsigned char *pool;
static LAYER_DATA uint32_t pool_used;
static LAYER_DATA void *pool_free_list;
static LAYER_DATA atomic_flag pool_busy = ATOMIC_FLAG_INIT;

static void pool_lock(void)
{
    while (atomic_flag_test_and_set_explicit(&pool_busy, memory_order_acquire))
        ;
}

static void pool_unlock(void)
{
    atomic_flag_clear_explicit(&pool_busy, memory_order_release);
}

static void *layer_sem_object(void)
{
    void *object = NULL;
    pool_lock();
    if (pool_free_list == NULL && first_used < LAYER_SEM_FIRST_OBJECTS) {
        object = first_objects + (size_t)first_used++ * LAYER_SEM_OBJECT_BYTES;
        pool_unlock();
        return object;
    }
    if (pool == NULL) {
        void *m = mmap(NULL, (size_t)LAYER_SEM_POOL_OBJECTS * LAYER_SEM_OBJECT_BYTES, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        pool = m == MAP_FAILED ? NULL : (unsigned char *)m;
    }
    if (pool_free_list != NULL) {
        object = pool_free_list;
        pool_free_list = *(void **)object;
    } else if (pool != NULL && pool_used < LAYER_SEM_POOL_OBJECTS) {
        object = pool + (size_t)pool_used++ * LAYER_SEM_OBJECT_BYTES;
    }
    pool_unlock();
    return object;
}

static void layer_sem_release(void *object)
{
    pool_lock();
    *(void **)object = pool_free_list;
    pool_free_list = object;
    pool_unlock();
}

#include "../os_dep/host/host_semaphore.c"

_Static_assert(sizeof(struct host_sem) == LAYER_SEM_OBJECT_BYTES, "pool objects are one semaphore each");
