// Records that the buddy allocators lay out in caller memory. Their sizes and
// offsets are fixed: the static_asserts keep them from drifting.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dlist.h"
#include "kesp.h"

// Nine operations in a fixed slot order; every allocator header starts with a
// pointer to the table of its kind, and that pointer is the kind.
struct buddy_ops {
    void *(*alloc)(buddy_allocator *handle, uint64_t size);
    void (*free)(buddy_allocator *handle, void *address);
    uint64_t (*msize)(buddy_allocator *handle, const void *address);
    void (*deinit)(buddy_allocator *handle);
    uint64_t (*get_smallest_size)(buddy_allocator *handle);
    uint64_t (*get_largest_size)(buddy_allocator *handle);
    uint64_t (*get_total_size)(buddy_allocator *handle);
    uint64_t (*get_largest_free)(buddy_allocator *handle);
    uint64_t (*get_total_free)(buddy_allocator *handle);
};
static_assert(sizeof(buddy_ops) == 9 * sizeof(void *));
static_assert(offsetof(buddy_ops, alloc) == 0 && offsetof(buddy_ops, free) == 8 &&
              offsetof(buddy_ops, msize) == 16 && offsetof(buddy_ops, deinit) == 24 &&
              offsetof(buddy_ops, get_smallest_size) == 32 &&
              offsetof(buddy_ops, get_largest_size) == 40 &&
              offsetof(buddy_ops, get_total_size) == 48 &&
              offsetof(buddy_ops, get_largest_free) == 56 &&
              offsetof(buddy_ops, get_total_free) == 64);

// The common first word of every allocator header.
struct buddy_allocator {
    const buddy_ops *ops;
};

// An allocator header of either kind sits at the first multiple of 16 at or
// after the start of the area or region it is built in; header_skip is the
// number of bytes skipped there, 0 to 15.
inline constexpr uint64_t header_alignment = 16;
inline constexpr uint64_t header_skip_max = header_alignment - 1;
constexpr uint64_t header_skip(uintptr_t area)
{
    return (header_alignment - (area & header_skip_max)) & header_skip_max;
}

// ---------------------------------------------------------------------------
// Static buddy header, at the start of its area (16-byte aligned):
//
//   +0    sbuddy            72 bytes, the fields below
//   +72   free_lists[k]     16 bytes per order, k = 0 .. order_count-1
//   map   block map         one byte per unit
//         gap               up to the next multiple of smallest_size
//   base  block area        unit_count * smallest_size bytes
// ---------------------------------------------------------------------------
struct sbuddy {
    buddy_allocator head;   // ops = &pfntab_sbuddy
    uintptr_t base;         // address of unit 0, a multiple of smallest_size
    uint64_t total_size;    // unit_count * smallest_size, bytes
    uint64_t largest_size;  // block size of the top order, bytes
    uint64_t smallest_size; // bytes per unit, a power of two >= 16
    uint64_t min_shift;     // log2(smallest_size)
    uint64_t order_count;   // orders 0 .. order_count-1, one list each
    uint64_t unit_count;    // units in the block area = bytes in the map
    uint8_t *map;           // header + 72 + 16 * order_count

    dlist_node *free_lists() { return reinterpret_cast<dlist_node *>(this + 1); }
    const dlist_node *free_lists() const { return reinterpret_cast<const dlist_node *>(this + 1); }
};
static_assert(sizeof(sbuddy) == 72);
static_assert(offsetof(sbuddy, head) == 0 && offsetof(sbuddy, base) == 8 &&
              offsetof(sbuddy, total_size) == 16 && offsetof(sbuddy, largest_size) == 24 &&
              offsetof(sbuddy, smallest_size) == 32 && offsetof(sbuddy, min_shift) == 40 &&
              offsetof(sbuddy, order_count) == 48 && offsetof(sbuddy, unit_count) == 56 &&
              offsetof(sbuddy, map) == 64);


// ---------------------------------------------------------------------------
// Extendable buddy header, at the start of its area (16-byte aligned):
//
//   +0          ebuddy            88 bytes, the fields below
//   +88         regions[i]        32 bytes per entry, i = 0 .. region_max-1
//   own_start   embedded region   a static buddy, up to the end of the area
//
// own_start = header + 88 + 32 * region_max, which is 8 modulo 16: the
// embedded static buddy aligns its own header within the region.
// ---------------------------------------------------------------------------
struct ebuddy_region {
    uintptr_t start;               // first byte: what cb_alloc returned, or own_start
    uintptr_t end;                 // one past the last byte: start + the size asked for
    buddy_allocator *static_buddy; // the sbuddy built in [start, end)
    uint64_t live;                 // blocks in use; one more for the embedded region
};
static_assert(sizeof(ebuddy_region) == 32);
static_assert(offsetof(ebuddy_region, start) == 0 && offsetof(ebuddy_region, end) == 8 &&
              offsetof(ebuddy_region, static_buddy) == 16 && offsetof(ebuddy_region, live) == 24);

// Every BUDDY_EXPAND_* bit: what an extendable header keeps of the flags it
// is created with, and all that its flags field may ever hold.
inline constexpr uint32_t buddy_expansion_flags =
    BUDDY_EXPAND_RELEASE | BUDDY_EXPAND_POW2 | BUDDY_EXPAND_LARGE | BUDDY_EXPAND_MONOTONIC | BUDDY_EXPAND_FALLBACK;
static_assert(buddy_expansion_flags == 31);
// The bits buddy_init_extendable keeps; the others come only through the
// options record, which refuses what it does not know.
inline constexpr uint32_t buddy_seed_expansion_flags =
    BUDDY_EXPAND_RELEASE | BUDDY_EXPAND_POW2 | BUDDY_EXPAND_LARGE | BUDDY_EXPAND_MONOTONIC;
static_assert(buddy_seed_expansion_flags == 15);

struct ebuddy {
    buddy_allocator head;         // ops = &pfntab_ebuddy
    uintptr_t own_start;          // first byte of the embedded region
    uint64_t region_count;        // entries in use, 1 .. region_max, sorted by start
    uint64_t region_max;          // capacity of the table, the embedded entry included
    uint64_t current;             // entry where the next allocation search begins
    uint64_t initial_size;        // the creator's size argument, bytes, before alignment
    uint64_t last_size;           // bytes of the latest expansion, initial_size before any
    uint32_t flags;               // BUDDY_EXPAND_* bits, nothing above bit 4
    void *cb_ctx;                 // first argument of both callbacks
    buddy_region_alloc_fn cb_alloc;
    buddy_region_free_fn cb_free;

    ebuddy_region *regions() { return reinterpret_cast<ebuddy_region *>(this + 1); }
    const ebuddy_region *regions() const { return reinterpret_cast<const ebuddy_region *>(this + 1); }
};
static_assert(sizeof(ebuddy) == 88);
static_assert(offsetof(ebuddy, head) == 0 && offsetof(ebuddy, own_start) == 8 &&
              offsetof(ebuddy, region_count) == 16 && offsetof(ebuddy, region_max) == 24 &&
              offsetof(ebuddy, current) == 32 && offsetof(ebuddy, initial_size) == 40 &&
              offsetof(ebuddy, last_size) == 48 && offsetof(ebuddy, flags) == 56 &&
              offsetof(ebuddy, cb_ctx) == 64 && offsetof(ebuddy, cb_alloc) == 72 &&
              offsetof(ebuddy, cb_free) == 80);

// The public header states these sizes to its users as constants; they are
// what the records above occupy, so a change of layout cannot leave them
// behind.
static_assert(KESP_BUDDY_HEADER_BYTES == sizeof(sbuddy) && KESP_BUDDY_ORDER_BYTES == sizeof(dlist_node) &&
              KESP_EXTENDABLE_HEADER_BYTES == sizeof(ebuddy) && KESP_REGION_ENTRY_BYTES == sizeof(ebuddy_region));
static_assert(KESP_HANDLE_ALIGN >= alignof(sbuddy) && KESP_HANDLE_ALIGN >= alignof(ebuddy) &&
              KESP_HANDLE_ALIGN == KESP_MIN_BLOCK && KESP_MIN_BLOCK == sizeof(dlist_node));
