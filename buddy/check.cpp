// Integrity checker. Reads only: it never writes the allocator or its area,
// and it takes no memory but a few counters on the stack, so a user can call
// it from anywhere in a debug build.

#include "buddy_impl.h"
#include "check_support.h"
#include "tiling.h"

// Free blocks per order, as a count and a fingerprint (check_support.h): a
// list and the block map agree on a set of blocks when both figures agree.
struct block_tally {
    uint64_t count[64];
    uint64_t print[64];
};

static void tally_add(block_tally *t, unsigned order, uint64_t unit)
{
    t->count[order] += 1;
    t->print[order] += unit_fingerprint(unit);
}

static int check_header(const sbuddy *b)
{
    const uint64_t s = b->smallest_size;
    if (s < KESP_MIN_BLOCK || !std::has_single_bit(s) || b->min_shift != static_cast<uint64_t>(std::countr_zero(s)))
        return BUDDY_CHECK_HEADER;
    if (b->order_count > 64 - b->min_shift)
        return BUDDY_CHECK_HEADER;
    if (b->order_count != 0 ? b->largest_size != s << (b->order_count - 1) : b->largest_size >= s)
        return BUDDY_CHECK_HEADER;
    const uintptr_t map = reinterpret_cast<uintptr_t>(b) + sizeof(sbuddy) + sizeof(dlist_node) * b->order_count;
    if (reinterpret_cast<uintptr_t>(b->map) != map)
        return BUDDY_CHECK_HEADER;
    if (b->unit_count > (UINT64_MAX >> b->min_shift) || b->total_size != b->unit_count << b->min_shift)
        return BUDDY_CHECK_HEADER;
    if (b->unit_count != 0 && b->base != ((map + b->unit_count + s - 1) & ~(s - 1)))
        return BUDDY_CHECK_HEADER;
    return BUDDY_CHECK_OK;
}

// Blocks tile the units, each aligned to its size, allocated ones fully marked.
static int check_tiling(const sbuddy *b)
{
    tiling_walker walk(b);
    for (tiling_block blk; walk.next(&blk);) {
        if (blk.address & (blk.size - 1))
            return BUDDY_CHECK_ALIGNMENT;
        if (blk.used())
            for (uint64_t w = blk.unit + 1; w < blk.end_unit(); ++w)
                if (b->map[w] != blk.mark)
                    return BUDDY_CHECK_MARKS;
    }
    return walk.broken() ? BUDDY_CHECK_TILING : BUDDY_CHECK_OK;
}

// Free blocks: none of their units may pass for allocated, none may have a
// free buddy. Counts them per order on the way. The tiling has passed, so
// the walk reaches the end.
static int check_free_blocks(const sbuddy *b, block_tally *free_blocks)
{
    tiling_walker walk(b);
    for (tiling_block blk; walk.next(&blk);) {
        if (blk.used())
            continue;
        uintptr_t block;
        unsigned order;
        for (uint64_t w = blk.unit; w < blk.end_unit(); ++w)
            if (sbuddy_find_allocated(b, sbuddy_addr_of(b, w), &block, &order))
                return BUDDY_CHECK_STALE;
        // A lower half's buddy is the next block of the tiling.
        const uint64_t next = blk.end_unit();
        const bool lower_half = !(blk.address & blk.size);
        if (lower_half && blk.order + 1 < b->order_count && next < b->unit_count && b->map[next] == blk.order)
            return BUDDY_CHECK_BUDDIES;
        tally_add(free_blocks, blk.order, blk.unit);
    }
    return BUDDY_CHECK_OK;
}

// Every list is a consistent cycle of free block starts of its own order.
static int check_lists(const sbuddy *b, block_tally *listed)
{
    const dlist_node *lists = b->free_lists();
    for (unsigned k = 0; k < b->order_count; ++k) {
        const dlist_node *head = &lists[k];
        const dlist_node *prev = head;
        uint64_t steps = 0;
        for (const dlist_node *n = head->next; n != head; prev = n, n = n->next) {
            const uintptr_t a = reinterpret_cast<uintptr_t>(n);
            // Validate before reading through the link.
            if (++steps > b->unit_count || !sbuddy_in_blocks(b, a) || (a & (b->smallest_size - 1)))
                return BUDDY_CHECK_LINKS;
            if (n->prev != prev)
                return BUDDY_CHECK_LINKS;
            const uint64_t u = sbuddy_unit_of(b, a);
            if (b->map[u] != k || (a & ((b->smallest_size << k) - 1)))
                return BUDDY_CHECK_LISTS;
            tally_add(listed, k, u);
        }
        if (head->prev != prev)
            return BUDDY_CHECK_LINKS;
    }
    return BUDDY_CHECK_OK;
}

int sbuddy_check(const sbuddy *b)
{
    int rc = check_header(b);
    if (rc == BUDDY_CHECK_OK)
        rc = check_tiling(b);
    block_tally free_blocks = {}, listed = {};
    if (rc == BUDDY_CHECK_OK)
        rc = check_free_blocks(b, &free_blocks);
    if (rc == BUDDY_CHECK_OK)
        rc = check_lists(b, &listed);
    if (rc != BUDDY_CHECK_OK)
        return rc;
    for (unsigned k = 0; k < b->order_count; ++k)
        if (free_blocks.count[k] != listed.count[k] || free_blocks.print[k] != listed.print[k])
            return BUDDY_CHECK_LISTS;
    return BUDDY_CHECK_OK;
}

// Extendable buddy. The table is checked before any entry is read through,
// and each region's static buddy is placed and bounded before its own check
// reads its lists and map, so a broken table cannot send the checker outside
// the allocator's memory.

// The header and table sit where the header's own fields say, and the table's
// entries are sorted, disjoint, clear of the header and hold the embedded
// region exactly once.
static int check_table(const ebuddy *e)
{
    const uintptr_t header = reinterpret_cast<uintptr_t>(e);
    uint64_t own_start;
    if (e->region_max == 0 || __builtin_mul_overflow(e->region_max, sizeof(ebuddy_region), &own_start) ||
        __builtin_add_overflow(own_start, header + sizeof(ebuddy), &own_start) || e->own_start != own_start)
        return BUDDY_CHECK_REGIONS;
    if (e->region_count == 0 || e->region_count > e->region_max || e->current >= e->region_count)
        return BUDDY_CHECK_REGIONS;
    if (e->flags & ~buddy_expansion_flags)
        return BUDDY_CHECK_REGIONS;
    // A region below the embedded one must end at or below the header.
    const bool sound = region_table_sound(e, [&](const ebuddy_region &r, bool embedded) {
        return embedded || r.start > e->own_start || r.end <= header;
    });
    return sound ? BUDDY_CHECK_OK : BUDDY_CHECK_REGIONS;
}

// A region's static buddy starts at the region's start rounded up to 16, as
// buddy_init places it, and its lists, map and blocks end inside the region.
static int check_region_placement(const ebuddy_region &r)
{
    const uintptr_t header = r.start + header_skip(r.start);
    if (header < r.start || reinterpret_cast<uintptr_t>(r.static_buddy) != header || r.end < header ||
        r.end - header < sizeof(sbuddy))
        return BUDDY_CHECK_REGIONS;
    const sbuddy *b = as_sbuddy(r.static_buddy);
    if (!is_kind(&b->head, buddy_kind::static_buddy))
        return BUDDY_CHECK_REGIONS;
    // The header's fields must agree before they can bound anything.
    const int rc = check_header(b);
    if (rc != BUDDY_CHECK_OK)
        return rc;
    const uintptr_t map = reinterpret_cast<uintptr_t>(b->map);
    if (map < header || map > r.end || b->unit_count > r.end - map)
        return BUDDY_CHECK_REGIONS;
    if (b->unit_count != 0 && (b->base > r.end || b->total_size > r.end - b->base))
        return BUDDY_CHECK_REGIONS;
    return BUDDY_CHECK_OK;
}

// Allocated blocks of a static buddy whose tiling is known to be sound.
static uint64_t blocks_in_use(const sbuddy *b)
{
    uint64_t n = 0;
    tiling_walker walk(b);
    for (tiling_block blk; walk.next(&blk);)
        n += blk.used() ? 1 : 0;
    return n;
}

static int ebuddy_check(const ebuddy *e)
{
    int rc = check_table(e);
    if (rc != BUDDY_CHECK_OK)
        return rc;
    const ebuddy_region *table = e->regions();
    for (uint64_t i = 0; i < e->region_count; ++i) {
        const ebuddy_region &r = table[i];
        rc = check_region_placement(r);
        if (rc == BUDDY_CHECK_OK)
            rc = sbuddy_check(as_sbuddy(r.static_buddy));
        if (rc != BUDDY_CHECK_OK)
            return rc;
        const sbuddy *b = as_sbuddy(r.static_buddy);
        // Entry 0 passed first, so its smallest size is a sound reference.
        if (b->smallest_size != as_sbuddy(table[0].static_buddy)->smallest_size)
            return BUDDY_CHECK_SMALLEST;
        const uint64_t extra = r.start == e->own_start ? 1 : 0;
        if (r.live != blocks_in_use(b) + extra)
            return BUDDY_CHECK_LIVE;
    }
    return BUDDY_CHECK_OK;
}

int buddy_check(const buddy_allocator *handle)
{
    if (handle == nullptr)
        return BUDDY_CHECK_HANDLE;
    switch (kind_of(handle)) {
    case buddy_kind::static_buddy: return sbuddy_check(as_sbuddy(handle));
    case buddy_kind::extendable: return ebuddy_check(as_ebuddy(handle));
    case buddy_kind::unknown: break;
    }
    return BUDDY_CHECK_HANDLE;
}
