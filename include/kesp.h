/*
 * kesp: memory allocators that live inside memory you already own.
 *
 * Design note
 * -----------
 * kesp never asks the operating system for memory. Every allocator is built
 * inside an area that you hand over as an address and a byte count, and keeps
 * all of its bookkeeping at the start of that area:
 *
 *   static buddy   A binary buddy allocator over one area. Block sizes are
 *                  powers of two from a chosen smallest size (at least 16
 *                  bytes) upwards. Bookkeeping costs 72 bytes, 16 bytes per
 *                  block size and one map byte per smallest block, so about
 *                  1/16 of the area with 16-byte blocks and 1/4096 with
 *                  4096-byte blocks.
 *
 * Placement. Every block of size S starts at an address that is a multiple of
 * S, counted from address 0 (not from the start of the area): a 4096-byte
 * block is page aligned, a 64-byte block cache-line aligned. A request is
 * rounded up to the next block size; the lowest-addressed piece of a split
 * block is handed out, and a released block merges with its free buddy at
 * once, as far as the buddies allow.
 *
 * The size of a block can be looked up in constant time from any address
 * inside it. Nothing here locks: one allocator must not be used from two
 * threads at once.
 *
 * Failure is reported by the result alone: a null address, a size of 0 or a
 * null handle. There are no error codes, no messages and no logging.
 */
#ifndef KESP_H
#define KESP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define KESP_API __attribute__((visibility("default")))
#define KESP_NODISCARD __attribute__((warn_unused_result))
#define KESP_MALLOC __attribute__((malloc))
#define KESP_ALLOC_SIZE(arg) __attribute__((alloc_size(arg)))
#else
#define KESP_API
#define KESP_NODISCARD
#define KESP_MALLOC
#define KESP_ALLOC_SIZE(arg)
#endif

/* ======================================================================== */
/* Allocator handles                                                         */
/* ======================================================================== */

/*
 * A handle is the address of an allocator's header inside its area. The same
 * functions below serve every kind of allocator; the header says which kind it
 * is. A handle stays valid as long as its area is left to the allocator.
 */
typedef struct buddy_allocator buddy_allocator;

/* Block map byte: bit 7 set marks a unit of an allocated block, the low seven
 * bits hold the block's order (log2 of its size in smallest blocks). */
#define BUDDY_MAP_USED  0x80u
#define BUDDY_MAP_ORDER 0x7Fu

/* ======================================================================== */
/* Static buddy: creation                                                    */
/* ======================================================================== */

/*
 * Builds a static buddy in `size` bytes at `area` (any alignment) with blocks
 * of `smallest` bytes and up; `smallest` must be a power of two, and 1 to 8
 * become 16. Returns the handle, which is `area` rounded up to a multiple of
 * 16, or null (nothing written) when the area is null, wraps past the end of
 * the address space or has 72 bytes or less after alignment, or when
 * `smallest` is not a power of two. An area too small for any block still
 * gives a working allocator that holds nothing. Costs one fill of the block
 * map: about size / smallest bytes written.
 */
KESP_API KESP_NODISCARD buddy_allocator *buddy_init(void *area, uint64_t size, uint64_t smallest);

/* ======================================================================== */
/* Extendable buddy: creation                                                */
/* ======================================================================== */

/* Obtains `size` bytes of region memory (any alignment) or returns null. */
typedef void *(*buddy_region_alloc_fn)(void *cb_ctx, uint64_t size);
/* Takes back region memory that the matching buddy_region_alloc_fn returned. */
typedef void (*buddy_region_free_fn)(void *cb_ctx, void *address);

/* Expansion flags of an extendable buddy. */
#define BUDDY_EXPAND_RELEASE   1u /* give a region back as soon as it is empty */
#define BUDDY_EXPAND_POW2      2u /* round each expansion size up to a power of two */
#define BUDDY_EXPAND_LARGE     4u /* expand by 6x the basis plus slack, not 2x */
#define BUDDY_EXPAND_MONOTONIC 8u /* never expand by less than the previous region */

/* CALLBACK CONTRACT: to be documented with the extendable buddy. */
KESP_API KESP_NODISCARD buddy_allocator *buddy_init_extendable(void *area, uint64_t size, uint64_t smallest,
                                                               uint64_t region_max, uint32_t flags,
                                                               void *cb_ctx, buddy_region_alloc_fn cb_alloc,
                                                               buddy_region_free_fn cb_free);

/* The expansion flags this library understands: 15. */
KESP_API uint32_t buddy_get_supported_expansion_flags(void);

/* ======================================================================== */
/* Operations on any allocator                                               */
/* ======================================================================== */

/*
 * Returns a block of at least `size` bytes (0 counts as the smallest size),
 * aligned to its own size, with its contents not cleared; null when no free
 * block is large enough or the request exceeds the largest block size.
 * Smaller free blocks are never combined to serve a request. Static buddy: at
 * most one list search and one split per block size, plus a fill of one map
 * byte per smallest block of the result.
 */
KESP_API KESP_NODISCARD KESP_MALLOC KESP_ALLOC_SIZE(2) void *buddy_alloc(buddy_allocator *handle,
                                                                         uint64_t size);

/*
 * Releases the allocated block that holds `address` (normally the address
 * that buddy_alloc returned; any address inside the block releases it) and
 * merges it with its free buddies. An address that is in no allocated block
 * (null, foreign memory, the bookkeeping, a free block, a block released
 * already) is ignored and changes nothing. Static buddy: at most one merge per
 * block size, each constant time.
 */
KESP_API void buddy_free(buddy_allocator *handle, void *address);

/*
 * Returns the size in bytes of the allocated block that holds `address`, from
 * any address inside it, or 0 when the address is in no allocated block.
 * Constant time.
 */
KESP_API uint64_t buddy_msize(buddy_allocator *handle, const void *address);

/*
 * Ends the allocator's use of outside memory. A static buddy has none, so this
 * does nothing and the allocator stays usable. The area itself is always the
 * caller's and is never cleared.
 */
KESP_API void buddy_deinit(buddy_allocator *handle);

/* Smallest block size in bytes (the unit of the block map). */
KESP_API uint64_t buddy_get_smallest_size(buddy_allocator *handle);
/* Largest block size in bytes that a request may ask for. */
KESP_API uint64_t buddy_get_largest_size(buddy_allocator *handle);
/* Bytes managed as blocks, without headers and maps. */
KESP_API uint64_t buddy_get_total_size(buddy_allocator *handle);
/* Size of the largest free block, or 0. Reads one list head per block size. */
KESP_API uint64_t buddy_get_largest_free(buddy_allocator *handle);
/* Bytes in free blocks. Visits every free block once. */
KESP_API uint64_t buddy_get_total_free(buddy_allocator *handle);

/*
 * Free blocks per size, as /proc/buddyinfo shows them: counts[k] receives the
 * number of free blocks of buddy_get_smallest_size() << k bytes, for k below
 * `capacity`. Returns the number of block sizes the allocator has (which may
 * exceed `capacity`; the rest is not written). Visits every free block once.
 */
KESP_API uint64_t buddy_get_free_counts(buddy_allocator *handle, uint64_t *counts, uint64_t capacity);

/* ======================================================================== */
/* Integrity check                                                           */
/* ======================================================================== */

/* Results of buddy_check: 0, or the first broken invariant found. */
enum buddy_check_result {
    BUDDY_CHECK_OK = 0,
    BUDDY_CHECK_HANDLE = 1,    /* null handle, or its header names no allocator kind */
    BUDDY_CHECK_HEADER = 2,    /* fixed header fields disagree with each other */
    BUDDY_CHECK_TILING = 3,    /* the blocks do not tile the units exactly */
    BUDDY_CHECK_ALIGNMENT = 4, /* a block is not a multiple of its own size */
    BUDDY_CHECK_MARKS = 5,     /* a unit of an allocated block lacks its block's map byte */
    BUDDY_CHECK_STALE = 6,     /* an address in a free block looks allocated to lookup */
    BUDDY_CHECK_BUDDIES = 7,   /* two free buddies were left unmerged */
    BUDDY_CHECK_LINKS = 8,     /* a free-list link is broken, or points outside the blocks */
    BUDDY_CHECK_LISTS = 9,     /* a list does not hold exactly the free blocks of its order */
    BUDDY_CHECK_REGIONS = 10,  /* extendable: the region table is unsorted, overlapping or inconsistent */
    BUDDY_CHECK_SMALLEST = 11, /* extendable: regions disagree on the smallest block size */
    BUDDY_CHECK_LIVE = 12      /* extendable: a region's live count is not its blocks in use */
};

/*
 * Verifies every invariant of the allocator and returns BUDDY_CHECK_OK (0) or
 * the positive code of the first broken one. Reads only, changes nothing.
 * Costs a walk over the whole block map and every free list: meant for tests
 * and debug builds, not for hot paths.
 */
KESP_API int buddy_check(const buddy_allocator *handle);

#ifdef __cplusplus
}
#endif

#endif /* KESP_H */
