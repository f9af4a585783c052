/*
 * kesp_malloc: the C heap of a whole process inside one kesp context.
 *
 * libkesp_malloc defines malloc, free, calloc, realloc, reallocarray,
 * posix_memalign, aligned_alloc, memalign, valloc, pvalloc,
 * malloc_usable_size and every form of C++ operator new and delete. Preloaded
 * (LD_PRELOAD=libkesp_malloc.so) or linked, it replaces the C library's heap:
 * at the first allocation it reserves one area with mmap (address space
 * only, MAP_NORESERVE), builds a context over it and gives each thread a
 * client of its own (see README, "A drop-in malloc", for the environment
 * variables that size and shape it).
 *
 * The functions below are for programs that link the layer and want to look
 * at their heap. They never allocate.
 */
#ifndef KESP_MALLOC_H
#define KESP_MALLOC_H

#include <stdint.h>

#include "kesp.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kesp_malloc_stats {
    void *area;             /* the reservation's first byte */
    uint64_t area_bytes;    /* bytes reserved */
    uint64_t context_bytes; /* bytes of the context's blocks */
    uint64_t context_free;  /* of those, in free blocks of the context */
    uint64_t clients;       /* clients made, one per thread that allocated (reused after its end) */
    uint64_t running;       /* of those, held by a running thread */
    uint64_t thread_usage;  /* the calling thread's client: bytes of its blocks in use */
    uint64_t thread_working;/* and bytes of its heap's regions (0, 0 before it allocated) */
};

/* Fills `out` and returns 0; -1, with nothing written, when the heap does
 * not exist (nothing was allocated yet, or the reservation failed). Takes
 * the context lock once. */
int kesp_malloc_get_stats(struct kesp_malloc_stats *out);

/* Walks the process heap's context as kesp_walk_context does, under its
 * lock: the visitor must not allocate or release. Returns what the walk
 * returns, or -1 when the heap does not exist. */
int kesp_malloc_walk(kesp_walk_fn visitor, void *ctx);

#ifdef __cplusplus
}
#endif

#endif /* KESP_MALLOC_H */
