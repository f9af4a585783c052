// Sizing answers: the least area that gives a fresh allocator a free block of
// a wanted size wherever the area lies. They follow buddy_init's layout
// arithmetic (budget_units included) rather than a rounded estimate, so that
// one byte less fails at some address.
//
// Where the area lies matters twice. Its start is rounded up to 16 for the
// header, which skips 0 to 15 bytes; and the blocks are aligned to their size
// as absolute addresses, so where the bookkeeping ends relative to a multiple
// of the block size decides how much of the block area a block can use.

#include "buddy_impl.h"

namespace {

struct block_need {
    uint64_t smallest;  // bytes per unit, a power of two >= 16
    uint64_t min_shift; // log2(smallest)
    uint64_t block;     // the block wanted, a power of two >= smallest
    // Units the block area must have. Its base is a multiple of smallest and,
    // as the header moves through all multiples of 16, takes every multiple
    // of smallest modulo `block`; the worst is smallest past a multiple of
    // `block`, where the first aligned block begins block - smallest later
    // and the area must span 2 * block - smallest bytes.
    uint64_t units;
};

// True when `bytes` from a 16-aligned header hold a free `block` wherever
// that header lies. Otherwise *next is the least larger byte count that may
// hold one (counts in between fail for the same reason), or 0 for none that
// fits in 64 bits.
//
// With top = log2 of the bytes behind the fixed header, the bookkeeping is
// M = 72 + 16 * order_count bytes of header and lists plus one map byte per
// unit. buddy_init keeps the most units u up to budget_units(bytes - M) for
// which round_up(header + M + u, smallest) + u * smallest still ends inside,
// so `units` units are kept at every header address exactly when the budget
// allows them and the largest gap before the block area allows them. That
// gap, over all headers, is s - 16 plus what rounds M + units up to 16: the
// header is a multiple of 16, so the sum keeps its remainder modulo 16.
bool holds_everywhere(uint64_t bytes, const block_need &n, uint64_t *next)
{
    *next = bytes + 1;
    if (bytes < sizeof(sbuddy) + n.block) {
        // Below one block behind the header there is no order for it.
        *next = sizeof(sbuddy) + n.block;
        return false;
    }
    const uint64_t v = bytes - sizeof(sbuddy);
    const auto top = static_cast<unsigned>(std::bit_width(v) - 1);
    const uint64_t order_count = top + 1 - n.min_shift;
    const uint64_t lists = sizeof(sbuddy) + sizeof(dlist_node) * order_count;

    // units * smallest + smallest = 2 * block, and both terms are far below
    // 2^63 (need_for bounds the block), so the sum is exact.
    const uint64_t needed =
        ((lists + n.units + header_skip_max) & ~header_skip_max) - header_alignment + 2 * n.block;
    if (needed > bytes) {
        // Every count up to same_top_end has these lists and needs as much;
        // above it the lists grow by one head.
        const uint64_t same_top_end = top == 63 ? UINT64_MAX : (uint64_t{2} << top) + sizeof(sbuddy) - 1;
        if (needed <= same_top_end)
            *next = needed;
        else
            *next = same_top_end == UINT64_MAX ? 0 : same_top_end + 1;
        return false;
    }
    return budget_units(v - sizeof(dlist_node) * order_count, n.smallest) >= n.units;
}

// The least area size for `n` at every address: the header skip takes 0 to
// 15 bytes at every header position, so a size serves everywhere exactly when
// it and the 15 byte counts below it hold everywhere. The scan jumps over
// counts that cannot hold; what is left to step over one at a time are the
// few counts just above each jump where budget_units falls one unit short.
//
// Every larger size serves too. budget_units falls short (one below
// r / (s + 1)) only while r is less than s - 1 bytes past units * (s + 1),
// and the first count that meets `needed` is already s - 16 bytes past it,
// so within one top every count above the answer's window holds. Where top
// grows, the lists take 16 bytes more: `needed` rises by at most 16 and r at
// a count is r at the count 16 below under the old top, which held.
uint64_t least_area(const block_need &n)
{
    uint64_t size = sizeof(sbuddy) + n.block + header_skip_max;
    for (;;) {
        uint64_t next = 0;
        bool holds = true;
        for (uint64_t skip = 0; skip <= header_skip_max && holds; ++skip)
            holds = holds_everywhere(size - skip, n, &next);
        if (holds)
            return size;
        if (next == 0 || next > UINT64_MAX - header_skip_max)
            return 0;
        size = next + header_skip_max;
    }
}

// buddy_init's rules for `smallest`; false for a value it refuses, and for a
// block above 2^62, whose 2 * block - smallest bytes of block area alone
// would not fit in 64 bits.
bool need_for(uint64_t block_size, uint64_t smallest, block_need *n)
{
    constexpr uint64_t top_block = uint64_t{1} << 62;
    if (smallest == 0 || !std::has_single_bit(smallest) || smallest > top_block || block_size > top_block)
        return false;
    n->smallest = smallest < KESP_MIN_BLOCK ? KESP_MIN_BLOCK : smallest;
    n->min_shift = static_cast<uint64_t>(std::countr_zero(n->smallest));
    n->block = std::bit_ceil(block_size > n->smallest ? block_size : n->smallest);
    n->units = 2 * (n->block >> n->min_shift) - 1;
    return true;
}

} // namespace

uint64_t buddy_min_area_for_block(uint64_t block_size, uint64_t smallest)
{
    block_need n;
    return need_for(block_size, smallest, &n) ? least_area(n) : 0;
}

uint64_t buddy_extendable_overhead(uint64_t region_max)
{
    // Header and table behind the worst alignment skip of 15 bytes.
    uint64_t bytes;
    if (region_max == 0 || __builtin_mul_overflow(region_max, sizeof(ebuddy_region), &bytes) ||
        __builtin_add_overflow(bytes, sizeof(ebuddy) + header_skip_max, &bytes))
        return 0;
    return bytes;
}

uint64_t buddy_min_extendable_area_for_block(uint64_t block_size, uint64_t smallest, uint64_t region_max)
{
    // The embedded region starts 8 modulo 16 (the header and the table are 8
    // modulo 16 bytes long), so its static buddy always skips 8 bytes, and the
    // outer skip of 0 to 15 takes the place of the static buddy's own: the
    // least size is the static answer with that skip of 15 replaced by 8.
    const uint64_t overhead = buddy_extendable_overhead(region_max);
    const uint64_t area = buddy_min_area_for_block(block_size, smallest);
    uint64_t bytes;
    static_assert(sizeof(ebuddy_region) % header_alignment == 0);
    constexpr uint64_t embedded_skip = header_skip(sizeof(ebuddy));
    static_assert(embedded_skip == 8);
    if (overhead == 0 || area == 0 ||
        __builtin_add_overflow(overhead - header_skip_max + embedded_skip, area, &bytes))
        return 0;
    return bytes;
}
