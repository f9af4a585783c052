// Read-only views of an allocator that are not part of the operation table:
// they depend on the kind, so they look at the handle's table themselves.

#include "buddy_impl.h"
#include "checked.h"
#include "free_lists.h"
#include "tiling.h"

// Adds the static buddy's free blocks per order to counts, so that several
// static buddies of one smallest size can be summed.
// A list that a forged link broke ends the count there: 0 for the call.
static uint64_t sbuddy_add_free_counts(sbuddy *b, uint64_t *counts, uint64_t capacity)
{
    const free_lists lists(b, "buddy_get_free_counts");
    for (uint64_t k = 0; k < b->order_count && k < capacity; ++k) {
        uint64_t n;
        if (!lists.count(k, &n))
            return 0;
        counts[k] += n;
    }
    return b->order_count;
}

uint64_t buddy_get_free_counts(buddy_allocator *handle, uint64_t *counts, uint64_t capacity)
{
    KESP_CHECKED_ALLOCATOR_BEFORE(handle, "buddy_get_free_counts");
    for (uint64_t k = 0; k < capacity; ++k)
        counts[k] = 0;
    const buddy_kind kind = kind_of(handle);
    if (kind == buddy_kind::unknown)
        return buddy_report_unknown_kind(handle, "buddy_get_free_counts"), 0;
    if (kind == buddy_kind::static_buddy)
        return sbuddy_add_free_counts(as_sbuddy(handle), counts, capacity);
    // Every region shares the smallest size, so order k means the same block
    // size in each; the allocator has as many sizes as its largest region.
    const ebuddy *e = as_ebuddy(handle);
    uint64_t orders = 0;
    for (uint64_t i = 0; i < e->region_count; ++i) {
        // A broken region's count is 0 (a sound one has its orders), and so
        // is the allocator's, as a broken static buddy's.
        sbuddy *b = as_sbuddy(e->regions()[i].static_buddy);
        const uint64_t n = sbuddy_add_free_counts(b, counts, capacity);
        if (n == 0 && b->order_count != 0) {
            for (uint64_t k = 0; k < capacity; ++k)
                counts[k] = 0;
            return 0;
        }
        orders = n > orders ? n : orders;
    }
    return orders;
}

// Reports the region, then its blocks from the lowest address up as the block
// map tiles them. A map whose tiling breaks (an order beyond the top, a block
// past the last unit) ends the region's walk there, so a damaged map is never
// read past its end. Returns 0 to go on with the next region, else the value
// ending the walk.
static int walk_region(const sbuddy *b, buddy_walk_entry entry, buddy_walk_fn visitor, void *ctx)
{
    int verdict = visitor(ctx, &entry);
    tiling_walker walk(b);
    for (tiling_block blk; verdict == 0 && walk.next(&blk);) {
        entry.type = blk.used() ? BUDDY_WALK_USED : BUDDY_WALK_FREE;
        entry.address = reinterpret_cast<void *>(blk.address);
        entry.size = blk.size;
        verdict = visitor(ctx, &entry);
    }
    return verdict == BUDDY_WALK_SKIP_REGION ? 0 : verdict;
}

static buddy_walk_entry region_entry(uint32_t index, uintptr_t start, uintptr_t end)
{
    buddy_walk_entry e{};
    e.type = BUDDY_WALK_REGION;
    e.region_index = index;
    e.address = reinterpret_cast<void *>(start);
    e.size = end - start;
    e.region_start = e.address;
    e.region_end = reinterpret_cast<void *>(end);
    return e;
}

int buddy_walk(const buddy_allocator *handle, buddy_walk_fn visitor, void *ctx)
{
    KESP_CHECKED_ALLOCATOR_BEFORE(handle, "buddy_walk");
    const buddy_kind kind = kind_of(handle);
    if (kind == buddy_kind::unknown)
        return buddy_report_unknown_kind(handle, "buddy_walk"), -1;
    if (kind == buddy_kind::static_buddy) {
        // A static buddy does not know where its caller's area ended: its
        // region ends with its block area, or with its map when it holds no
        // block (its base, rounded up past the map, may then lie beyond the
        // area).
        const sbuddy *b = as_sbuddy(handle);
        const uintptr_t end =
            b->unit_count != 0 ? b->base + b->total_size : reinterpret_cast<uintptr_t>(b->map);
        return walk_region(b, region_entry(0, reinterpret_cast<uintptr_t>(b), end), visitor, ctx);
    }
    // The table is sorted by start, so its order is address order.
    const ebuddy *e = as_ebuddy(handle);
    for (uint64_t i = 0; i < e->region_count; ++i) {
        const ebuddy_region &r = e->regions()[i];
        const int verdict = walk_region(as_sbuddy(r.static_buddy),
                                        region_entry(static_cast<uint32_t>(i), r.start, r.end), visitor, ctx);
        if (verdict != 0)
            return verdict;
    }
    return 0;
}
