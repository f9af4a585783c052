// The tiling of a static buddy's block area, as its block map records it.
//
// The first unit of every block holds the block's order, with BUDDY_MAP_USED
// while it is allocated; the other units of a free block keep whatever they
// held. A walk therefore steps from block to block through first units only,
// and every reader of the tiling (the checker, buddy_walk, the memory-checker
// hooks) steps through tiling_walker, so the bounds are kept in one place: a
// first-unit byte whose order is not one of the allocator's, or whose block
// would run past the last unit, ends the walk as a break, and nothing past
// the map's end or past the block area's end is ever read or yielded.
//
// Only the map bytes are read, one per block, and nothing is written: the
// walk suits the read-only checker and holds no more than a few words.
#pragma once

#include <cstdint>

#include "layout.h"

// A block as its first unit tells it.
struct tiling_block {
    uintptr_t address; // first byte; aligned to size in a sound map, not checked here
    uint64_t unit;     // index of its first unit in the block area
    uint64_t size;     // bytes, smallest_size << order
    unsigned order;    // it spans 2^order units
    uint8_t mark;      // the first unit's map byte, BUDDY_MAP_USED included

    bool used() const { return (mark & BUDDY_MAP_USED) != 0; }
    uint64_t units() const { return uint64_t{1} << order; }
    // The unit just past the block: the next block's first unit, or unit_count.
    uint64_t end_unit() const { return unit + units(); }
};

class tiling_walker {
public:
    // From the start of the block area, or from `unit`, which must be a block
    // start for the steps to follow the tiling. The header's fields are read
    // once: they are fixed from buddy_init on, and map stores may alias them.
    explicit tiling_walker(const sbuddy *b, uint64_t unit = 0)
        : map_(b->map), base_(b->base), smallest_(b->smallest_size), unit_count_(b->unit_count),
          order_count_(b->order_count), min_shift_(b->min_shift), unit_(unit)
    {
    }

    // The block at the cursor in *out, the cursor moved past it. False at
    // the end of the block area, and at a break, where the cursor stays.
    bool next(tiling_block *out)
    {
        if (unit_ >= unit_count_)
            return false;
        const uint8_t mark = map_[unit_];
        const unsigned k = mark & BUDDY_MAP_ORDER;
        // A sound header has fewer than 64 orders; a damaged one may claim
        // more, and 2^k units must still be a number.
        if (k >= order_count_ || k >= 64 || (uint64_t{1} << k) > unit_count_ - unit_) {
            broken_ = true;
            return false;
        }
        *out = tiling_block{base_ + (unit_ << min_shift_), unit_, smallest_ << k, k, mark};
        unit_ += uint64_t{1} << k;
        return true;
    }

    // Whether the last false from next() was a break rather than the end.
    bool broken() const { return broken_; }

private:
    const uint8_t *map_;
    uintptr_t base_;
    uint64_t smallest_;
    uint64_t unit_count_;
    uint64_t order_count_;
    uint64_t min_shift_;
    uint64_t unit_;
    bool broken_ = false;
};
