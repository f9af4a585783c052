/*
 * kesp: memory allocators that live inside memory you already own.
 *
 * This header is the manual of the C interface: the index below, then family
 * by family each function's contract in a few lines: what it returns, what
 * it refuses (and what a refusal gives), what it costs and which locks it
 * takes. How the allocators work, the growth arithmetic, the layouts in
 * caller memory, worked examples and measured figures are in docs/guide.md;
 * a contract that leans on one of them names its section.
 *
 * What holds for every call:
 *  - An allocator is built inside an area that you hand over as an address
 *    and a byte count, keeps all of its bookkeeping at the start of that
 *    area, and never asks the operating system for memory.
 *  - Every block of S bytes starts at a multiple of S counted from address 0,
 *    and its size is found in constant time from any address inside it.
 *  - Failure is reported by the result alone: a null address, a size of 0, a
 *    null handle, or nothing done. There are no error codes and nothing is
 *    logged; a diagnostic hook can say why (see "Diagnostics").
 *  - Allocators do not lock: one allocator must not be used from two threads
 *    at once. A context locks only in one of its locking modes (see "Context
 *    flags"); what "Locked" means in a contract is said at the head of
 *    "Memory manager: contexts" and of "Memory manager: clients".
 *  - A contract says what the call does, then "Returns" (its result),
 *    "Refuses" (what it turns down and what that gets; "Ignores" for a call
 *    without a result) and "Costs" (its work, and the locks it takes);
 *    a one-line contract folds them into one sentence.
 *
 * Index, in the order of the header
 *
 *   Fixed sizes                      KESP_* bytes of the records in caller memory, and limits
 *   Allocator handles                buddy_allocator; BUDDY_MAP_* (the block-map byte)
 *
 *   Static buddy: creation
 *     buddy_init                     builds a static buddy in an area
 *     buddy_min_area_for_block       the least area that holds a block of a size at any address
 *
 *   Extendable buddy: creation       region callbacks; BUDDY_EXPAND_* flags
 *     buddy_init_extendable          builds a buddy that grows by regions from a callback
 *     buddy_get_supported_expansion_flags  the flags buddy_init_extendable keeps: 15
 *     buddy_init_extendable_with     the same from a record (buddy_extendable_options), strictly
 *     buddy_get_supported_option_flags     the flags buddy_init_extendable_with takes: 31
 *     buddy_trim                     gives every empty expansion region back now
 *     buddy_free_would_release       whether a release would give a region back
 *     buddy_extendable_overhead      bytes kept before the embedded region
 *     buddy_min_extendable_area_for_block  the least area whose embedded region holds a block
 *
 *   Operations on any allocator
 *     buddy_alloc                    a block of at least a size
 *     buddy_free                     releases a block, from any address inside it
 *     buddy_msize                    the size of the block that holds an address
 *     buddy_realloc                  resizes a block, in place where it can
 *     buddy_calloc                   a zeroed block for count * size bytes
 *     buddy_alloc_aligned            a block at a multiple of an alignment
 *     buddy_deinit                   hands every outside region back
 *
 *   Allocator statistics
 *     buddy_get_smallest_size        the smallest block size
 *     buddy_get_largest_size         the largest block size a request may ask for
 *     buddy_get_total_size           bytes managed as blocks
 *     buddy_get_largest_free         the largest free block
 *     buddy_get_total_free           bytes in free blocks
 *     buddy_get_free_counts          free blocks per size
 *     buddy_get_stats                all of the figures in one record (buddy_stats), from one pass
 *
 *   Allocator integrity check        enum buddy_check_result
 *     buddy_check                    verifies every invariant
 *
 *   Allocator heap walk              BUDDY_WALK_*; struct buddy_walk_entry
 *     buddy_walk                     visits every region and every block
 *
 *   Memory manager: contexts         kesp_context; KESP_FLAG_* (context flags, locking modes)
 *     kesp_get_supported_flags       the flags kesp_create_context keeps: 3
 *     kesp_get_supported_option_flags  the flags kesp_create_context_with takes: 31
 *     kesp_create_context            builds a context in an area
 *     kesp_create_context_with       the same from a record (kesp_context_options), strictly
 *     kesp_min_context_size          the least context area in which a fresh client gets a block
 *     kesp_delete_context            ends a context
 *     kesp_get_accepted_flags        the flags in effect
 *     kesp_get_total_size            bytes of the context's blocks
 *     kesp_get_free_size             free bytes of the context's blocks
 *     kesp_populate_free_size        free bytes of the context and inside its client heaps
 *     kesp_get_free_counts           free blocks of the context per size
 *     kesp_walk_context              visits every block of the context and inside its clients' (KESP_WALK_*)
 *     kesp_get_size_in_context       the size of any client's block, through the context
 *     kesp_hold_context              waits on every lock of the context (fork handlers)
 *     kesp_release_context           signals them again
 *
 *   Memory manager: integrity check  enum kesp_check_result
 *     kesp_check_context             verifies the context and all of its clients
 *     kesp_check_client              verifies one client
 *
 *   Memory manager: clients          kesp_client; kesp_client_options
 *     kesp_create_client             a client with the fixed growth policy
 *     kesp_create_client_with        a client with a policy of its own
 *     kesp_delete_client             gives every block of a client back to its context
 *     kesp_alloc                     a block of at least a size
 *     kesp_free                      releases a block, from any address inside it
 *     kesp_realloc                   resizes a block, in place where it can
 *     kesp_calloc                    a zeroed block for count * size bytes
 *     kesp_alloc_aligned             a block at a multiple of an alignment
 *     kesp_get_size                  the size of the client's block that holds an address
 *     kesp_test_address              whether an address lies in a block of the client
 *     kesp_get_client_limit          always 0
 *     kesp_get_client_working_size   bytes managed as blocks in the client's heap
 *     kesp_get_client_usage          bytes of the client's blocks in use
 *     kesp_populate_cached_blocks    always 0
 *     kesp_purge_client_cache        does nothing
 *     kesp_trim_client               gives every empty growth region back now
 *     kesp_walk_client               buddy_walk of the client's heap, holding the client
 *     kesp_get_client_byte_limit     the working-size limit the client was created with
 *     kesp_get_client_options        the client's heap policy as a record
 *     kesp_get_client_stats          buddy_get_stats of the client's heap, holding the client
 *
 *   Diagnostics                      KESP_REASON_*; struct kesp_diagnostic; KESP_DIAG_*
 *     kesp_diagnostic_field_name     the options member a report refused
 *     kesp_set_diagnostic_hook       the process-wide hook that hears every refusal
 *     kesp_get_last_diagnostic       the calling thread's latest report
 *     kesp_reason_string             a reason's text
 *     kesp_describe_diagnostic       a report as one line of English
 *
 *   Semaphore service
 *     kesp_locking_available         whether this process has the platform's semaphores
 *     kesp_semget                    creates a semaphore
 *     kesp_semdel                    deletes it
 *     kesp_semwait                   takes a unit
 *     kesp_semsig                    gives a unit back
 *
 *   Platform service                 _SL_CreateSemaphore, _SL_DeleteObject, _SL_WaitSemaphore,
 *                                    _SL_SignalSemaphore: supplied by the host process
 *
 * By concern, across the families:
 *   creation records  buddy_extendable_options, kesp_context_options, kesp_client_options
 *   resizing          buddy_realloc, kesp_realloc
 *   sizing an area    buddy_min_area_for_block, buddy_extendable_overhead,
 *                     buddy_min_extendable_area_for_block, kesp_min_context_size
 *   walks             buddy_walk, kesp_walk_context, kesp_walk_client
 *   checkers          buddy_check, kesp_check_context, kesp_check_client
 *   statistics        buddy_get_stats, kesp_get_client_stats, and the getters of each family
 *   refusals          kesp_set_diagnostic_hook, kesp_get_last_diagnostic, kesp_describe_diagnostic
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
 * and the limits its arguments are held to. The sizing functions
 * (buddy_min_area_for_block and the others) answer with them exactly. Where
 * each record lies in its area: docs/guide.md, "The layout in caller memory".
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
 * The slack of BUDDY_EXPAND_LARGE growth, added to six times the basis:
 * KESP_EXPAND_SLACK while the larger of the creation size and the request is
 * at most KESP_EXPAND_SLACK_LIMIT, half of that larger figure above. See
 * docs/guide.md, "The growth arithmetic".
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

/* The two fields of a block-map byte, one byte per smallest block; how the
 * map marks blocks: docs/guide.md, "The layout in caller memory". */
#define BUDDY_MAP_USED  0x80u /* set: the unit belongs to an allocated block */
#define BUDDY_MAP_ORDER 0x7Fu /* the block's order: log2 of its size in smallest blocks */

/* ======================================================================== */
/* Static buddy: creation                                                    */
/* ======================================================================== */

/*
 * Builds a static buddy in `size` bytes at `area` (any alignment), with
 * blocks of `smallest` bytes and up: a power of two, 1 to 8 becoming
 * KESP_MIN_BLOCK (16).
 * Returns the handle: `area` rounded up to a multiple of KESP_HANDLE_ALIGN
 *   (16). An area too small for any block still gives a working allocator
 *   that holds nothing.
 * Refuses, with null and nothing written: a null area, one that wraps past
 *   the end of the address space or has KESP_BUDDY_HEADER_BYTES (72) or
 *   less after alignment, a `smallest` that is not a power of two.
 * Costs one fill of the block map: about size / smallest bytes written.
 */
KESP_API KESP_NODISCARD buddy_allocator *buddy_init(void *area, uint64_t size, uint64_t smallest);

/*
 * The least `size` for which buddy_init(area, size, smallest) gives, at every
 * area address, a fresh allocator with a free block of at least `block_size`
 * bytes (0 counts as the smallest size), so that buddy_alloc(handle,
 * block_size) succeeds. One byte less fails at some address; every larger
 * size holds the block at every address as well.
 * Refuses, with 0: a `smallest` that is 0, not a power of two or above 2^62,
 *   a `block_size` above 2^62, an answer that would not fit in 64 bits.
 * Costs at most a few hundred integer divisions; reads no memory. What it
 * counts, and why twice the block is not always enough: docs/guide.md,
 * "Sizing an area".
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
 * Expansion flags of an extendable buddy: how it grows when no region can
 * serve a request. Without flags it asks cb_alloc for twice the basis, the
 * larger of the creation size and the request; each flag changes that as its
 * line says. The arithmetic, with a worked example: docs/guide.md, "The
 * growth arithmetic".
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
 * included) at `area` rounded up to a multiple of 16, then a static buddy
 * with blocks of `smallest` bytes and up (as for buddy_init) over the rest of
 * the area, the embedded region; every later region has the same smallest
 * size. Of `flags` only the four seed bits RELEASE, POW2, LARGE and
 * MONOTONIC (15, buddy_get_supported_expansion_flags) are kept; every other
 * bit, FALLBACK included, is dropped without a word, so garbage in the spare
 * bits changes nothing. FALLBACK and whatever comes later are asked for
 * through buddy_init_extendable_with, which refuses bits it does not know.
 * Returns the handle: `area` rounded up to a multiple of 16.
 * Refuses, with null and nothing written: a null area, one that wraps past
 *   the end of the address space or holds fewer than
 *   KESP_EXTENDABLE_HEADER_BYTES + KESP_REGION_ENTRY_BYTES * region_max
 *   (88 + 32 * region_max) bytes after alignment, a `region_max` of 0. With
 *   null and the header written: an area in which no static buddy can be
 *   built after the table (too few bytes, `smallest` not a power of two).
 * Costs one fill of the embedded region's block map: about (size - 88 - 32 *
 * region_max) / smallest bytes. Makes no callback.
 *
 * The callbacks receive `cb_ctx` unchanged and run synchronously, on the
 * caller's thread, inside the allocator operation that needs them; they must
 * not allocate from or release into this allocator. A null cb_alloc makes an
 * allocator that never grows; with a null cb_free, regions leave without a
 * call.
 *
 *   cb_alloc(cb_ctx, size) is called only by buddy_alloc (and the calls that
 *   allocate as it does), at most once per call (twice under
 *   BUDDY_EXPAND_FALLBACK), and only after every region has failed the
 *   request and while the region table has a free entry. `size` is the
 *   expansion size (see the expansion flags); a request whose expansion size
 *   would not fit in 64 bits is refused without a call. It returns the
 *   address, of any alignment, of at least `size` writable bytes that overlap
 *   neither this allocator's area nor any of its regions and stay valid until
 *   handed to cb_free; or null when there is no memory, and the allocation
 *   fails with nothing changed.
 *
 *   Under BUDDY_EXPAND_FALLBACK a null, or a region that cannot serve the
 *   request (it goes to cb_free at once), is followed by one more call, for
 *   buddy_min_area_for_block(request, smallest) bytes (rounded up to a power
 *   of two under BUDDY_EXPAND_POW2): the least region that serves the
 *   request wherever cb_alloc puts it. After a null there is no second call
 *   when that size is not below the first; never when it does not fit in 64
 *   bits. A region from the second call always serves the request, and its
 *   size becomes the last expansion size (which MONOTONIC growth starts
 *   from); a null from it fails the allocation with nothing changed. Why a
 *   region of the first size may not serve: docs/guide.md, "The growth
 *   arithmetic".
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
 */
KESP_API KESP_NODISCARD buddy_allocator *buddy_init_extendable(void *area, uint64_t size, uint64_t smallest,
                                                               uint64_t region_max, uint32_t flags,
                                                               void *cb_ctx, buddy_region_alloc_fn cb_alloc,
                                                               buddy_region_free_fn cb_free);

/* The expansion flags buddy_init_extendable keeps: 15, the four seed bits.
 * Constant. */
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
 * Returns what buddy_init_extendable returns for the same arguments; with
 *   only the four seed flag bits it leaves the same bytes.
 * Refuses, unlike it, what it does not know: a null `options`, a flag bit
 *   outside buddy_get_supported_option_flags(), a `reserved` that is not 0, a
 *   `size` below sizeof(buddy_extendable_options) or above 4096, unknown
 *   bytes past the known record that are not 0, `region_max` 0, `smallest` 0
 *   or not a power of two. Such a refusal returns null, writes nothing and
 *   reports KESP_REASON_BAD_ARGUMENT with `argument` 3 and `field` naming the
 *   member (see kesp_diagnostic_field_name). The area is refused as by
 *   buddy_init_extendable.
 * Costs as buddy_init_extendable.
 */
KESP_API KESP_NODISCARD buddy_allocator *buddy_init_extendable_with(void *area, uint64_t size,
                                                                    const buddy_extendable_options *options);

/* The expansion flags buddy_init_extendable_with accepts: 31 (the seed's
 * four and BUDDY_EXPAND_FALLBACK). Constant. */
KESP_API uint32_t buddy_get_supported_option_flags(void);

/*
 * Gives every expansion region that holds no block in use back through
 * cb_free now, whatever the flags, in ascending address order, each leaving
 * the table before its callback; the table stays sorted, and `current` (the
 * entry the next search starts at) keeps its index while that is still in
 * range, else becomes 0, as on a release that gives a region back. The
 * embedded region always stays.
 * Returns the bytes given back: the sum of the regions' sizes as cb_alloc was
 *   asked for them; 0 for a static buddy or an extendable one with nothing
 *   to give back, which changes nothing and makes no callback.
 * Costs one visit of every table entry plus, for each region given back, a
 * move of the entries after it and its callback.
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
 * KESP_HANDLE_ALIGN - 1 of alignment skip (88 + 32 * region_max + 15).
 * Refuses, with 0: a `region_max` of 0, a figure that would not fit in 64
 *   bits.
 * Constant time.
 */
KESP_API uint64_t buddy_extendable_overhead(uint64_t region_max);

/*
 * The least `size` for which buddy_init_extendable(area, size, smallest,
 * region_max, ...) gives, at every area address, an allocator whose embedded
 * region alone serves a request of `block_size` bytes, without a callback:
 * buddy_extendable_overhead(region_max) plus buddy_min_area_for_block(
 * block_size, smallest), less the 7 bytes of alignment skip that the embedded
 * static buddy never needs (why: docs/guide.md, "Sizing an area"). One byte
 * less fails at some address; every larger size serves as well.
 * Refuses, with 0: arguments for which either of those is 0, a sum that
 *   would not fit in 64 bits.
 * Costs as buddy_min_area_for_block; reads no memory.
 */
KESP_API uint64_t buddy_min_extendable_area_for_block(uint64_t block_size, uint64_t smallest,
                                                      uint64_t region_max);

/* ======================================================================== */
/* Operations on any allocator                                               */
/* ======================================================================== */

/*
 * Returns a block of at least `size` bytes (0 counts as the smallest size),
 * aligned to its own size, its contents not cleared. Smaller free blocks are
 * never combined to serve a request. An extendable buddy tries each region
 * once, starting at the table entry `current` (the one that served or was
 * added last); when none can serve and the table has room, it obtains one
 * region through cb_alloc (with BUDDY_EXPAND_FALLBACK, possibly on a second
 * ask for less), enters it in address order and serves the request from it.
 * Refuses, with null: a request that no free block is large enough for, or
 *   that exceeds the largest block size, when no growth serves it; without
 *   FALLBACK, a region just obtained that cannot serve it is kept, empty.
 * Costs, static buddy: at most one list search and one split per block size,
 * plus a fill of one map byte per smallest block of the result. Extendable
 * buddy: that in each region tried, so a miss tries every region; a growth
 * adds one cb_alloc call, one region's build (one map byte written per
 * smallest block of it) and a move of the table entries above the new one.
 * How `current` moves, and a miss measured in a heap of many regions:
 * docs/guide.md, "The growth arithmetic".
 */
KESP_API KESP_NODISCARD KESP_MALLOC KESP_ALLOC_SIZE(2) void *buddy_alloc(buddy_allocator *handle,
                                                                         uint64_t size);

/*
 * Releases the allocated block that holds `address` (normally the address
 * that buddy_alloc returned; any address inside the block releases it) and
 * merges it with its free buddies. Under BUDDY_EXPAND_RELEASE a region whose
 * last block this was leaves the table and goes to cb_free.
 * Ignores, changing nothing: an address in no allocated block (null, foreign
 *   memory, the bookkeeping, a free block, a block released already).
 * Costs, static buddy: at most one merge per block size, each constant time.
 * Extendable buddy: a binary search of the region table first.
 */
KESP_API void buddy_free(buddy_allocator *handle, void *address);

/*
 * Returns the size in bytes of the allocated block that holds `address`, from
 * any address inside it; 0 when the address is in no allocated block.
 * Costs constant time for a static buddy; an extendable buddy adds a binary
 * search of its region table.
 */
KESP_API uint64_t buddy_msize(buddy_allocator *handle, const void *address);

/*
 * Resizes the allocated block that holds `address` (normally the address
 * buddy_alloc returned; as for buddy_free, any address inside the block
 * names it) to hold `size` bytes. A null address allocates, as buddy_alloc,
 * even for a size of 0; otherwise a size of 0 releases, as buddy_free, and
 * returns null.
 * Returns the block's start, the same address when the block stays in place:
 *   shrinking always does, giving its upper halves back as free blocks (at
 *   the fronts of their lists, as their releases would); growing does when
 *   the block is aligned to its new size and the blocks above it up to that
 *   size are free buddies of the right orders, which it absorbs (in an
 *   extendable buddy, within the block's region, whose live count stays as
 *   it was). Else it allocates a new block as buddy_alloc does (an
 *   extendable buddy may grow for it, also for a size above the largest it
 *   has now), copies the old block's bytes up to the smaller of the old
 *   block's size and `size`, and releases the old block as buddy_free does
 *   (under BUDDY_EXPAND_RELEASE its region may go back). No malloc
 *   attribute: the result may be the argument.
 * Refuses, with null: a size that nothing can serve, and then the old block
 *   is untouched; an address in no allocated block, which changes nothing.
 * Costs one lookup, then at most one split or absorption per block size in
 * place, or an allocation, a copy and a release.
 */
KESP_API KESP_NODISCARD void *buddy_realloc(buddy_allocator *handle, void *address, uint64_t size);

/*
 * Allocates a block for `count` elements of `size` bytes, as buddy_alloc
 * does for count * size; those requested bytes are cleared to 0 (the rest of
 * the block is not).
 * Refuses, with null: a count * size that does not fit in 64 bits, and as
 *   buddy_alloc.
 * Costs buddy_alloc plus clearing the requested bytes.
 */
KESP_API KESP_NODISCARD KESP_MALLOC KESP_ALLOC_SIZE2(2, 3) void *buddy_calloc(buddy_allocator *handle,
                                                                              uint64_t count, uint64_t size);

/*
 * Allocates a block of at least `size` bytes whose address is a multiple of
 * `alignment`, which must be a nonzero power of two. Blocks are aligned to
 * their own size, so this is buddy_alloc of the larger of `size` and
 * `alignment`; an alignment above the largest block size gets null as such
 * a request does (an extendable buddy may grow for it).
 * Refuses, with null and nothing changed: any other alignment; and as
 *   buddy_alloc.
 * Costs what buddy_alloc costs.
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
 * Costs one cb_free call per region handed back.
 */
KESP_API void buddy_deinit(buddy_allocator *handle);

/* ======================================================================== */
/* Allocator statistics                                                      */
/* ======================================================================== */

/*
 * An extendable buddy answers each of these from all of its regions, one
 * static query per region: the smallest size that they share, the largest of
 * their largest sizes and largest free blocks, the sums of their sizes. All
 * read only; the first three cost constant time per region.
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
 * `capacity`. Extendable buddy: summed over its regions, which share the
 * smallest size; the number of block sizes is that of its largest region.
 * Returns the number of block sizes the allocator has (which may exceed
 *   `capacity`; the rest is not written).
 * Costs one visit of every free block.
 */
KESP_API uint64_t buddy_get_free_counts(buddy_allocator *handle, uint64_t *counts, uint64_t capacity);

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
 * field gets that field's first bytes). The figures come from one state and
 * agree with each other: live_bytes + free_bytes is total_bytes, and
 * free_blocks is the sum of free_per_order. Should the block map be damaged
 * (see buddy_check), a region's count ends where its blocks stop tiling, as
 * its walk does, and live_bytes + free_bytes falls short of total_bytes.
 * Returns the bytes filled in, out->size included.
 * Refuses, with 0 and nothing written: a null handle or record, an out->size
 *   below 8.
 * Costs one map byte read per block of every region, as buddy_walk without a
 * visitor, and for an extendable buddy one visit of each table entry; unlike
 * buddy_get_total_free and buddy_get_free_counts it reads nothing inside the
 * free blocks. Reads only.
 */
KESP_API uint64_t buddy_get_stats(const buddy_allocator *handle, buddy_stats *out);

/* ======================================================================== */
/* Allocator integrity check                                                 */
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
 * Verifies every invariant of the allocator.
 * Returns BUDDY_CHECK_OK (0), or the positive code of the first broken one.
 * Costs a walk over the whole block map and every free list: meant for tests
 * and debug builds, not for hot paths. Reads only, changes nothing.
 */
KESP_API int buddy_check(const buddy_allocator *handle);

/* ======================================================================== */
/* Allocator heap walk                                                       */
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
 * visitor unchanged; the entry is valid during the call only. The visitor
 * must not change the allocator: allocating or releasing from it during the
 * walk is undefined. Should the block map be damaged (see buddy_check), a
 * region's walk ends where its blocks stop tiling.
 * Returns 0 when every entry was visited, or the value that ended the walk.
 * Refuses, with -1 and nothing visited: a header whose operation-table
 *   pointer names neither kind.
 * Costs one map byte read per block plus the visitor's calls. Reads only.
 */
KESP_API int buddy_walk(const buddy_allocator *handle, buddy_walk_fn visitor, void *ctx);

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
 * regions, each eight times the one before while requests stay below it.
 * With KESP_FLAG_CONSERVATIVE the flags are POW2 alone, each growth region
 * twice the larger of the request and the creation size (so at least two
 * granules), for KESP_CONSERVATIVE_GROWTH_REGIONS (23) growth regions. The
 * sizes they come to: docs/guide.md, "The growth arithmetic".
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
 * Creation then writes none of the block map's bytes that must be 0, and the
 * bytes it leaves are those it would leave otherwise (what that saves:
 * docs/guide.md, "Threads that share blocks, and fork"). Over memory that is
 * not all zeros the context is corrupt.
 */
#define KESP_FLAG_ZEROED_AREA   16u

/*
 * kesp_create_context knows the two seed flags, LOCKING and CONSERVATIVE,
 * and drops every other bit without a word. The client modes and the
 * zeroed-area promise are asked for through kesp_create_context_with, which
 * refuses bits it does not know.
 */

/* The context flags kesp_create_context keeps: 3. Constant. */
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
 * CONSERVATIVE, CLIENT_LOCKS, OWNED_CLIENTS, ZEROED_AREA). Constant. */
KESP_API uint32_t kesp_get_supported_option_flags(void);

/*
 * Builds a context in `size` bytes at `area` (any alignment): its record at
 * the first multiple of KESP_CONTEXT_ALIGN (64) in the area, then a static
 * buddy with blocks of `granule` bytes over the rest. Client heaps hand out
 * blocks of `client_min_block` bytes and up (note the order: smallest client
 * block third, granule fourth). Only KESP_FLAG_LOCKING and
 * KESP_FLAG_CONSERVATIVE are kept; every other bit is dropped, and no
 * semaphore is made unless KESP_FLAG_LOCKING is asked.
 * Returns the context.
 * Refuses, with null and nothing written: a null area, an area + size that
 *   wraps past the end of the address space, a `granule` that is not a power
 *   of two of at least KESP_MIN_GRANULE (1024), a `client_min_block` that is
 *   not a power of two from KESP_MIN_BLOCK (16) to `granule`, a size below
 *   2 * granule + KESP_CONTEXT_RECORD_BYTES (80). Null as well when the
 *   static buddy cannot be built, or when a locking mode is asked for and no
 *   semaphore can be created (always so in a process without the platform's
 *   semaphore service).
 * Costs one static buddy build (one map byte per granule written) and, when
 * locking, one semaphore creation. Takes no lock.
 */
KESP_API KESP_NODISCARD kesp_context *kesp_create_context(void *area, uint64_t size, uint64_t client_min_block,
                                                          uint64_t granule, uint32_t flags);

/*
 * Builds a context as kesp_create_context does, from a record, with any of
 * the flags of kesp_get_supported_option_flags(): a client mode
 * (KESP_FLAG_CLIENT_LOCKS or KESP_FLAG_OWNED_CLIENTS, which imply
 * KESP_FLAG_LOCKING) and KESP_FLAG_ZEROED_AREA, under which creation writes
 * none of the block map's bytes but the few that start a free block.
 * Returns the context; with only the seed's two flags it leaves the bytes
 *   kesp_create_context leaves.
 * Refuses, unlike kesp_create_context, what it does not know: a null
 *   `options`, a flag bit outside that mask, a `reserved` that is not 0, a
 *   `size` below sizeof(kesp_context_options) or above 4096, unknown bytes
 *   past the known record that are not 0; and every `granule` and
 *   `client_min_block` that kesp_create_context refuses. A refusal of the
 *   record returns null, writes nothing and reports KESP_REASON_BAD_ARGUMENT
 *   with `argument` 3 and `field` naming the member (see
 *   kesp_diagnostic_field_name); a refusal of the area is reported as by
 *   kesp_create_context.
 * Costs as kesp_create_context.
 */
KESP_API KESP_NODISCARD kesp_context *kesp_create_context_with(void *area, uint64_t size,
                                                               const kesp_context_options *options);

/*
 * Sizing: a context area of kesp_min_context_size(size, client_min_block,
 * granule) bytes, at any address, gives a context in which a fresh client
 * created with default options (kesp_create_client_with(context, NULL)) can
 * allocate one block of `size` bytes. It answers for the worst address and
 * the worst placement of blocks; at a favourable address, or when the
 * client's first, doubled region happens to serve, less does.
 * Refuses, with 0: arguments kesp_create_context refuses, an answer that
 *   would not fit in 64 bits.
 * Costs as a few calls of buddy_min_area_for_block; reads no memory. What it
 * counts, with a worked example: docs/guide.md, "Sizing an area".
 */
KESP_API uint64_t kesp_min_context_size(uint64_t size, uint64_t client_min_block, uint64_t granule);

/*
 * Ends the context: deletes its semaphore (when locking) and zeroes its
 * record (KESP_CONTEXT_RECORD_BYTES); with KESP_FLAG_CLIENT_LOCKS the
 * semaphore of every live client is deleted first. Clients are not torn
 * down: the context, its clients and every block they handed out become
 * invalid, and the area is the caller's again.
 * Takes no lock: nothing else may run on the context or its clients during
 * or after the call. Costs constant time, plus one semaphore deletion per
 * live client with client locks.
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
 * clients took; 0 when the lock cannot be taken.
 * Locked; visits every free block of the static buddy once.
 */
KESP_API uint64_t kesp_get_free_size(kesp_context *context);

/*
 * Free bytes of the context's static buddy plus the free bytes inside every
 * region of every client heap (records, heap headers and region tables count
 * as neither), read under one holding of the lock. With client locks or
 * owned clients, the free bytes of the static buddy alone: client heaps are
 * their holders' to read (see "Locking modes"). 0 when the lock cannot be
 * taken.
 * Locked; visits every free block of the static buddy and of every client
 * region once.
 */
KESP_API uint64_t kesp_populate_free_size(kesp_context *context);

/*
 * Free blocks of the context's static buddy per size, as buddy_get_free_counts
 * gives them: counts[k] receives the number of free blocks of granule << k
 * bytes, for k below `capacity`.
 * Returns the number of block sizes; 0, with nothing written, when the lock
 *   cannot be taken.
 * Locked; visits every free block of the static buddy once.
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
 * call only. In the two client modes the pieces inside clients' blocks are
 * left out (see "Locking modes").
 * Returns 0 when every entry was visited, or the visitor's value when it
 *   ended the walk.
 * Refuses, with -1 and nothing visited: a lock that cannot be taken; in a
 *   hardened build, a client list whose links are broken, which is reported
 *   as KESP_REASON_CORRUPTION.
 * Locked. Costs one visit of every block of the static buddy, for each
 * client block a walk of the heap blocks inside it, and one pass over the
 * clients and their region tables per 256 of the N client records and region
 * starts (one record and one embedded region per client, plus one per growth
 * region): O(N * ceil(N / 256)), on 6 KiB of stack. Why: docs/guide.md,
 * "Looking at a heap". Reads only.
 */
KESP_API int kesp_walk_context(kesp_context *context, kesp_walk_fn visitor, void *ctx);

/*
 * Size in bytes of the allocated client block that holds `address` (any
 * address inside it), whichever client of the context allocated it; 0 for an
 * address in no such block, and when the lock cannot be taken. In the two
 * client modes it may run while the owner uses its client, and is right for
 * a block that stays allocated during the call (the owner's other blocks may
 * come and go meanwhile): the size lookup for a thread that holds a block of
 * another thread's client.
 * Takes the context lock, not the owner's. Costs one map byte of the context
 * and one region lookup.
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
 * client is created or deleted during the call.
 * Returns 0, or -1 when a wait fails, having given back what it took.
 * Costs one wait per lock.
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
 * Verifies the context and all of its clients, one step at a time, each
 * over every client (in list order) before the next, in the order of enum
 * kesp_check_result: the context's record first, before the lock, since the
 * lock's handle is in it (also KESP_CHECK_RECORD for a null context); then,
 * holding the context lock, buddy_check of the static buddy, the client
 * list both ways (bounded by the number of granules, so that a damaged list
 * ends the check instead of looping), each client's record, each heap, that
 * every allocated block of the context is claimed by exactly one live
 * client, and each heap's figures against its working size, limit and cap.
 * In the two client modes nothing inside a heap is read (see "Locking
 * modes"): of each heap only its region table, and neither buddy_check of
 * the heap nor its figures; kesp_check_client checks the rest, holding the
 * client. What each step tests: docs/guide.md, "What the checkers verify".
 * Returns KESP_CHECK_OK (0) or the code of the first broken invariant;
 *   KESP_CHECK_LOCK when the wait fails. "Exactly one" is decided by a count
 *   and a 64-bit fingerprint, so a wrong set of claims passes only by a
 *   2^-64 accident.
 * Locked, as kesp_walk_context. Costs buddy_check of the static buddy (a walk
 * of its map and free lists, one byte per granule), five walks of the
 * client list, one block lookup per client block and growth region, one
 * more walk of the static buddy's map and, except in the client modes,
 * buddy_check of every heap (a walk of all its maps: one byte per smallest
 * client block). Reads only; takes no memory beyond a few counters on the
 * stack. Meant for tests and debug builds.
 */
KESP_API int kesp_check_context(kesp_context *context);

/*
 * Verifies one client, in this order: without a lock, what is fixed from
 * creation (the client's record, its context's record as kesp_check_context
 * checks it, the client a granule boundary inside the context's blocks);
 * then holding the client, as kesp_walk_client does, no call marked in
 * progress and the heap, buddy_check included in every mode; then, in the
 * two client modes, holding the context lock as well (taken inside the
 * client's, as growth takes it), buddy_check of the static buddy, the
 * client's block and growth regions allocated blocks of the context and the
 * client on its context's list (a client whose block is free, or that is on
 * no list, was deleted: its handle is stale), and its figures. It does not
 * look for other clients claiming this client's blocks: kesp_check_context
 * does. Details: docs/guide.md, "What the checkers verify".
 * Returns KESP_CHECK_OK (0) or the code of the first broken invariant;
 *   KESP_CHECK_LOCK when a wait fails.
 * Locked as kesp_walk_client, and takes the context lock inside the
 * client's. Costs buddy_check of the heap and of the static buddy, one block
 * lookup per region of the heap and a walk of the client list. Reads only,
 * as kesp_check_context.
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
 * is accepted when its unknown bytes are 0. What the defaults come to:
 * docs/guide.md, "Clients with options".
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
 * Creates a client of the context, with the fixed growth policy of its
 * context's flags (see "Context flags"). A granule too small for the heap's
 * bookkeeping and one smallest client block leaves the heap's first memory
 * empty: the client works, and its first allocation grows the heap.
 * Returns the client.
 * Refuses, with null: a context with no free block of one granule, a block
 *   in which no heap can be built (the block goes back), a lock that cannot
 *   be taken.
 * Locked; costs one block of the context and one heap build (one map byte
 * per smallest client block in the granule).
 */
KESP_API KESP_NODISCARD kesp_client *kesp_create_client(kesp_context *context);

/*
 * Creates a client whose heap follows `options` (null: every default) instead
 * of the fixed policy of kesp_create_client. Its record takes
 * KESP_CLIENT_LONG_RECORD_BYTES (80) of its block rather than
 * KESP_CLIENT_RECORD_BYTES (32). Growth regions larger than `region_cap`, and
 * growth whose region would take the working size past `limit` (the region's
 * bytes counted whole), are refused before the context is asked; with
 * BUDDY_EXPAND_FALLBACK the heap then asks once more for the least that
 * serves the request. Flag bits other than the five BUDDY_EXPAND_* bits are
 * dropped.
 * Returns the client.
 * Refuses, with null: as kesp_create_client does; a record with a `size`
 *   below 8 or above 4096, unknown bytes that are not 0 or a `reserved` that
 *   is not 0 (the report's `field` names the member); a table that does not
 *   fit the granule.
 * Locked as kesp_create_client; costs as it.
 */
KESP_API KESP_NODISCARD kesp_client *kesp_create_client_with(kesp_context *context,
                                                             const kesp_client_options *options);

/*
 * Deletes the client: takes it off its context's list and gives every block
 * it took back to the context (its growth regions, lowest address first, then
 * its own block), so the context's free size rises by all of them. Blocks the
 * client handed out become invalid. A client with the long record (one of
 * the client modes, or created with options) is marked deleted in its old
 * record, so a second deletion of its handle is ignored (KESP_REASON_NOT_LIVE)
 * while the block still holds that mark.
 * Ignores, doing nothing: a lock that cannot be taken (the client stays
 *   usable).
 * Locked; costs one release per block given back.
 */
KESP_API void kesp_delete_client(kesp_client *client);

/*
 * Returns a block of at least `size` bytes (0 counts as the smallest client
 * block) from the client's heap, aligned to its own size, contents not
 * cleared. When no region of the heap can serve the request, the heap grows
 * by one block of the context (at most once per call); a region that then
 * proves too small for the request stays with the client, empty.
 * Refuses, with null: a request the heap cannot serve, a lock that cannot be
 *   taken.
 * Locked; tries each region of the heap at most once, plus at most one growth
 * (one heap region built: one map byte per smallest client block written).
 */
KESP_API KESP_NODISCARD KESP_MALLOC KESP_ALLOC_SIZE(2) void *kesp_alloc(kesp_client *client, uint64_t size);

/*
 * Releases the live block of this client that holds `address`: the address
 * an allocation returned, or any address inside that block.
 * Ignores, doing nothing: a block released already, an address in no live
 *   block of the heap's regions, a lock that cannot be taken.
 * Locked; a binary search over the heap's regions and at most one merge per
 * block size.
 */
KESP_API void kesp_free(kesp_client *client, void *address);

/*
 * Resizes a block of this client as buddy_realloc does in its heap: null
 * allocates, size 0 releases and returns null, the address stays when the
 * block shrinks or can grow in place within its region, else a new block
 * (the heap may grow for it) receives the old bytes up to the smaller size
 * and the old block is released.
 * Refuses, with null and the old block untouched: a lock that cannot be
 *   taken, a size nothing can serve.
 * Locked; costs as buddy_realloc (and takes the context lock inside the
 * client's when the heap grows or a region goes back).
 */
KESP_API KESP_NODISCARD void *kesp_realloc(kesp_client *client, void *address, uint64_t size);

/* A zeroed block for `count` elements of `size` bytes, as buddy_calloc.
 * Refuses, with null: a product that overflows, a request the heap cannot
 * serve, a lock that cannot be taken. Locked; costs kesp_alloc plus the
 * clearing. */
KESP_API KESP_NODISCARD KESP_MALLOC KESP_ALLOC_SIZE2(2, 3) void *kesp_calloc(kesp_client *client, uint64_t count,
                                                                             uint64_t size);

/* A block of at least `size` bytes at a multiple of `alignment`, a power of
 * two, as buddy_alloc_aligned. Refuses, with null: other alignments, a
 * request the heap cannot serve, a lock that cannot be taken. Locked; costs
 * kesp_alloc. */
KESP_API KESP_NODISCARD KESP_MALLOC KESP_ALLOC_SIZE(2) void *kesp_alloc_aligned(kesp_client *client, uint64_t size,
                                                                                uint64_t alignment);

/*
 * Size in bytes of the client's allocated block that holds `address` (any
 * address inside it); 0 for an address in no block of this client, and when
 * the lock cannot be taken.
 * Locked; a binary search over the heap's regions and one map byte.
 */
KESP_API uint64_t kesp_get_size(kesp_client *client, const void *address);

/*
 * Returns `address` itself when it lies inside a block allocated by this
 * client (not moved to the block's start), else null; null as well when the
 * lock cannot be taken.
 * Locked; costs as kesp_get_size.
 */
KESP_API void *kesp_test_address(kesp_client *client, const void *address);

/* The client's size limit: always 0, for none. Reads nothing; not locked. */
KESP_API uint64_t kesp_get_client_limit(kesp_client *client);

/*
 * Bytes managed as blocks in all regions of the client's heap; growth raises
 * it, and a region given back lowers it: by a release that empties a region
 * of a heap with BUDDY_EXPAND_RELEASE (a client with default options), or by
 * kesp_trim_client. A client of kesp_create_client keeps it until it is
 * trimmed or deleted. 0 when the lock cannot be taken.
 * Locked; visits every region of the heap once.
 */
KESP_API uint64_t kesp_get_client_working_size(kesp_client *client);

/*
 * Bytes of the client's blocks in use, each counted at its full block size
 * (working size less free bytes, both read under one holding of the lock); 0
 * when the lock cannot be taken.
 * Locked; visits every free block of every region of the heap once.
 */
KESP_API uint64_t kesp_get_client_usage(kesp_client *client);

/* Blocks held in a client cache: always 0, clients keep none. Reads nothing; not locked. */
KESP_API uint64_t kesp_populate_cached_blocks(kesp_client *client);

/* Empties the client's cache: clients keep none, so it does nothing. Not locked. */
KESP_API void kesp_purge_client_cache(kesp_client *client);

/*
 * Gives every growth region of the client that holds no block in use back to
 * the context now, whatever the client's options. The client's own block
 * stays.
 * Returns the bytes the context got back, each region's whole block of the
 *   context; 0 when the lock cannot be taken.
 * Locked, and takes the context lock inside the client's; visits every region
 * of the heap once.
 */
KESP_API uint64_t kesp_trim_client(kesp_client *client);

/*
 * Walks the client's heap as buddy_walk does (its regions in address order,
 * each followed by its blocks), holding the client: the visitor runs inside
 * that holding and must not call any function of this client.
 * Returns what buddy_walk returns; -1, having visited nothing, when the lock
 *   cannot be taken.
 * Locked; costs as buddy_walk.
 */
KESP_API int kesp_walk_client(kesp_client *client, buddy_walk_fn visitor, void *ctx);

/* The working-size limit the client was created with, 0 for none. Not locked. */
KESP_API uint64_t kesp_get_client_byte_limit(kesp_client *client);

/*
 * Fills `out` with the client's heap policy, as kesp_create_client_with
 * takes it (for a client of kesp_create_client, its fixed policy), with
 * KESP_CLIENT_EXPANSION_GIVEN set: up to out->size bytes, never out->size
 * itself.
 * Returns the bytes filled in, out->size included; 0 for an out->size below
 *   8 (nothing written).
 * Not locked.
 */
KESP_API uint64_t kesp_get_client_options(kesp_client *client, kesp_client_options *out);

/*
 * Fills `out` with the figures of the client's heap, as buddy_get_stats
 * gives them (`regions` counts the client's own block and each growth
 * region), read under one holding of the client: live_bytes is what
 * kesp_get_client_usage and total_bytes what kesp_get_client_working_size
 * would answer at that moment.
 * Returns the bytes filled in, as buddy_get_stats; 0 for a null client or
 *   record or an out->size below 8 (taking no lock), and when the lock cannot
 *   be taken (nothing written).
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
 * thread keeps the latest such report (kesp_get_last_diagnostic). A call
 * refused inside another call of this library (a client's heap build inside
 * kesp_create_client_with, say) may report both. A refusal costs the copy of
 * its record; a path that succeeds pays nothing but, in a manager call that
 * reaches a heap or the context's blocks, two stores of the call's name for
 * the reports made inside it.
 *
 * Corrupted bookkeeping met during a call, in a hardened build (the default;
 * built with KESP_HARDENED=OFF the library checks none of it), is reported
 * as KESP_REASON_CORRUPTION, `check` holding the code of what failed:
 * BUDDY_CHECK_LINKS (a free-list link), BUDDY_CHECK_HANDLE (a handle whose
 * operation-table pointer is none of the library's), KESP_CHECK_CLIENT_HEAP
 * (a client heap whose kind or callbacks are not the manager's own) or
 * KESP_CHECK_CLIENT_LIST (a link of the client list that is neither its head
 * nor a client record linking back); `function` is the public call the
 * program made. Nothing is written through what failed; the operation
 * returns its failure value, and the public call around it may report its
 * own refusal after it. What `object` and args[0] hold for each:
 * docs/guide.md, "Corrupted bookkeeping met during a call"; what is not
 * detected: docs/hardening.md, "Corrupted bookkeeping".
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

/* A short English text for a reason code; "unknown reason" for others.
 * Constant time. */
KESP_API const char *kesp_reason_string(uint32_t reason);

/*
 * Writes one line of English about the report into `buffer` (at most `size`
 * bytes, the terminating zero included, cut short if need be): the function,
 * the reason's text, the argument and the field refused, and for a refused
 * growth what was asked and of whom. Lines it writes: docs/guide.md, "What
 * bad input gets".
 * Returns the length of the whole line, as snprintf does.
 * Takes no lock and writes nothing else; linear in the line's length.
 */
KESP_API uint64_t kesp_describe_diagnostic(const struct kesp_diagnostic *diagnostic, char *buffer, uint64_t size);

/* ======================================================================== */
/* Semaphore service                                                         */
/* ======================================================================== */

/*
 * 1 when this process has the platform's semaphore service (all four
 * functions under "Platform service"), so that locking contexts can be
 * created; 0 when it has none of them or only some. Constant time.
 */
KESP_API int kesp_locking_available(void);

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
 * semaphore. Link libkesp_host, or define all four, to get locking contexts
 * (how to keep the layer linked: docs/guide.md, "Locking, and linking the
 * host layer"). kesp_semget calls the first with (0, initial count,
 * 134217726, 0); kesp_semdel the second with (handle, 0x80000000);
 * kesp_semwait the third with (handle, 1, ~0 for no limit or 0 for no wait);
 * kesp_semsig the fourth with (handle, 1). Creation returns a handle or ~0
 * (all 64 bits) on failure; wait and signal return 0 on success and anything
 * else, as a full 64-bit value, on failure.
 */
uint64_t _SL_CreateSemaphore(uint64_t attributes, int32_t initial_count, int32_t maximum_count, uint64_t name);
uint64_t _SL_DeleteObject(uint64_t handle, uint32_t options);
uint64_t _SL_WaitSemaphore(uint64_t handle, int32_t count, uint64_t timeout);
uint64_t _SL_SignalSemaphore(uint64_t handle, int32_t count);

#ifdef __cplusplus
}
#endif

#endif /* KESP_H */
