/*
 * kesp: memory allocators that live inside memory you already own.
 *
 * This header is the manual of the C interface: for each call, what it
 * takes, what it returns, what it refuses and what it costs. How the
 * allocators work (where the bookkeeping lies, how blocks are placed, how a
 * heap grows, what each locking mode guards) is told in docs/guide.md, "How
 * kesp works"; the fixed sizes the manual speaks of are the constants under
 * "Fixed sizes".
 *
 * Every allocator is built inside an area that you hand over as an address
 * and a byte count, keeps all of its bookkeeping at the start of that area,
 * and never asks the operating system for memory. Every block of S bytes
 * starts at a multiple of S counted from address 0, and its size can be
 * looked up in constant time from any address inside it. Failure is
 * reported by the result alone: a null address, a size of 0 or a null
 * handle; there are no error codes and nothing is logged (a diagnostic hook
 * can say why, see "Diagnostics"). Allocators do not lock: one allocator
 * must not be used from two threads at once. A context locks only in one of
 * its locking modes (see "Context flags").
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
#define KESP_ALLOC_SIZE2(count, size) __attribute__((alloc_size(count, size)))
#else
#define KESP_API
#define KESP_NODISCARD
#define KESP_MALLOC
#define KESP_ALLOC_SIZE(arg)
#define KESP_ALLOC_SIZE2(count, size)
#endif

/* ======================================================================== */
/* Fixed sizes                                                               */
/* ======================================================================== */

/*
 * Bytes of the records each allocator keeps in caller memory, fixed by the
 * layout (the library checks these against its records when it is built),
 * and the limits its arguments are held to. The sizing functions below
 * (buddy_min_area_for_block and the others) answer with them exactly.
 *
 * A static buddy over `size` bytes at `area`, with blocks of `smallest` (S)
 * bytes and up, keeps at its start, from `area` rounded up to
 * KESP_HANDLE_ALIGN:
 *   KESP_BUDDY_HEADER_BYTES + KESP_BUDDY_ORDER_BYTES per block size,
 *   then one map byte per block of S bytes, then up to a multiple of S;
 * the blocks follow. An extendable buddy keeps KESP_EXTENDABLE_HEADER_BYTES
 * + KESP_REGION_ENTRY_BYTES per table entry, then a static buddy (the
 * embedded region) over the rest. A context keeps its record at the first
 * multiple of KESP_CONTEXT_ALIGN, then a static buddy over the rest; each
 * client's record starts a block of one granule, its heap right behind it.
 */
#define KESP_HANDLE_ALIGN             16u /* a handle is its area rounded up to a multiple of this */
#define KESP_MIN_BLOCK                16u /* smallest block of any allocator; a static buddy's 1..8 become this */
#define KESP_BUDDY_HEADER_BYTES       72u /* a static buddy's header */
#define KESP_BUDDY_ORDER_BYTES        16u /* a static buddy's free-list head, one per block size */
#define KESP_EXTENDABLE_HEADER_BYTES  88u /* an extendable buddy's header */
#define KESP_REGION_ENTRY_BYTES       32u /* one entry of an extendable buddy's region table */
#define KESP_CONTEXT_ALIGN            64u /* a context's record lies at the first multiple of this in its area */
#define KESP_CONTEXT_RECORD_BYTES     80u /* a context's record */
#define KESP_CLIENT_RECORD_BYTES      32u /* the record of a client of kesp_create_client without a client mode */
#define KESP_CLIENT_LONG_RECORD_BYTES 80u /* the record of a client with options, or of any client in a client mode */
#define KESP_MIN_GRANULE              1024u /* the least granule kesp_create_context takes */

/*
 * Growth (see BUDDY_EXPAND_LARGE): the slack added to six times the basis
 * is KESP_EXPAND_SLACK while the larger of the creation size and the request
 * is at most KESP_EXPAND_SLACK_LIMIT, and half of that larger figure above.
 */
#define KESP_EXPAND_SLACK       32768u
#define KESP_EXPAND_SLACK_LIMIT 65535u

/* Growth regions of a client of kesp_create_client, beside its own block:
 * by default, and in a context with KESP_FLAG_CONSERVATIVE. */
#define KESP_CLIENT_GROWTH_REGIONS       13u
#define KESP_CONSERVATIVE_GROWTH_REGIONS 23u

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
 * become KESP_MIN_BLOCK (16). Returns the handle, which is `area` rounded up
 * to a multiple of KESP_HANDLE_ALIGN (16), or null (nothing written) when
 * the area is null, wraps past the end of the address space or has
 * KESP_BUDDY_HEADER_BYTES (72) or less after alignment, or when `smallest`
 * is not a power of two. An area too small for any block still gives a
 * working allocator that holds nothing. Costs one fill of the block map:
 * about size / smallest bytes written.
 */
KESP_API KESP_NODISCARD buddy_allocator *buddy_init(void *area, uint64_t size, uint64_t smallest);

/*
 * The least `size` for which buddy_init(area, size, smallest) gives, at every
 * area address, a fresh allocator with a free block of at least `block_size`
 * bytes, so that buddy_alloc(handle, block_size) succeeds; `block_size` 0
 * counts as the smallest size. Returns 0 when `smallest` is 0, not a power of
 * two or above 2^62, when `block_size` is above 2^62, or when the size would
 * not fit in 64 bits. It counts the layout exactly: up to
 * KESP_HANDLE_ALIGN - 1 bytes of alignment skip, the header and the lists
 * (see "Fixed sizes") for every block size up to the largest that size
 * gives, one map byte per smallest block, the gap up to the first multiple
 * of `smallest`, and where the block area then lies against multiples of
 * the block size, the worst of every address. One byte less fails at some
 * address, and every larger size holds the block at every address as well.
 * Reads no memory; costs at most a few hundred integer divisions
 * (buddy_init's unit count, worked out for a few dozen sizes). Why twice
 * the block is not always enough: docs/guide.md, "Sizing an area".
 */
KESP_API uint64_t buddy_min_area_for_block(uint64_t block_size, uint64_t smallest);

/* ======================================================================== */
/* Extendable buddy: creation                                                */
/* ======================================================================== */

/* Obtains `size` bytes of region memory (any alignment) or returns null. */
typedef void *(*buddy_region_alloc_fn)(void *cb_ctx, uint64_t size);
/* Takes back region memory that the matching buddy_region_alloc_fn returned. */
typedef void (*buddy_region_free_fn)(void *cb_ctx, void *address);

/*
 * Expansion flags of an extendable buddy. When no region can serve a
 * request of R bytes, cb_alloc is asked for the expansion size. With M the
 * larger of the creation size and R, the basis B is M, or under MONOTONIC
 * the larger of M and the previous region's size (the creation size before
 * any growth). The expansion size is 2 * B; under LARGE 6 * B plus a slack
 * that follows M, not B: KESP_EXPAND_SLACK (32 KiB) while M is at most
 * KESP_EXPAND_SLACK_LIMIT, M / 2 above (a heap created with 1 MiB asks for
 * 6 MiB + 512 KiB on a 100-byte request). POW2 then rounds it up to a power
 * of two. FALLBACK adds a second, smaller ask (see cb_alloc below).
 */
#define BUDDY_EXPAND_RELEASE   1u /* give a region back as soon as it is empty */
#define BUDDY_EXPAND_POW2      2u /* round each expansion size up to a power of two */
#define BUDDY_EXPAND_LARGE     4u /* expand by 6x the basis plus slack, not 2x */
#define BUDDY_EXPAND_MONOTONIC 8u /* never expand by less than the previous region */
#define BUDDY_EXPAND_FALLBACK  16u /* when cb_alloc refuses, ask once more for the least that serves
                                     (buddy_init_extendable_with and client options only) */

/*
 * Builds an extendable buddy in `size` bytes at `area` (any alignment): the
 * header and a table of `region_max` region entries (the first region
 * included) at `area` rounded up to a multiple of 16, then a static buddy with
 * blocks of `smallest` bytes and up (as for buddy_init) over the rest of the
 * area, the embedded region. Every later region uses the same smallest size.
 * Only the four seed bits RELEASE, POW2, LARGE and MONOTONIC (15, see
 * buddy_get_supported_expansion_flags) are kept; every other bit, FALLBACK
 * included, is dropped without a word, so garbage in the spare bits changes
 * nothing. FALLBACK and whatever comes later are asked for through
 * buddy_init_extendable_with, which refuses bits it does not know.
 *
 * Returns the handle, which is `area` rounded up to a multiple of 16, or null
 * when the area is null, wraps past the end of the address space or holds
 * fewer than KESP_EXTENDABLE_HEADER_BYTES + KESP_REGION_ENTRY_BYTES *
 * region_max (88 + 32 * region_max) bytes after alignment, when
 * `region_max` is 0, or when no static buddy can be built in what is left
 * (too few bytes, `smallest` not a power of two). Only in that last case has
 * anything been written: the header. Makes no callback. Costs one fill of
 * the embedded region's block map: about (size - 88 - 32 * region_max) /
 * smallest bytes.
 *
 * Callback contract. Both callbacks receive `cb_ctx` unchanged and run
 * synchronously, on the caller's thread, inside the allocator operation that
 * needs them. They must not allocate from or release into this allocator.
 *
 *   cb_alloc(cb_ctx, size) is called only by buddy_alloc, at most once per
 *   call (twice under BUDDY_EXPAND_FALLBACK), and only after every region has
 *   failed the request and while the region table has a free entry. `size`
 *   is the expansion size (see the expansion flags above); a request whose expansion size
 *   would not fit in 64 bits is refused without a call. It returns the
 *   address, of any alignment, of at least `size` writable bytes that
 *   overlap neither this allocator's area nor any of its regions and stay
 *   valid until handed to cb_free; or null when there is no memory, and the
 *   allocation fails with nothing changed.
 *
 *   Under BUDDY_EXPAND_FALLBACK a null is followed by one more call, for
 *   buddy_min_area_for_block(request, smallest) bytes (rounded up to a power
 *   of two under BUDDY_EXPAND_POW2): the least region that serves the request
 *   wherever cb_alloc puts it, since a region may come back at any alignment
 *   and the worst one counts. There is no second call after a null when that
 *   size is not below the first or does not fit in 64 bits. A region from the
 *   first call that cannot serve the request (a region of twice the request,
 *   aligned to its own size, holds its bookkeeping where the block would go)
 *   goes to cb_free at once and is followed by the same second call. A region from the second call
 *   always serves the request, and the last expansion size (which MONOTONIC
 *   growth starts from) becomes its size; a null from it fails the
 *   allocation with nothing changed, as a null from the first.
 *
 *   cb_free(cb_ctx, address) receives only addresses that cb_alloc returned,
 *   each once, and never the allocator's own area:
 *     - from buddy_alloc, at once, when no static buddy can be built in the
 *       memory just obtained (the allocation fails, nothing else changes);
 *     - from buddy_free under BUDDY_EXPAND_RELEASE, when the last block of a
 *       region is released, as the last step: the region has already left the
 *       table;
 *     - from buddy_deinit, for every region but the embedded one, in
 *       ascending address order;
 *     - from buddy_trim, for every expansion region without a block in use,
 *       in ascending address order, each after its entry left the table.
 *
 * A null cb_alloc makes an allocator that never grows; with a null cb_free,
 * regions leave without a call.
 */
KESP_API KESP_NODISCARD buddy_allocator *buddy_init_extendable(void *area, uint64_t size, uint64_t smallest,
                                                               uint64_t region_max, uint32_t flags,
                                                               void *cb_ctx, buddy_region_alloc_fn cb_alloc,
                                                               buddy_region_free_fn cb_free);

/* The expansion flags buddy_init_extendable keeps: 15, the four seed bits. */
KESP_API uint32_t buddy_get_supported_expansion_flags(void);

/*
 * Options of buddy_init_extendable_with: the arguments of
 * buddy_init_extendable as one record. Set `size` to
 * sizeof(buddy_extendable_options). The record can grow in later versions:
 * a longer record than this library knows is accepted when its unknown bytes
 * are 0 (up to 4096 bytes in all); a shorter one is refused.
 */
typedef struct buddy_extendable_options {
    uint64_t size;                  /* bytes of this record, as the caller knows it */
    uint64_t smallest;              /* smallest block of every region, as for buddy_init */
    uint64_t region_max;            /* region table entries, the embedded region included; at least 1 */
    uint32_t flags;                 /* BUDDY_EXPAND_* bits of buddy_get_supported_option_flags() */
    uint32_t reserved;              /* 0 */
    void *cb_ctx;                   /* handed unchanged to both callbacks */
    buddy_region_alloc_fn cb_alloc; /* null: the allocator never grows */
    buddy_region_free_fn cb_free;   /* null: regions leave without a call */
} buddy_extendable_options;

/*
 * Builds an extendable buddy as buddy_init_extendable does, from a record.
 * Unlike it, it refuses what it does not know: a flag bit outside
 * buddy_get_supported_option_flags(), a `reserved` that is not 0, a `size`
 * below sizeof(buddy_extendable_options) or above 4096, unknown bytes past
 * the known record that are not 0, `region_max` 0, `smallest` 0 or not a
 * power of two, and a null `options`. A refusal returns null, writes nothing
 * and reports KESP_REASON_BAD_ARGUMENT with `argument` 3 and `field` naming
 * the member (see kesp_diagnostic_field_name). Otherwise it returns what
 * buddy_init_extendable returns for the same arguments, and with only the
 * four seed flag bits it leaves the same bytes. Costs as
 * buddy_init_extendable.
 */
KESP_API KESP_NODISCARD buddy_allocator *buddy_init_extendable_with(void *area, uint64_t size,
                                                                    const buddy_extendable_options *options);

/* The expansion flags buddy_init_extendable_with accepts: 31 (the seed's
 * four and BUDDY_EXPAND_FALLBACK). */
KESP_API uint32_t buddy_get_supported_option_flags(void);

/*
 * Gives every expansion region that holds no block in use back through
 * cb_free now, whatever the flags, in ascending address order, each leaving
 * the table before its callback; the table stays sorted, and `current` keeps
 * its index while that is still in range, else becomes 0, as on a release
 * that gives a region back. Returns the bytes given back: the sum of the
 * regions' sizes as cb_alloc was asked for them. The embedded region always
 * stays. A static buddy, or an extendable one with nothing to give back:
 * returns 0, changes nothing, makes no callback. Costs one visit of every
 * table entry plus, for each region given back, a move of the entries after
 * it and its callback.
 */
KESP_API uint64_t buddy_trim(buddy_allocator *handle);

/*
 * Returns 1 when buddy_free(handle, address) would leave an expansion region
 * without a block in use: `address` lies in an allocated block of an
 * expansion region that holds no other; else 0, and always 0 for a static
 * buddy. The answer does not depend on BUDDY_EXPAND_RELEASE, under which
 * such a release gives the region to cb_free: a caller that must serialise
 * cb_free with a lock of its own can take that lock before the release.
 * Reads only. Costs one region lookup and one block lookup, as buddy_msize.
 */
KESP_API int buddy_free_would_release(buddy_allocator *handle, const void *address);

/*
 * Bytes that buddy_init_extendable keeps before the embedded region, at the
 * worst alignment of the area: KESP_EXTENDABLE_HEADER_BYTES +
 * KESP_REGION_ENTRY_BYTES * region_max for the header and the table, plus
 * KESP_HANDLE_ALIGN - 1 of alignment skip (88 + 32 * region_max + 15). 0
 * when region_max is 0 or the figure would not fit in 64 bits. Constant
 * time.
 */
KESP_API uint64_t buddy_extendable_overhead(uint64_t region_max);

/*
 * The least `size` for which buddy_init_extendable(area, size, smallest,
 * region_max, ...) gives, at every area address, an allocator whose embedded
 * region alone serves a request of `block_size` bytes, without a callback.
 * The embedded region starts 8 bytes past a multiple of 16 wherever the area
 * lies (88 and 32 being 8 and 0 modulo 16), so this is
 * buddy_extendable_overhead(region_max) plus
 * buddy_min_area_for_block(block_size, smallest), less the 7 bytes of
 * alignment skip that the embedded static buddy never needs. One byte less
 * fails at some address; every larger size serves as well. 0 when either of
 * those is 0 or the sum would not fit in 64 bits. Reads no memory; costs as
 * buddy_min_area_for_block.
 */
KESP_API uint64_t buddy_min_extendable_area_for_block(uint64_t block_size, uint64_t smallest,
                                                      uint64_t region_max);

/* ======================================================================== */
/* Operations on any allocator                                               */
/* ======================================================================== */

/*
 * Returns a block of at least `size` bytes (0 counts as the smallest size),
 * aligned to its own size, with its contents not cleared; null when no free
 * block is large enough or the request exceeds the largest block size.
 * Smaller free blocks are never combined to serve a request. Static buddy: at
 * most one list search and one split per block size, plus a fill of one map
 * byte per smallest block of the result. Extendable buddy: tries each region
 * once with the static allocation, starting at the table entry `current`:
 * the one that served or was added last, an index that stays as it is when
 * a lower entry leaves the table (so then it names the next region), and
 * starts over at 0 when it falls off the end. When none can serve and the
 * table has room, obtains one region through cb_alloc (with
 * BUDDY_EXPAND_FALLBACK, possibly on a second ask for less), enters it in
 * address order and serves the request from it, or returns null and keeps
 * the region, empty, when it cannot. A miss therefore costs a try of every
 * region (measured: 5.6 to 12.9 ms for the worst allocation of a heap with
 * 30,000 regions), and growth moves the table entries above the new one,
 * as giving a region back moves those above it.
 */
KESP_API KESP_NODISCARD KESP_MALLOC KESP_ALLOC_SIZE(2) void *buddy_alloc(buddy_allocator *handle,
                                                                         uint64_t size);

/*
 * Releases the allocated block that holds `address` (normally the address
 * that buddy_alloc returned; any address inside the block releases it) and
 * merges it with its free buddies. An address that is in no allocated block
 * (null, foreign memory, the bookkeeping, a free block, a block released
 * already) is ignored and changes nothing. Static buddy: at most one merge per
 * block size, each constant time. Extendable buddy: a binary search of the
 * region table, then the static release in that region; under
 * BUDDY_EXPAND_RELEASE a region whose last block this was leaves the table
 * and goes to cb_free.
 */
KESP_API void buddy_free(buddy_allocator *handle, void *address);

/*
 * Returns the size in bytes of the allocated block that holds `address`, from
 * any address inside it, or 0 when the address is in no allocated block.
 * Constant time for a static buddy; an extendable buddy adds a binary search
 * of its region table.
 */
KESP_API uint64_t buddy_msize(buddy_allocator *handle, const void *address);

/*
 * Resizes the allocated block that holds `address` (normally the address
 * buddy_alloc returned; as for buddy_free, any address inside the block
 * names it) to hold `size` bytes. A null address allocates, as buddy_alloc,
 * even for a size of 0; otherwise a size of 0 releases, as buddy_free, and
 * returns null. Else it returns the block's start, the same address when the
 * block stays in place: shrinking always does, giving its upper halves back
 * as free blocks (at the fronts of their lists, as their releases would);
 * growing does when the block is aligned to its new size and the blocks
 * above it up to that size are free buddies of the right orders, which it
 * absorbs (in an extendable buddy, within the block's region, whose live
 * count stays as it was). Else it allocates a new block as buddy_alloc does
 * (an extendable buddy may grow for it, also for a size above the largest it
 * has now), copies the old block's bytes up to the smaller of the old block's
 * size and `size`, and releases the old block as buddy_free does (under
 * BUDDY_EXPAND_RELEASE its region may go back). Null when nothing can serve
 * the new size, and then the old block is untouched. An address in no
 * allocated block gets null and changes nothing. No malloc attribute: the
 * result may be the argument. Costs one lookup, then at most one split or
 * absorption per block size in place, or an allocation, a copy and a release.
 */
KESP_API KESP_NODISCARD void *buddy_realloc(buddy_allocator *handle, void *address, uint64_t size);

/*
 * Allocates a block for `count` elements of `size` bytes, the requested
 * count * size bytes cleared to 0 (the rest of the block is not). Null when
 * count * size does not fit in 64 bits, and as buddy_alloc. Costs
 * buddy_alloc plus clearing the requested bytes.
 */
KESP_API KESP_NODISCARD KESP_MALLOC KESP_ALLOC_SIZE2(2, 3) void *buddy_calloc(buddy_allocator *handle,
                                                                              uint64_t count, uint64_t size);

/*
 * Allocates a block of at least `size` bytes whose address is a multiple of
 * `alignment`, which must be a nonzero power of two. Blocks are aligned to
 * their own size, so this is buddy_alloc of the larger of `size` and
 * `alignment`, and costs what it costs; an alignment above the largest block
 * size gets null as such a request does (an extendable buddy may grow for
 * it). Null for any other alignment, with nothing changed, and as
 * buddy_alloc.
 */
KESP_API KESP_NODISCARD KESP_MALLOC KESP_ALLOC_SIZE(2) void *buddy_alloc_aligned(buddy_allocator *handle,
                                                                                 uint64_t size,
                                                                                 uint64_t alignment);

/*
 * Ends the allocator's use of outside memory. A static buddy has none, so this
 * does nothing and the allocator stays usable. An extendable buddy hands every
 * region but the embedded one to cb_free, in ascending address order, and
 * keeps the embedded region alone, its blocks still allocated; it stays
 * usable and may grow again. The area itself is always the caller's and is
 * never cleared.
 */
KESP_API void buddy_deinit(buddy_allocator *handle);

/*
 * Statistics. An extendable buddy answers each from all of its regions, one
 * static query per region: the smallest size that they share, the largest of
 * their largest sizes and largest free blocks, the sums of their sizes.
 */
/* Smallest block size in bytes (the unit of the block map). */
KESP_API uint64_t buddy_get_smallest_size(buddy_allocator *handle);
/* Largest block size in bytes that a request may ask for: the largest power
 * of two not above the bytes behind the header. Extendable: over the regions
 * it has now; a larger request may still be met by growth. An allocator
 * that holds no block at all answers that figure too, from 1 up to its
 * smallest block size, and every request it gets is refused all the same. */
KESP_API uint64_t buddy_get_largest_size(buddy_allocator *handle);
/* Bytes managed as blocks, without headers, tables and maps. */
KESP_API uint64_t buddy_get_total_size(buddy_allocator *handle);
/* Size of the largest free block, or 0. Reads one list head per block size
 * (and region). */
KESP_API uint64_t buddy_get_largest_free(buddy_allocator *handle);
/* Bytes in free blocks. Visits every free block once. */
KESP_API uint64_t buddy_get_total_free(buddy_allocator *handle);

/*
 * Free blocks per size, as /proc/buddyinfo shows them: counts[k] receives the
 * number of free blocks of buddy_get_smallest_size() << k bytes, for k below
 * `capacity`. Returns the number of block sizes the allocator has (which may
 * exceed `capacity`; the rest is not written). Visits every free block once.
 * Extendable buddy: summed over its regions, which share the smallest size;
 * the number of block sizes is that of its largest region.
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

/* ======================================================================== */
/* Heap walk                                                                 */
/* ======================================================================== */

/* What an entry of buddy_walk describes. */
#define BUDDY_WALK_REGION 0u /* a region: `address` and `size` are all of its memory */
#define BUDDY_WALK_FREE   1u /* a free block */
#define BUDDY_WALK_USED   2u /* an allocated block */

/*
 * One entry of a walk. A static buddy is one region, from its header (the
 * handle) to the end of its block area; an extendable buddy has the regions
 * of its table, each from the first byte it was given to one past the last
 * (the embedded region from the end of the region table to the end of the
 * area). A region's bytes before its first block hold its bookkeeping.
 */
struct buddy_walk_entry {
    uint32_t type;         /* BUDDY_WALK_REGION, BUDDY_WALK_FREE or BUDDY_WALK_USED */
    uint32_t region_index; /* the region's position in address order, from 0 */
    void *address;         /* first byte of the block (of the region, for a region entry) */
    uint64_t size;         /* bytes of the block (of the region) */
    void *region_start;    /* first byte of the enclosing region */
    void *region_end;      /* one past the last byte of the enclosing region */
};

/* What a visitor returns: 0 to go on, BUDDY_WALK_SKIP_REGION to go on with
 * the next region, any other value to end the walk with that value. */
#define BUDDY_WALK_SKIP_REGION 1
typedef int (*buddy_walk_fn)(void *ctx, const struct buddy_walk_entry *entry);

/*
 * Visits every region of the allocator in address order and, after each
 * region's entry, every block of that region in address order, free and
 * allocated alike: the blocks of a region tile its block area, so their
 * sizes add up to its share of buddy_get_total_size. `ctx` goes to the
 * visitor unchanged; the entry is valid during the call only. Returns 0 when
 * every entry was visited, or the value that ended the walk. Reads only: the
 * visitor must not change the allocator, and allocating or releasing from it
 * during the walk is undefined. Should the block map be damaged (see
 * buddy_check), a region's walk ends where its blocks stop tiling; a header
 * whose operation-table pointer names neither kind gets -1 and nothing
 * visited. Costs one map byte read per block plus the visitor's calls.
 */
KESP_API int buddy_walk(const buddy_allocator *handle, buddy_walk_fn visitor, void *ctx);

/*
 * An allocator's figures in one record, as one pass over its block maps
 * finds them. Set `size` to sizeof(buddy_stats). Later versions only add
 * fields at the end, so a caller built with an older, shorter record gets
 * the fields it knows and nothing past them.
 */
typedef struct buddy_stats {
    uint64_t size;         /* bytes of this record, as the caller knows it; never written */
    uint64_t live_blocks;  /* allocated blocks */
    uint64_t live_bytes;   /* bytes of the allocated blocks, each at its full block size */
    uint64_t free_blocks;  /* free blocks */
    uint64_t free_bytes;   /* bytes of the free blocks, as buddy_get_total_free */
    uint64_t largest_free; /* bytes of the largest free block, 0 for none, as buddy_get_largest_free */
    uint64_t total_bytes;  /* bytes managed as blocks, as buddy_get_total_size */
    uint64_t regions;      /* 1 for a static buddy; an extendable one's region table entries in use */
    uint64_t smallest;     /* bytes of the smallest block, as buddy_get_smallest_size */
    uint64_t orders;       /* block sizes, as buddy_get_free_counts returns it */
    uint64_t free_per_order[64]; /* free blocks of smallest << k bytes, as buddy_get_free_counts;
                                    0 from `orders` up */
} buddy_stats;

/*
 * Fills `out` with the allocator's figures: its first min(out->size,
 * sizeof(buddy_stats)) bytes but out->size itself, which stays as the caller
 * wrote it; the bytes past them are not touched (a size that ends inside a
 * field gets that field's first bytes). Returns the bytes filled in,
 * out->size included; 0, with nothing written, for a null handle or record
 * or an out->size below 8. The figures come from one state and agree with
 * each other: live_bytes + free_bytes is total_bytes, and free_blocks is the
 * sum of free_per_order. Reads only. Costs one map byte read per block of
 * every region, as buddy_walk without a visitor, and for an extendable buddy
 * one visit of each table entry; unlike buddy_get_total_free and
 * buddy_get_free_counts it reads nothing inside the free blocks. Should the
 * block map be damaged (see buddy_check), a region's count ends where its
 * blocks stop tiling, as its walk does, and live_bytes + free_bytes falls
 * short of total_bytes.
 */
KESP_API uint64_t buddy_get_stats(const buddy_allocator *handle, buddy_stats *out);

/* ======================================================================== */
/* Memory manager: contexts                                                  */
/* ======================================================================== */

/*
 * A context is the address of its record inside the area it manages. Unless
 * said otherwise, functions taking a context need one that
 * kesp_create_context returned and kesp_delete_context has not ended; they do
 * not test it.
 *
 * "Locked" below means: when the context has KESP_FLAG_LOCKING (in any of its
 * modes), the call waits (without a time-out) on the context's semaphore
 * before its work and signals it after; two semaphore operations on top of
 * the stated cost. When the wait fails, the call returns the failure result
 * stated for it at once, having changed nothing and signalled nothing. A
 * failed signal is ignored.
 */
typedef struct kesp_context kesp_context;

/*
 * Context flags.
 *
 * Growth of a client of kesp_create_client (clients created with options
 * choose their own). By default its heap has the expansion flags POW2 |
 * LARGE | MONOTONIC and room for KESP_CLIENT_GROWTH_REGIONS (13) growth
 * regions: a growth region is six times the largest of the request, the
 * heap's creation size (the granule less the client's record) and the
 * previous region, plus the slack, rounded up to a power of two. As the
 * previous region is a power of two, each region is eight times the one
 * before while requests stay below it; with granule 4096, small requests
 * grow a heap by 64 KiB, 512 KiB, 4 MiB, 32 MiB, 256 MiB, ..., and a first
 * request of 1 MiB by 8 MiB. With KESP_FLAG_CONSERVATIVE the flags are POW2
 * alone: twice the larger of the request and the creation size (so at least
 * two granules), rounded up likewise, for KESP_CONSERVATIVE_GROWTH_REGIONS
 * (23) growth regions.
 *
 * Locking modes. A context serialises its work in one of four ways, chosen
 * at creation (what each guards, and why: docs/guide.md, "Locking, and
 * linking the host layer"):
 *
 *   no flag                    nothing locks; the caller serialises every use
 *                              of the context and all of its clients.
 *   KESP_FLAG_LOCKING          one lock, the context's: every call below
 *                              that is "locked" holds it.
 *   KESP_FLAG_CLIENT_LOCKS     each client has a lock of its own as well. A
 *                              client's own calls take only its lock while
 *                              its regions serve them; growth, giving regions
 *                              back and client deletion take the context lock
 *                              inside the client's. The context lock alone
 *                              guards the context's own blocks, its client
 *                              list, client creation, context walks and
 *                              context statistics.
 *   KESP_FLAG_OWNED_CLIENTS    the caller promises that each client is used
 *                              by one thread at a time. Client calls take no
 *                              lock; the context lock is taken as with client
 *                              locks.
 *
 * Either client mode implies KESP_FLAG_LOCKING, and kesp_get_accepted_flags
 * reports it; with both asked for, client locks are kept. Lock order: a
 * client's lock, then the context lock; no call holds two clients' locks.
 * In the two client modes what holds the context lock alone reads nothing
 * inside a client's heap: kesp_walk_context reports each client's blocks of
 * the context but not the pieces inside them, and kesp_populate_free_size
 * counts the context's free blocks alone; a client's own walk and
 * statistics come from the thread that holds the client.
 */
#define KESP_FLAG_LOCKING       1u
#define KESP_FLAG_CONSERVATIVE  2u
#define KESP_FLAG_CLIENT_LOCKS  4u
#define KESP_FLAG_OWNED_CLIENTS 8u

/*
 * A promise about the area rather than a way of working: every byte of it
 * reads as zero (memory just obtained from an anonymous mapping, say).
 * Creation then writes none of the block map's bytes that must be 0, so the
 * map's pages are not dirtied, and a large area costs little more than a
 * small one to set up: the bytes it leaves are those it would leave
 * otherwise. Over memory that is not all zeros the context is corrupt.
 */
#define KESP_FLAG_ZEROED_AREA   16u

/*
 * kesp_create_context knows the two seed flags, LOCKING and CONSERVATIVE,
 * and drops every other bit without a word. The client modes and the
 * zeroed-area promise are asked for through kesp_create_context_with, which
 * refuses bits it does not know.
 */

/* The context flags kesp_create_context keeps: 3. */
KESP_API uint32_t kesp_get_supported_flags(void);

/*
 * Options of kesp_create_context_with: the arguments of kesp_create_context
 * as one record. Set `size` to sizeof(kesp_context_options). The record can
 * grow in later versions: a longer record than this library knows is
 * accepted when its unknown bytes are 0 (up to 4096 bytes in all); a
 * shorter one is refused.
 */
typedef struct kesp_context_options {
    uint64_t size;             /* bytes of this record, as the caller knows it */
    uint64_t client_min_block; /* smallest block of every client heap */
    uint64_t granule;          /* smallest block of the context's static buddy */
    uint32_t flags;            /* KESP_FLAG_* bits of kesp_get_supported_option_flags() */
    uint32_t reserved;         /* 0 */
} kesp_context_options;

/* The context flags kesp_create_context_with accepts: 31 (LOCKING,
 * CONSERVATIVE, CLIENT_LOCKS, OWNED_CLIENTS, ZEROED_AREA). */
KESP_API uint32_t kesp_get_supported_option_flags(void);

/*
 * Builds a context in `size` bytes at `area` (any alignment): its record at
 * the first multiple of KESP_CONTEXT_ALIGN (64) in the area, then a static buddy with blocks of
 * `granule` bytes over the rest. Client heaps hand out blocks of
 * `client_min_block` bytes and up (note the order: smallest client block
 * third, granule fourth). Returns null, having written nothing, when the area
 * is null, area + size wraps past the end of the address space, `granule` is
 * not a power of two of at least KESP_MIN_GRANULE (1024), `client_min_block`
 * not a power of two from KESP_MIN_BLOCK (16) to `granule`, or size < 2 *
 * granule + KESP_CONTEXT_RECORD_BYTES (80). Returns null as well when
 * the static buddy cannot be built, or when a locking mode is asked for and
 * no semaphore can be created (always so in a process without the platform's
 * semaphore service). Only KESP_FLAG_LOCKING and KESP_FLAG_CONSERVATIVE are
 * kept; every other bit is dropped, and no semaphore is made unless
 * KESP_FLAG_LOCKING is asked. Costs one static buddy build (one map byte per
 * granule written) and, when locking, one semaphore creation. Takes no lock.
 */
KESP_API KESP_NODISCARD kesp_context *kesp_create_context(void *area, uint64_t size, uint64_t client_min_block,
                                                          uint64_t granule, uint32_t flags);

/*
 * Builds a context as kesp_create_context does, from a record, with any of
 * the flags of kesp_get_supported_option_flags(): a client mode
 * (KESP_FLAG_CLIENT_LOCKS or KESP_FLAG_OWNED_CLIENTS, which imply
 * KESP_FLAG_LOCKING) and KESP_FLAG_ZEROED_AREA, under which creation writes
 * none of the block map's bytes but the few that start a free block.
 * Unlike kesp_create_context it refuses what it does not know: a flag bit
 * outside that mask, a `reserved` that is not 0, a `size` below
 * sizeof(kesp_context_options) or above 4096, unknown bytes past the known
 * record that are not 0, a null `options`, and every `granule` and
 * `client_min_block` that kesp_create_context refuses. A refusal of the
 * record returns null, writes nothing and reports KESP_REASON_BAD_ARGUMENT
 * with `argument` 3 and `field` naming the member (see
 * kesp_diagnostic_field_name); a refusal of the area is reported as by
 * kesp_create_context. With only the seed's two flags it leaves the bytes
 * kesp_create_context leaves. Costs as kesp_create_context.
 */
KESP_API KESP_NODISCARD kesp_context *kesp_create_context_with(void *area, uint64_t size,
                                                               const kesp_context_options *options);

/*
 * Ends the context: deletes its semaphore (when locking) and zeroes its
 * record (KESP_CONTEXT_RECORD_BYTES). Clients are not torn down; the context, its clients and every block
 * they handed out become invalid, and the area is the caller's again. With
 * KESP_FLAG_CLIENT_LOCKS the semaphore of every live client is deleted first.
 * Takes no lock: nothing else may run on the context or its clients during or
 * after the call. Constant time; one semaphore deletion per live client with
 * client locks.
 */
KESP_API void kesp_delete_context(kesp_context *context);

/* The context flags in effect: a subset of 3 for a context of
 * kesp_create_context, of 31 for one of kesp_create_context_with. Not
 * locked; constant time. */
KESP_API uint32_t kesp_get_accepted_flags(kesp_context *context);

/* Bytes of all blocks of the context's static buddy. Not locked; constant time. */
KESP_API uint64_t kesp_get_total_size(kesp_context *context);

/*
 * Bytes in free blocks of the context's static buddy, so not counting what
 * clients took. Locked; 0 when the lock cannot be taken. Visits every free
 * block of the static buddy once.
 */
KESP_API uint64_t kesp_get_free_size(kesp_context *context);

/*
 * Free bytes of the context's static buddy plus the free bytes inside every
 * region of every client heap (records, heap headers and region tables count
 * as neither), read under one holding of the lock. 0 when the lock cannot be
 * taken. With client locks or owned clients, the free bytes of the static
 * buddy alone: client heaps are their holders' to read (see "Locking
 * modes"). Visits every free block of the static buddy and of every client
 * region once.
 */
KESP_API uint64_t kesp_populate_free_size(kesp_context *context);

/*
 * Free blocks of the context's static buddy per size, as buddy_get_free_counts
 * gives them: counts[k] receives the number of free blocks of granule << k
 * bytes, for k below `capacity`; returns the number of block sizes. Locked;
 * 0, with nothing written, when the lock cannot be taken. Visits every free
 * block of the static buddy once.
 */
KESP_API uint64_t kesp_get_free_counts(kesp_context *context, uint64_t *counts, uint64_t capacity);

/*
 * Walking a context. The entries come in address order: every block of the
 * context's static buddy, and right after each block that a client holds the
 * pieces inside it, which tile it. The kinds:
 */
#define KESP_WALK_FREE      0u /* a free block of the context */
#define KESP_WALK_CLIENT    1u /* a client's own block: its record, its heap's bookkeeping, the embedded region */
#define KESP_WALK_EXPANSION 2u /* a block that a client's heap grew by */
#define KESP_WALK_UNOWNED   3u /* an allocated block of the context that no live client holds */
#define KESP_WALK_OVERHEAD  4u /* inside a client's block: bytes in no heap block (records, tables, maps, slack) */
#define KESP_WALK_HEAP_FREE 5u /* inside a client's block: a free block of the client's heap */
#define KESP_WALK_HEAP_USED 6u /* inside a client's block: an allocated block of the client's heap */

struct kesp_walk_entry {
    uint32_t kind;         /* KESP_WALK_* */
    uint32_t client_index; /* the owner's position among the live clients, oldest 0; UINT32_MAX for none */
    struct kesp_client *client; /* the owner, or null for KESP_WALK_FREE and KESP_WALK_UNOWNED */
    void *address;         /* first byte */
    uint64_t size;         /* bytes */
};

/* A visitor returns 0 to go on, anything else (positive) to end the walk. */
typedef int (*kesp_walk_fn)(void *ctx, const struct kesp_walk_entry *entry);

/*
 * Walks the context as above, under one holding of the lock: the visitor
 * runs inside it and must not call any function of this context or its
 * clients. `ctx` goes to the visitor unchanged; an entry is valid during the
 * call only. Returns 0 when every entry was visited, the visitor's value
 * when it ended the walk, or -1, having visited nothing, when the lock cannot
 * be taken or (in a hardened build) the client list's links are broken,
 * which is reported as KESP_REASON_CORRUPTION. Reads only. Locked; costs one visit of every block of the static
 * buddy, one pass over the clients and their region tables for every 256
 * of their record addresses and region starts (one record and one embedded
 * region per client, plus one per growth region; 6 KiB of stack), and for
 * each client block a walk of the heap blocks inside it.
 */
KESP_API int kesp_walk_context(kesp_context *context, kesp_walk_fn visitor, void *ctx);

/*
 * Size in bytes of the allocated client block that holds `address` (any
 * address inside it), whichever client of the context allocated it; 0 for an
 * address in no such block, and when the lock cannot be taken. Takes the
 * context lock, not the owner's: in the two client modes it may run while
 * the owner uses its client, and is right for a block that stays allocated
 * during the call (the owner's other blocks may come and go meanwhile).
 * That makes it the size lookup for a thread that holds a block of another
 * thread's client. Costs one map byte of the context and one region lookup.
 */
KESP_API uint64_t kesp_get_size_in_context(kesp_context *context, const void *address);

/*
 * Holds the whole context: waits on every live client's lock (with
 * KESP_FLAG_CLIENT_LOCKS), in list order, then on the context lock, so that
 * every call of the context and its clients that locks waits until
 * kesp_release_context. Owned clients' own calls take no lock and are not
 * held; their owners are the caller's to stop. Meant for fork handlers: a
 * process that holds its context across fork() finds every heap consistent
 * in the child and releases it on both sides. The caller makes sure that no
 * client is created or deleted during the call. Returns 0, or -1 when a wait
 * fails, having given back what it took. Costs one wait per lock.
 */
KESP_API int kesp_hold_context(kesp_context *context);

/* Signals every lock that kesp_hold_context waited on. Costs one signal per lock. */
KESP_API void kesp_release_context(kesp_context *context);

/* ======================================================================== */
/* Memory manager: integrity check                                           */
/* ======================================================================== */

/*
 * Results of kesp_check_context and kesp_check_client: 0, the positive code
 * of the first broken invariant found, or KESP_CHECK_LOCK when a wait failed
 * before the check could finish. Where buddy_check fails on an allocator of
 * the context, the code says which one (STATIC_BUDDY or CLIENT_HEAP), and
 * buddy_check on that handle gives the detail.
 */
enum kesp_check_result {
    KESP_CHECK_OK = 0,
    KESP_CHECK_RECORD = 1,        /* the context's record: null or off a multiple of 64, flags or mode bits
                                     it cannot have, a semaphore without KESP_FLAG_LOCKING or none with it,
                                     sizes out of range, or unlike its static buddy's */
    KESP_CHECK_STATIC_BUDDY = 2,  /* buddy_check fails on the context's static buddy */
    KESP_CHECK_CLIENT_LIST = 3,   /* the client list: a link that is no granule of the context, a back link
                                     that does not mirror, more clients than granules */
    KESP_CHECK_CLIENT_RECORD = 4, /* a client's record: null, of another context, its heap not right behind
                                     it, its semaphore or policy unlike its mode's or its heap's, a call
                                     left marked in progress */
    KESP_CHECK_CLIENT_HEAP = 5,   /* a client heap: its table outside its block or impossible, or buddy_check
                                     fails on it */
    KESP_CHECK_OWNERSHIP = 6,     /* a client's block or region that is no allocated block of the context,
                                     a block claimed twice or by no live client, or a client that is no
                                     longer live */
    KESP_CHECK_SIZES = 7,         /* a heap's figures: free bytes above its working size, a working size
                                     above what it holds of the context or past its limit, a region above
                                     its cap */
    KESP_CHECK_LOCK = -1          /* a wait failed: the records read before it were sound, nothing else was
                                     checked */
};

/*
 * Verifies the context and all of its clients and returns KESP_CHECK_OK (0)
 * or the code of the first broken invariant, checking in this order, each
 * step over every client (in list order) before the next: the context's
 * record, before the lock, since the lock's handle is in it
 * (KESP_CHECK_RECORD, also for a null context); then, holding the context
 * lock (KESP_CHECK_LOCK when the wait fails), buddy_check of the static
 * buddy, the client list both ways (bounded by the number of granules, so
 * that a damaged list ends the check instead of looping), each client's
 * record, each heap, that every allocated block of the context is claimed
 * by exactly one live client, and each heap's figures against its working
 * size, limit and cap: one code per step, in the order of enum
 * kesp_check_result. What each step tests: docs/guide.md, "What the
 * checkers verify".
 *
 * In the two client modes a heap belongs to whoever holds its client (see
 * "Locking modes"), so nothing inside it is read: of each heap only its
 * region table, which changes under the context lock alone, and neither
 * buddy_check of the heap nor its figures. kesp_check_client checks the
 * rest, holding the client.
 *
 * Reads only: writes nothing, takes no memory beyond a few counters on the
 * stack. "Exactly one" is decided without memory by a count and a 64-bit
 * fingerprint of the blocks' positions, as buddy_check matches its free
 * lists with its map: a wrong set of claims passes only by a 2^-64
 * accident. Locked, as kesp_walk_context; costs buddy_check of the static
 * buddy (a walk of its map and free lists, one byte per granule), five
 * walks of the client list, one block lookup per client block and growth
 * region, one more walk of the static buddy's map and, except in the client
 * modes, buddy_check of every heap (a walk of all its maps: one byte per
 * smallest client block). Meant for tests and debug builds.
 */
KESP_API int kesp_check_context(kesp_context *context);

/*
 * Verifies one client and returns KESP_CHECK_OK (0) or the code of the
 * first broken invariant, checking in this order: without a lock, what is
 * fixed from creation (the client's record, its context's record as
 * kesp_check_context checks it, the client a granule boundary inside the
 * context's blocks); then holding the client, as kesp_walk_client does
 * (KESP_CHECK_LOCK when the wait fails), no call marked in progress and
 * the heap, buddy_check included in every mode; then, in the two client
 * modes, holding the context lock as well (taken inside the client's, as
 * growth takes it), buddy_check of the static buddy, the client's block and
 * growth regions allocated blocks of the context and the client on its
 * context's list (a client whose block is free, or that is on no list, was
 * deleted: its handle is stale), and its figures. Details: docs/guide.md,
 * "What the checkers verify".
 *
 * It does not look for other clients claiming this client's blocks:
 * kesp_check_context does. Reads only, as kesp_check_context. Locked as
 * kesp_walk_client, and takes the context lock inside the client's; costs
 * buddy_check of the heap and of the static buddy, one block lookup per
 * region of the heap and a walk of the client list.
 */
KESP_API int kesp_check_client(struct kesp_client *client);

/* ======================================================================== */
/* Memory manager: clients                                                   */
/* ======================================================================== */

/*
 * A client is a private heap inside a context, identified by the address of
 * its record: the start of one granule-sized block of the context, which also
 * holds the heap's bookkeeping and its first memory. The heap grows by further
 * blocks of the context as requests demand, and keeps them until the client is
 * deleted (or, with options, gives them back once empty). "Locked" for a
 * client call means: the client's lock in its context's mode (the context's
 * one lock, the client's own lock, or none for owned clients; see "Locking
 * modes"). Functions taking a client need one that kesp_create_client or
 * kesp_create_client_with returned and that neither kesp_delete_client nor
 * its context's deletion has ended.
 */
typedef struct kesp_client kesp_client;

/*
 * Options of kesp_create_client_with. Set `size` to sizeof(kesp_client_options)
 * and leave what you do not choose 0: a zeroed field takes its default. The
 * record can grow in later versions; a longer record than this library knows
 * is accepted when its unknown bytes are 0.
 */
typedef struct kesp_client_options {
    uint64_t size;            /* bytes of this record, as the caller knows it */
    uint32_t expansion_flags; /* with KESP_CLIENT_EXPANSION_GIVEN: exactly these BUDDY_EXPAND_*
                                 bits; without it (0): RELEASE | POW2 | MONOTONIC | FALLBACK */
    uint32_t reserved;        /* 0 */
    uint64_t region_max;      /* region table entries, the first region included; 0: enough for
                                 the heap to reach the whole context, as far as fits the granule */
    uint64_t region_cap;      /* bytes: no growth region above this; 0: none */
    uint64_t limit;           /* bytes: growth never takes the working size past this (below a
                                 fresh client's own, the heap never grows); 0: none */
} kesp_client_options;

/* In expansion_flags: the BUDDY_EXPAND_* bits beside it are the heap's flags. */
#define KESP_CLIENT_EXPANSION_GIVEN 0x80000000u

/*
 * Creates a client of the context. Returns null when the context has no free
 * block of one granule, when no heap can be built in it (the block goes back)
 * or when the lock cannot be taken. A granule too small for the heap's
 * bookkeeping and one smallest client block leaves the heap's first memory
 * empty: the client works, and its first allocation grows the heap. Locked;
 * costs one block of the context and one heap build (one map byte per
 * smallest client block in the granule).
 */
KESP_API KESP_NODISCARD kesp_client *kesp_create_client(kesp_context *context);

/*
 * Creates a client whose heap follows `options` (null: every default) instead
 * of the fixed policy of kesp_create_client. Its record takes
 * KESP_CLIENT_LONG_RECORD_BYTES (80) of its block rather than
 * KESP_CLIENT_RECORD_BYTES (32). Growth regions larger than `region_cap`, and growth
 * whose region would take the working size past `limit` (the region's bytes
 * counted whole), are refused before the context is asked; with
 * BUDDY_EXPAND_FALLBACK the heap then asks once more for the least that
 * serves the request. Returns null as kesp_create_client does, and when the
 * record is refused (a `size` below 8 or above 4096, unknown bytes that are
 * not 0, `reserved` not 0; the report's `field` names the member) or the
 * table does not fit the granule. Flag bits
 * other than the five BUDDY_EXPAND_* bits are dropped. Locked as
 * kesp_create_client; costs as it.
 */
KESP_API KESP_NODISCARD kesp_client *kesp_create_client_with(kesp_context *context,
                                                             const kesp_client_options *options);

/*
 * Sizing: a context area of kesp_min_context_size(size, client_min_block,
 * granule) bytes, at any address, gives a context in which a fresh client
 * created with default options (kesp_create_client_with(context, NULL)) can
 * allocate one block of `size` bytes. It counts KESP_CONTEXT_ALIGN - 1 bytes
 * of worst alignment and the context's record, its block map, the client's
 * block, and the region that fallback growth asks for when the client's own
 * block cannot serve the request: the least region that serves it wherever
 * it lies (buddy_min_area_for_block), rounded to a block of the context,
 * which a context holds at every address beside one more granule. It answers
 * for the worst address and the worst placement of blocks; at a favourable
 * address, or when the client's first, doubled region happens to serve,
 * less does. 0 for arguments kesp_create_context refuses, or when the answer
 * would not fit in 64 bits. Reads no memory; costs as a few calls of
 * buddy_min_area_for_block. A worked example: docs/guide.md, "Sizing an
 * area".
 */
KESP_API uint64_t kesp_min_context_size(uint64_t size, uint64_t client_min_block, uint64_t granule);

/*
 * Deletes the client: takes it off its context's list and gives every block
 * it took back to the context (its growth regions, lowest address first, then
 * its own block), so the context's free size rises by all of them. Blocks the
 * client handed out become invalid. When the lock cannot be taken nothing is
 * done and the client stays usable. A client with the long record (one of
 * the client modes, or created with options) is marked deleted in its old
 * record, so a second deletion of its handle is ignored (KESP_REASON_NOT_LIVE)
 * while the block still holds that mark. Locked; costs one release per block
 * given back.
 */
KESP_API void kesp_delete_client(kesp_client *client);

/*
 * Returns a block of at least `size` bytes (0 counts as the smallest client
 * block) from the client's heap, aligned to its own size, contents not
 * cleared; null when the heap cannot serve it or the lock cannot be taken.
 * When no region of the heap can serve the request, the heap grows by one
 * block of the context (at most once per call); a region that then proves too
 * small for the request stays with the client, empty. Locked; tries each
 * region of the heap at most once, plus at most one growth (one heap region
 * built: one map byte per smallest client block written).
 */
KESP_API KESP_NODISCARD KESP_MALLOC KESP_ALLOC_SIZE(2) void *kesp_alloc(kesp_client *client, uint64_t size);

/*
 * Releases the live block of this client that holds `address`: the address
 * an allocation returned, or any address inside that block. Once: a block
 * released already, and an address in no live block of the heap's regions,
 * are ignored. When the lock cannot be taken nothing is done. Locked; a binary search over the heap's regions and at most
 * one merge per block size.
 */
KESP_API void kesp_free(kesp_client *client, void *address);

/*
 * Resizes a block of this client as buddy_realloc does in its heap: null
 * allocates, size 0 releases and returns null, the address stays when the
 * block shrinks or can grow in place within its region, else a new block
 * (the heap may grow for it) receives the old bytes up to the smaller size
 * and the old block is released. Null when the lock cannot be taken or
 * nothing can serve the size; the old block is then untouched. Locked; costs
 * as buddy_realloc (and takes the context lock inside the client's when the
 * heap grows or a region goes back).
 */
KESP_API KESP_NODISCARD void *kesp_realloc(kesp_client *client, void *address, uint64_t size);

/* A zeroed block for `count` elements of `size` bytes, as buddy_calloc: null
 * on overflow, when the heap cannot serve it or the lock cannot be taken.
 * Locked; costs kesp_alloc plus the clearing. */
KESP_API KESP_NODISCARD KESP_MALLOC KESP_ALLOC_SIZE2(2, 3) void *kesp_calloc(kesp_client *client, uint64_t count,
                                                                             uint64_t size);

/* A block of at least `size` bytes at a multiple of `alignment`, a power of
 * two, as buddy_alloc_aligned; null for other alignments, when the heap
 * cannot serve it or the lock cannot be taken. Locked; costs kesp_alloc. */
KESP_API KESP_NODISCARD KESP_MALLOC KESP_ALLOC_SIZE(2) void *kesp_alloc_aligned(kesp_client *client, uint64_t size,
                                                                                uint64_t alignment);

/*
 * Size in bytes of the client's allocated block that holds `address` (any
 * address inside it), or 0: for an address in no block of this client, and
 * when the lock cannot be taken. Locked; a binary search over the heap's
 * regions and one map byte.
 */
KESP_API uint64_t kesp_get_size(kesp_client *client, const void *address);

/*
 * Returns `address` itself when it lies inside a block allocated by this
 * client (not moved to the block's start), else null; null as well when the
 * lock cannot be taken. Locked; costs as kesp_get_size.
 */
KESP_API void *kesp_test_address(kesp_client *client, const void *address);

/* The client's size limit: always 0, for none. Reads nothing; not locked. */
KESP_API uint64_t kesp_get_client_limit(kesp_client *client);

/*
 * Bytes managed as blocks in all regions of the client's heap; growth raises
 * it, and a region given back lowers it: by a release that empties a region
 * of a heap with BUDDY_EXPAND_RELEASE (a client with default options), or by
 * kesp_trim_client. A client of kesp_create_client keeps it until it is
 * trimmed or deleted. 0 when the lock cannot be taken. Locked;
 * visits every region of the heap once.
 */
KESP_API uint64_t kesp_get_client_working_size(kesp_client *client);

/*
 * Bytes of the client's blocks in use, each counted at its full block size
 * (working size less free bytes, both read under one holding of the lock). 0
 * when the lock cannot be taken. Locked; visits every free block of every
 * region of the heap once.
 */
KESP_API uint64_t kesp_get_client_usage(kesp_client *client);

/* Blocks held in a client cache: always 0, clients keep none. Reads nothing; not locked. */
KESP_API uint64_t kesp_populate_cached_blocks(kesp_client *client);

/* Empties the client's cache: clients keep none, so it does nothing. Not locked. */
KESP_API void kesp_purge_client_cache(kesp_client *client);

/*
 * Gives every growth region of the client that holds no block in use back to
 * the context now, whatever the client's options; returns the bytes the
 * context got back, each region's whole block of the context (0 when the lock
 * cannot be taken). The client's own block stays.
 * Locked, and takes the context lock inside the client's; visits every region
 * of the heap once.
 */
KESP_API uint64_t kesp_trim_client(kesp_client *client);

/*
 * Walks the client's heap as buddy_walk does (its regions in address order,
 * each followed by its blocks), holding the client: the visitor runs inside
 * that holding and must not call any function of this client. Returns what
 * buddy_walk returns, or -1, having visited nothing, when the lock cannot be
 * taken. Locked; costs as buddy_walk.
 */
KESP_API int kesp_walk_client(kesp_client *client, buddy_walk_fn visitor, void *ctx);

/* The working-size limit the client was created with, 0 for none. Not locked. */
KESP_API uint64_t kesp_get_client_byte_limit(kesp_client *client);

/*
 * Fills `out` with the client's heap policy, as kesp_create_client_with
 * takes it (for a client of kesp_create_client, its fixed policy), with
 * KESP_CLIENT_EXPANSION_GIVEN set: up to out->size bytes, never out->size
 * itself. Returns the bytes filled in, out->size included; 0 for an
 * out->size below 8 (nothing written). Not locked.
 */
KESP_API uint64_t kesp_get_client_options(kesp_client *client, kesp_client_options *out);

/*
 * Fills `out` with the figures of the client's heap, as buddy_get_stats
 * gives them (`regions` counts the client's own block and each growth
 * region), read under one holding of the client: live_bytes is what
 * kesp_get_client_usage and total_bytes what kesp_get_client_working_size
 * would answer at that moment. Returns the bytes filled in, as
 * buddy_get_stats; 0 for a null client or record or an out->size below 8
 * (taking no lock), and when the lock cannot be taken (nothing written).
 * Locked, holding the client as kesp_walk_client does; costs as
 * buddy_get_stats.
 */
KESP_API uint64_t kesp_get_client_stats(kesp_client *client, buddy_stats *out);

/* ======================================================================== */
/* Diagnostics                                                               */
/* ======================================================================== */

/*
 * Every function reports failure by its result alone (a null, a 0, or
 * nothing done), and that stays so. A program that wants to know why can set
 * a diagnostic hook: whenever a call refuses something or ignores it, the
 * hook receives the reason, the function's name and its arguments, and the
 * thread keeps the latest such report (kesp_get_last_diagnostic). A refusal
 * costs the copy of its record; a path that succeeds pays nothing but, in a
 * manager call that reaches a heap or the context's blocks, two stores of
 * the call's name for the reports made inside it.
 * A call refused inside another call of this library (a client's heap
 * build inside kesp_create_client_with, say) may report both.
 *
 * Corrupted bookkeeping met during a call, in a hardened build (the
 * default; built with KESP_HARDENED=OFF the library checks none of it): a
 * free-list link that fails its check (BUDDY_CHECK_LINKS; `function` is the
 * public call the program made, "buddy_alloc", "buddy_free",
 * "buddy_realloc" or a count, or the manager call whose heap or context it
 * met, "kesp_alloc", "kesp_free", ...; `object` the static buddy or region
 * whose list broke, args[0] the node that failed), a
 * handle whose operation-table pointer is none of the library's
 * (BUDDY_CHECK_HANDLE, the dispatched function and the handle), a client
 * heap whose kind or callbacks are not the manager's own
 * (KESP_CHECK_CLIENT_HEAP, the manager function and the client), a link of
 * the context's client list that is neither its head nor a client record
 * linking back (KESP_CHECK_CLIENT_LIST, the manager function, the client or
 * context, args[0] the node that failed). Nothing is written through what
 * failed; the operation returns its failure value, and the public call
 * around it may report its own refusal after it. The README's "What bad
 * input gets" says what is not detected.
 */
#define KESP_REASON_NONE         0u
#define KESP_REASON_BAD_ARGUMENT 1u /* an argument is out of its range; `argument` says which (1 = first) */
#define KESP_REASON_TOO_SMALL    2u /* the memory given cannot hold the bookkeeping (or one block) */
#define KESP_REASON_NO_BLOCK     3u /* no free block of the allocator (a static buddy, a context's for a
                                       new client) can serve the request, or the request exceeds every
                                       block size an extendable heap could grow by */
#define KESP_REASON_TABLE_FULL   4u /* an extendable heap's regions cannot serve the request and its region
                                       table has no free entry for a growth */
#define KESP_REASON_LIMIT        5u /* a client heap's regions cannot serve the request and its byte limit or
                                       region cap refused the growth of args[KESP_DIAG_GROWTH] bytes */
#define KESP_REASON_LOCK_FAILED  6u /* a wait on a semaphore of the platform failed */
#define KESP_REASON_NO_PLATFORM  7u /* a semaphore was needed and none could be created (no platform
                                       service in this process, or the service refused) */
#define KESP_REASON_NOT_LIVE     8u /* the address lies in no allocated block of this allocator or client:
                                       the release was ignored */
#define KESP_REASON_CORRUPTION   9u /* a check found a broken invariant, or an operation met corrupted
                                       bookkeeping and stopped; `check` holds the checker's code */
#define KESP_REASON_GROWTH_REFUSED 10u /* an extendable heap's regions cannot serve the request and the
                                       growth of args[KESP_DIAG_GROWTH] bytes was refused: by the
                                       context, for a client heap (whose largest free block was then
                                       args[KESP_DIAG_LARGEST_FREE]), or by cb_alloc */
#define KESP_REASON_OVERFLOW     11u /* the arguments' product (count times size) does not fit in 64 bits */

struct kesp_diagnostic {
    uint32_t reason;      /* KESP_REASON_* */
    uint32_t argument;    /* for KESP_REASON_BAD_ARGUMENT the argument's position, from 1; else 0 */
    const char *function; /* the public function that refused: "kesp_alloc", "buddy_init", ... */
    const void *object;   /* its first argument when that is a handle, context or client; else null */
    uint64_t args[5];     /* its other arguments in order (pointers as addresses); 0 past the last,
                             but for a refused growth (below) */
    int32_t check;        /* for KESP_REASON_CORRUPTION: the checker's result code; else 0 */
    uint32_t field;       /* for a refused options record: 1 + the byte offset of the refused
                             member in it (1 for `size`); else 0 */
};

/*
 * The record keeps its size (72 bytes) from version to version, so that a
 * program built against an older header can still take a copy of it. What a
 * refused growth (GROWTH_REFUSED, LIMIT) adds goes in the two last argument
 * slots, which no allocation call uses (they take at most three arguments
 * besides the handle or client): args[KESP_DIAG_GROWTH] holds the bytes of
 * the region the heap last asked for, and, for GROWTH_REFUSED by a context,
 * args[KESP_DIAG_LARGEST_FREE] its largest free block at the refusal; 0
 * otherwise.
 */
#define KESP_DIAG_GROWTH       3
#define KESP_DIAG_LARGEST_FREE 4

/*
 * The name of the options-record member that a report refused ("flags",
 * "granule", "size", ...; "unknown bytes" for a non-zero byte past the
 * record this library knows), or null when the report names no member.
 * Constant time.
 */
KESP_API const char *kesp_diagnostic_field_name(const struct kesp_diagnostic *diagnostic);

/*
 * The hook runs on the thread of the call, inside it (possibly holding the
 * call's locks): it must not call this library. Its result matters only in a
 * checked build, for KESP_REASON_CORRUPTION: 0 ends the process (abort), any
 * other value lets the call go on.
 */
typedef int (*kesp_diagnostic_fn)(void *ctx, const struct kesp_diagnostic *diagnostic);

/*
 * Sets the process-wide hook (null: none) and the `ctx` it receives. A call
 * running on another thread meanwhile may report to the old hook or the new
 * one. Constant time.
 */
KESP_API void kesp_set_diagnostic_hook(kesp_diagnostic_fn hook, void *ctx);

/*
 * Copies the calling thread's latest report into `out`, whether a hook was
 * set or not, as errno keeps the latest error: a call that succeeds leaves
 * it as it was. All zeros (KESP_REASON_NONE) before the thread's first
 * refusal. The function name points to a constant string. Constant time.
 */
KESP_API void kesp_get_last_diagnostic(struct kesp_diagnostic *out);

/* A short English text for a reason code; "unknown reason" for others. */
KESP_API const char *kesp_reason_string(uint32_t reason);

/*
 * Writes one line of English about the report into `buffer` (at most `size`
 * bytes, the terminating zero included, cut short if need be) and returns
 * the length of the whole line, as snprintf does: the function, the
 * reason's text, the argument and the field refused, and for a refused
 * growth what was asked and of whom, for instance "kesp_alloc: the heap's
 * regions cannot serve the request and its growth was refused (a growth of
 * 256 MiB asked of the context, whose largest free block is 128 MiB)".
 * Takes no lock and writes nothing else; linear in the line's length.
 */
KESP_API uint64_t kesp_describe_diagnostic(const struct kesp_diagnostic *diagnostic, char *buffer, uint64_t size);

/*
 * 1 when this process has the platform's semaphore service (all four
 * functions below), so that locking contexts can be created; 0 when it has
 * none of them or only some. Constant time.
 */
KESP_API int kesp_locking_available(void);

/* ======================================================================== */
/* Semaphore service                                                         */
/* ======================================================================== */

/*
 * Thin wrappers over the platform's counting semaphores (below), with no
 * state of their own: as thread-safe as the platform. A handle is an opaque
 * 64-bit value; 0 means none. In a process without the platform service
 * kesp_semget returns 0, kesp_semwait and kesp_semsig return -1 and
 * kesp_semdel does nothing. Each costs one platform call.
 */

/* Creates a semaphore holding `initial_count` units (passed on unchanged), at
 * most 134217726. Returns its handle, or 0 when the platform cannot create it. */
KESP_API uint64_t kesp_semget(int32_t initial_count);

/* Deletes the semaphore. Reports nothing. */
KESP_API void kesp_semdel(uint64_t sem);

/* Takes one unit: waits as long as it takes when `wait` is non-zero, gives up
 * at once when `wait` is 0 and no unit is free. 0 on success, -1 on failure. */
KESP_API int32_t kesp_semwait(uint64_t sem, int32_t wait);

/* Gives one unit back. 0 on success, -1 on failure. */
KESP_API int32_t kesp_semsig(uint64_t sem);

/* ======================================================================== */
/* Platform service                                                          */
/* ======================================================================== */

/*
 * Counting semaphores supplied by the host process, not by this library,
 * which refers to them weakly: it loads without them, and then creates no
 * semaphore. Link libkesp_host, or define all four, to get locking contexts.
 * kesp_semget calls the first with (0, initial count, 134217726, 0);
 * kesp_semdel the second with (handle, 0x80000000); kesp_semwait the third
 * with (handle, 1, ~0 for no limit or 0 for no wait); kesp_semsig the fourth
 * with (handle, 1). Creation returns a handle or ~0 (all 64 bits) on failure;
 * wait and signal return 0 on success and anything else, as a full 64-bit
 * value, on failure.
 */
uint64_t _SL_CreateSemaphore(uint64_t attributes, int32_t initial_count, int32_t maximum_count, uint64_t name);
uint64_t _SL_DeleteObject(uint64_t handle, uint32_t options);
uint64_t _SL_WaitSemaphore(uint64_t handle, int32_t count, uint64_t timeout);
uint64_t _SL_SignalSemaphore(uint64_t handle, int32_t count);

#ifdef __cplusplus
}
#endif

#endif /* KESP_H */
