// What the two integrity checkers (buddy/check.cpp for allocators,
// kesp/check.cpp for contexts and clients) share: the fingerprint that stands
// in for a set of blocks, and the shape every extendable region table must
// have. Read-only, and no memory beyond the stack.
#pragma once

#include <cstdint>

#include "layout.h"

// A unit index mixed into 64 well-spread bits. Sets of blocks are compared as
// a count and a sum of these (order-independent): a sort or a bitmap would
// need memory a checker must not take, and two different sets agree on both
// figures only by a 2^-64 accident.
inline uint64_t unit_fingerprint(uint64_t unit)
{
    uint64_t z = unit + 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// The table's entries in use are sorted by start, disjoint and non-empty, and
// the embedded region (the one at own_start) is among them exactly once.
// `entry_sound(r, embedded)` adds what a caller knows of where an entry may
// lie. The caller has bounded region_count by region_max first.
template <class EntrySound>
bool region_table_sound(const ebuddy *e, EntrySound entry_sound)
{
    const ebuddy_region *table = e->regions();
    uint64_t embedded = 0;
    for (uint64_t i = 0; i < e->region_count; ++i) {
        const ebuddy_region &r = table[i];
        if (r.start >= r.end || (i != 0 && table[i - 1].end > r.start))
            return false;
        const bool is_embedded = r.start == e->own_start;
        embedded += is_embedded ? 1 : 0;
        if (!entry_sound(r, is_embedded))
            return false;
    }
    return embedded == 1;
}
