// Internal interface of the buddy subsystem's files: the operation tables and
// the static operations that the extendable kind applies to its regions.
#pragma once

#include <bit>

#include "layout.h"
#include "refusal.h"

#define KESP_HIDDEN __attribute__((visibility("hidden")))

// The build's hardening policy, from the KESP_HARDENED option: 0 (off), 1
// (on, the default) or 2 (strict). Off leaves out every check of the
// bookkeeping that a caller's overflow can reach (free-list links, the
// fit of a looked-up block, operation tables, heap callbacks, client-list
// links); strict adds the poisoning of absorbed blocks (free_lists.h).
#ifndef KESP_HARDENING
#define KESP_HARDENING 1
#endif
static_assert(KESP_HARDENING >= 0 && KESP_HARDENING <= 2, "KESP_HARDENING is 0 (off), 1 (on) or 2 (strict)");
inline constexpr bool hardened = KESP_HARDENING >= 1;
inline constexpr bool hardened_strict = KESP_HARDENING >= 2;

extern const buddy_ops pfntab_sbuddy KESP_HIDDEN;
extern const buddy_ops pfntab_ebuddy KESP_HIDDEN;

// The kind of an allocator, the one test of it that every file makes: the
// operation table names one of the two kinds, and no valid handle points
// anywhere else, since the table type is not public. A header whose first
// word was overwritten is of no kind. is_kind asks about one kind in one
// compare (the compiler does not know the tables' addresses apart, so
// kind_of(h) == k would also compare with every table tried before k's).
enum class buddy_kind { static_buddy, extendable, unknown };

static inline bool is_kind(const buddy_allocator *handle, buddy_kind kind)
{
    return handle->ops == (kind == buddy_kind::static_buddy ? &pfntab_sbuddy : &pfntab_ebuddy);
}

static inline buddy_kind kind_of(const buddy_allocator *handle)
{
    if (is_kind(handle, buddy_kind::static_buddy))
        return buddy_kind::static_buddy;
    if (is_kind(handle, buddy_kind::extendable))
        return buddy_kind::extendable;
    return buddy_kind::unknown;
}

// Reports a handle whose operation table is neither (BUDDY_CHECK_HANDLE) on
// behalf of `function`, which then returns its failure value.
KESP_HIDDEN __attribute__((cold, noinline)) void buddy_report_unknown_kind(const buddy_allocator *handle,
                                                                          const char *function);

static inline sbuddy *as_sbuddy(buddy_allocator *h) { return reinterpret_cast<sbuddy *>(h); }
static inline const sbuddy *as_sbuddy(const buddy_allocator *h)
{
    return reinterpret_cast<const sbuddy *>(h);
}

// True when addr lies in the block area; one unsigned compare covers both
// ends, since an address below base wraps to a huge offset.
static inline bool sbuddy_in_blocks(const sbuddy *b, uintptr_t addr)
{
    return addr - b->base < b->total_size;
}

static inline uint64_t sbuddy_unit_of(const sbuddy *b, uintptr_t addr)
{
    return (addr - b->base) >> b->min_shift;
}

static inline uintptr_t sbuddy_addr_of(const sbuddy *b, uint64_t unit)
{
    return b->base + (unit << b->min_shift);
}

// The map byte of an address in the block area.
static inline uint8_t *sbuddy_mark_of(const sbuddy *b, uintptr_t addr)
{
    return b->map + ((addr - b->base) >> b->min_shift);
}

// Finds the allocated block that holds addr: its start and its order. A used
// mark at a unit counts only when the first unit of the block it implies
// (addr rounded down, as an absolute address, to that block's size) carries
// the same mark: releases clear a block's first-unit mark, so marks left
// behind in the other units of freed blocks never pass for a live block.
// From the block's own start that unit is addr's, whose byte was just read.
// The implied block starts at base or above: `into`, addr's distance from
// its start, is at most addr's own offset. Hardened, it must also end inside
// the area (only a forged map implies one that does not): what is left of
// the area from its start holds the whole block.
static inline bool sbuddy_find_allocated(const sbuddy *b, uintptr_t addr, uintptr_t *block, unsigned *order)
{
    const uintptr_t base = b->base;
    const uint64_t total = b->total_size;
    const uint64_t off = addr - base;
    if (off >= total)
        return false;
    const uint8_t *const map = b->map;
    const uint64_t shift = b->min_shift;
    const uint8_t mark = map[off >> shift];
    // One compare for both: a mark without the used bit wraps to a huge k.
    const uint64_t k = uint64_t{mark} - BUDDY_MAP_USED;
    if (k >= b->order_count)
        return false;
    const uint64_t bytes = b->smallest_size << k;
    const uint64_t into = addr & (bytes - 1);
    if (into > off || (hardened && total - (off - into) < bytes))
        return false;
    if (into != 0 && map[(off - into) >> shift] != mark)
        return false;
    *block = addr - into;
    *order = static_cast<unsigned>(k);
    return true;
}

// Units that fit beside their map bytes in r bytes. A fixed-point iteration
// whose result satisfies x * s + x <= r; it stops at the first x whose next
// step is x or x + 1, which is not always the largest such x (it can be one
// below r / (s + 1), and it does not grow with r at every step), and
// buddy_init and the sizing answers rely on exactly that value.
static inline uint64_t budget_units(uint64_t r, uint64_t s)
{
    uint64_t x = r / s;
    for (;;) {
        const uint64_t y = (r - x) / s;
        if (y == x || y == x + 1)
            return x;
        x = y;
    }
}

// The smallest block size that creation accepts: a power of two (below
// KESP_MIN_BLOCK it is raised to that).
static inline bool valid_smallest(uint64_t smallest)
{
    return smallest != 0 && std::has_single_bit(smallest);
}

// Static operations that the extendable kind applies to its regions directly.
// buddy_init without its report, told whether the block map's bytes already
// read as zero, in which case it does not write them: the allocator, or why
// not, with buddy_init's argument numbers (area 1, size 2, smallest 3).
KESP_HIDDEN outcome<buddy_allocator *> sbuddy_build(void *area, uint64_t size, uint64_t smallest,
                                                    bool map_reads_zero);
// The extendable kind's allocation and release without reports (release:
// false when the address was ignored), for the manager, which reports in
// its own terms.
KESP_HIDDEN void *ebuddy_alloc(buddy_allocator *handle, uint64_t size);
KESP_HIDDEN bool ebuddy_release(buddy_allocator *handle, void *address);
// The same in the steps between which the manager checks what its heaps
// may call back: an allocation from the regions the heap has (no callback),
// then one from a region it grows by (null when the table is full); a
// release that keeps an emptied region (*emptied: its entry, or
// region_count for none), then that region's give-back.
KESP_HIDDEN void *ebuddy_alloc_found(buddy_allocator *handle, uint64_t size);
KESP_HIDDEN void *ebuddy_alloc_grown(buddy_allocator *handle, uint64_t size);
KESP_HIDDEN bool ebuddy_release_keeping(buddy_allocator *handle, void *address, uint64_t *emptied);
KESP_HIDDEN void ebuddy_give_back(buddy_allocator *handle, uint64_t i);
// Allocation and release of either kind without reports.
KESP_HIDDEN void *buddy_alloc_quiet(buddy_allocator *handle, uint64_t size);
KESP_HIDDEN bool buddy_release_quiet(buddy_allocator *handle, void *address);
// buddy_realloc, buddy_calloc and buddy_alloc_aligned without reports: the
// block, and why when the call failed (or ignored its release).
KESP_HIDDEN outcome<void *> buddy_realloc_quiet(buddy_allocator *handle, void *address, uint64_t size);
KESP_HIDDEN outcome<void *> buddy_calloc_quiet(buddy_allocator *handle, uint64_t count, uint64_t size);
KESP_HIDDEN outcome<void *> buddy_alloc_aligned_quiet(buddy_allocator *handle, uint64_t size, uint64_t alignment);
KESP_HIDDEN void *sbuddy_alloc(buddy_allocator *handle, uint64_t size);
KESP_HIDDEN bool sbuddy_release(sbuddy *b, uintptr_t address);
KESP_HIDDEN uint64_t sbuddy_msize(buddy_allocator *handle, const void *address);
KESP_HIDDEN uint64_t sbuddy_get_largest_free(buddy_allocator *handle);
KESP_HIDDEN uint64_t sbuddy_get_total_free(buddy_allocator *handle);
KESP_HIDDEN int sbuddy_check(const sbuddy *b);

// Index of the region entry whose memory holds the address, or
// region_count: the lookup that the extendable release and msize use.
KESP_HIDDEN uint64_t ebuddy_region_index(const ebuddy *e, uintptr_t address);
// The size lookup for a reader that holds what guards the region table but
// not the heap: it searches the table alone and never reads `current`,
// which the heap's holder writes on every allocation.
KESP_HIDDEN uint64_t ebuddy_msize_from_table(const ebuddy *e, const void *address);
// Why an allocation that the heap's regions could not serve failed, right
// after it: a full table, a growth that cb_alloc refused, else no block (the
// request exceeds every size the heap could grow by, or the region given
// could not hold it).
[[gnu::pure]] KESP_HIDDEN uint32_t ebuddy_refusal(const ebuddy *e);

static inline ebuddy *as_ebuddy(buddy_allocator *h) { return reinterpret_cast<ebuddy *>(h); }
static inline const ebuddy *as_ebuddy(const buddy_allocator *h)
{
    return reinterpret_cast<const ebuddy *>(h);
}
