// An allocator's figures in one pass over its block maps. Each block's first
// unit carries its order and whether it is in use, so stepping from block to
// block counts both kinds together and never reads a block's own bytes:
// the list-based figures follow a link inside every free block, which costs
// a page touch per free block of a large heap.

#include <cstddef>
#include <cstring>
#include <iterator>

#include "buddy_impl.h"
#include "tiling.h"
#include "checked.h"

// The record is part of the C interface, and older callers know a prefix
// of it: fields only ever go on at the end.
static_assert(sizeof(buddy_stats) == 592);
static_assert(offsetof(buddy_stats, size) == 0 && offsetof(buddy_stats, live_blocks) == 8 &&
              offsetof(buddy_stats, live_bytes) == 16 && offsetof(buddy_stats, free_blocks) == 24 &&
              offsetof(buddy_stats, free_bytes) == 32 && offsetof(buddy_stats, largest_free) == 40 &&
              offsetof(buddy_stats, total_bytes) == 48 && offsetof(buddy_stats, regions) == 56 &&
              offsetof(buddy_stats, smallest) == 64 && offsetof(buddy_stats, orders) == 72 &&
              offsetof(buddy_stats, free_per_order) == 80);

// Adds one static buddy's blocks to `s`, stepping as buddy_walk does, so a
// map whose tiling breaks ends the count where the walk would end. No real
// header has 64 orders (the smallest block is 16 bytes), but a damaged one
// must not send the count past the record.
static void add_region(const sbuddy *b, buddy_stats *s)
{
    constexpr uint64_t order_room = std::size(buddy_stats{}.free_per_order);
    tiling_walker walk(b);
    for (tiling_block blk; walk.next(&blk) && blk.order < order_room;) {
        if (blk.used()) {
            ++s->live_blocks;
            s->live_bytes += blk.size;
        } else {
            ++s->free_blocks;
            s->free_bytes += blk.size;
            ++s->free_per_order[blk.order];
            if (blk.size > s->largest_free)
                s->largest_free = blk.size;
        }
    }
    // From the header, not from the walk: a walk cut short by a damaged map
    // then shows as live and free bytes that fall short of the total.
    s->total_bytes += b->total_size;
    if (b->order_count > s->orders)
        s->orders = b->order_count;
}

uint64_t buddy_get_stats(const buddy_allocator *handle, buddy_stats *out)
{
    KESP_CHECKED_ALLOCATOR_BEFORE(handle, "buddy_get_stats");
    if (handle == nullptr || out == nullptr || out->size < sizeof out->size)
        return 0;
    const buddy_kind kind = kind_of(handle);
    if (kind == buddy_kind::unknown)
        return buddy_report_unknown_kind(handle, "buddy_get_stats"), 0;
    buddy_stats s{};
    if (kind == buddy_kind::static_buddy) {
        const sbuddy *b = as_sbuddy(handle);
        s.regions = 1;
        s.smallest = b->smallest_size;
        add_region(b, &s);
    } else {
        // Every region shares the smallest size, so an order means one block
        // size throughout and the per-order counts add up.
        const ebuddy *e = as_ebuddy(handle);
        s.regions = e->region_count;
        s.smallest = as_sbuddy(e->regions()[0].static_buddy)->smallest_size;
        for (uint64_t i = 0; i < e->region_count; ++i)
            add_region(as_sbuddy(e->regions()[i].static_buddy), &s);
    }
    // The caller's own idea of the record's size stays as it wrote it.
    const uint64_t n = out->size < sizeof s ? out->size : sizeof s;
    std::memcpy(reinterpret_cast<uint8_t *>(out) + sizeof s.size,
                reinterpret_cast<const uint8_t *>(&s) + sizeof s.size, n - sizeof s.size);
    return n;
}
