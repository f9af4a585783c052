// Integrity checker. Reads only: it never writes the allocator or its area,
// and it takes no memory but a few counters on the stack, so a user can call
// it from anywhere in a debug build.

#include "buddy_impl.h"

// Free blocks per order, as a count and an order-independent fingerprint
// (a sum of mixed unit indices). A list and the block map agree on a set of
// blocks when both figures agree: the checker cannot afford a sort or a
// bitmap, and a mismatch that the 64-bit sum misses needs a 2^-64 accident.
struct block_tally {
    uint64_t count[64];
    uint64_t print[64];
};

static uint64_t mix_unit(uint64_t unit)
{
    uint64_t z = unit + 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

static void tally_add(block_tally *t, unsigned order, uint64_t unit)
{
    t->count[order] += 1;
    t->print[order] += mix_unit(unit);
}

static int check_header(const sbuddy *b)
{
    const uint64_t s = b->smallest_size;
    if (s < 16 || !std::has_single_bit(s) || b->min_shift != static_cast<uint64_t>(std::countr_zero(s)))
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
    for (uint64_t u = 0; u < b->unit_count;) {
        const uint8_t mark = b->map[u];
        const unsigned k = mark & BUDDY_MAP_ORDER;
        if (k >= b->order_count)
            return BUDDY_CHECK_TILING;
        const uint64_t span = uint64_t{1} << k;
        if (span > b->unit_count - u)
            return BUDDY_CHECK_TILING;
        if (sbuddy_addr_of(b, u) & ((b->smallest_size << k) - 1))
            return BUDDY_CHECK_ALIGNMENT;
        if (mark & BUDDY_MAP_USED)
            for (uint64_t w = u + 1; w < u + span; ++w)
                if (b->map[w] != mark)
                    return BUDDY_CHECK_MARKS;
        u += span;
    }
    return BUDDY_CHECK_OK;
}

// Free blocks: none of their units may pass for allocated, none may have a
// free buddy. Counts them per order on the way.
static int check_free_blocks(const sbuddy *b, block_tally *free_blocks)
{
    for (uint64_t u = 0; u < b->unit_count;) {
        const uint8_t mark = b->map[u];
        const unsigned k = mark & BUDDY_MAP_ORDER;
        const uint64_t span = uint64_t{1} << k;
        if (!(mark & BUDDY_MAP_USED)) {
            uint64_t first;
            unsigned order;
            for (uint64_t w = u; w < u + span; ++w)
                if (sbuddy_find_allocated(b, sbuddy_addr_of(b, w), &first, &order))
                    return BUDDY_CHECK_STALE;
            // A lower half's buddy is the next block of the tiling.
            const bool lower_half = !(sbuddy_addr_of(b, u) & (b->smallest_size << k));
            if (lower_half && k + 1 < b->order_count && u + span < b->unit_count && b->map[u + span] == k)
                return BUDDY_CHECK_BUDDIES;
            tally_add(free_blocks, k, u);
        }
        u += span;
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

int buddy_check(const buddy_allocator *handle)
{
    if (handle == nullptr)
        return BUDDY_CHECK_HANDLE;
    if (handle->ops == &pfntab_sbuddy)
        return sbuddy_check(as_sbuddy(handle));
    return BUDDY_CHECK_HANDLE;
}
