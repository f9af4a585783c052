// Static buddy: a binary buddy allocator over one caller area.
//
//   header (72) | free_lists (16 per order) | map (1 per unit) | gap | blocks ... | unused
//   ^ area rounded up to 16                   ^ map              ^ base
//
// Invariants, kept by every operation from the state buddy_init leaves:
//  - the blocks, free and allocated, tile units 0 .. unit_count-1;
//  - a block of order k spans 2^k units and starts at a multiple of its own
//    size as an absolute address (base itself is only unit aligned), so the
//    buddy of a block is found by one bit of its address;
//  - every unit of an allocated block of order k holds BUDDY_MAP_USED | k;
//  - the first unit of a free block of order k holds k, and that block is on
//    free_lists[k] exactly once; allocated blocks are on no list;
//  - no two free buddies: merging is eager.
// The other units of a free block keep whatever they held. Lookup and release
// therefore accept a used mark only when the implied block start confirms it
// (sbuddy_find_allocated), and a release clears its block's first-unit mark.
// The links of free blocks lie where a caller's overflow can reach them, so
// every list step goes through free_lists (free_lists.h), which checks what
// the build's hardening asks for and stops the operation with its failure
// value at a link that fails.

#include <cstring>

#include "buddy_impl.h"
#include "diagnostic.h"
#include "free_lists.h"
#include "memcheck.h"
#include "refusal.h"

// Header placement: the first multiple of 16 at or after `area`, and the
// bytes left from there; false when they do not exist.
static bool align_area(uintptr_t area, uint64_t size, uintptr_t *header, uint64_t *left)
{
    const uint64_t skip = header_skip(area);
    if (size < skip)
        return false;
    *header = area + skip;
    *left = size - skip;
    return true;
}

static uintptr_t round_up(uintptr_t value, uint64_t pow2)
{
    return (value + pow2 - 1) & ~(pow2 - 1);
}

// Covers the block area from low to high addresses with the largest blocks
// that are aligned to their own size and fit in what is left. Appending at the
// tail keeps each list in ascending address order.
static void carve(sbuddy *b)
{
    dlist_node *lists = b->free_lists();
    uintptr_t p = b->base;
    uint64_t left = b->total_size;
    uint64_t unit = 0;
    while (left != 0) {
        const uint64_t alignment = p & (~p + 1);
        const uint64_t block = alignment <= left ? alignment : std::bit_floor(left);
        const unsigned k = static_cast<unsigned>(std::countr_zero(block) - b->min_shift);
        b->map[unit] = static_cast<uint8_t>(k);
        dlist_push_back(&lists[k], reinterpret_cast<dlist_node *>(p));
        p += block;
        left -= block;
        unit += uint64_t{1} << k;
    }
}

buddy_allocator *buddy_init(void *area, uint64_t size, uint64_t smallest)
{
    const outcome<buddy_allocator *> b = sbuddy_build(area, size, smallest, false);
    if (b.value == nullptr)
        (void)kesp_refuse(b.why, "buddy_init", nullptr, reinterpret_cast<uintptr_t>(area), size, smallest);
    return b.value;
}

// Everything it refuses, it refuses in this order before a byte is written.
outcome<buddy_allocator *> sbuddy_build(void *area, uint64_t size, uint64_t smallest, bool map_reads_zero)
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(area);
    if (area == nullptr)
        return {nullptr, {KESP_REASON_BAD_ARGUMENT, 1}};
    if (size > UINTPTR_MAX - start)
        return {nullptr, {KESP_REASON_BAD_ARGUMENT, 2}};
    if (!valid_smallest(smallest))
        return {nullptr, {KESP_REASON_BAD_ARGUMENT, 3}};
    uintptr_t header;
    if (!align_area(start, size, &header, &size) || size <= sizeof(sbuddy) || header == 0)
        return {nullptr, {KESP_REASON_TOO_SMALL}};

    const uint64_t s = smallest < KESP_MIN_BLOCK ? KESP_MIN_BLOCK : smallest;
    const uint64_t min_shift = static_cast<uint64_t>(std::countr_zero(s));
    const uint64_t v = size - sizeof(sbuddy);
    const uint64_t top = static_cast<uint64_t>(std::bit_width(v) - 1);
    // Too small for even one order: the same empty allocator as order_count 0.
    const uint64_t order_count = top + 1 > min_shift ? top + 1 - min_shift : 0;
    const uint64_t r = v - sizeof(dlist_node) * order_count;

    const uintptr_t end = header + size;
    const uintptr_t map = header + sizeof(sbuddy) + sizeof(dlist_node) * order_count;
    uint64_t units = budget_units(r, s);
    uintptr_t base = round_up(map + units, s);
    // The unit budget ignores the gap before base; drop units until the blocks
    // end inside the area. One is always enough, and 0 stays 0.
    while (units != 0 && (base < map || base > end || units * s > end - base)) {
        --units;
        base = round_up(map + units, s);
    }

    memcheck_hand_over(header, end);
    sbuddy *b = reinterpret_cast<sbuddy *>(header);
    b->head.ops = &pfntab_sbuddy;
    b->base = base;
    b->total_size = units * s;
    b->largest_size = uint64_t{1} << top;
    b->smallest_size = s;
    b->min_shift = min_shift;
    b->order_count = order_count;
    b->unit_count = units;
    b->map = reinterpret_cast<uint8_t *>(map);
    // Over memory that already reads as zero (fresh anonymous pages) the
    // clearing is skipped: the bytes end up the same, and the map's pages
    // stay unwritten until a mark lands in them. The memory-checker build
    // clears them anyway: its hand-over has just declared the area's
    // contents undefined.
#ifdef KESP_MEMCHECK
    map_reads_zero = false;
#endif
    if (!map_reads_zero)
        std::memset(b->map, 0, units);
    for (uint64_t k = 0; k < order_count; ++k)
        dlist_init(&b->free_lists()[k]);
    carve(b);
    memcheck_built(b, end);
    return {&b->head, {}};
}

// Writes `mark` into the 2^order map bytes of an allocated block: one store
// for 1 to 8 bytes, memset beyond, where the fill is the part of an
// allocation that grows with the block.
static inline void fill_marks(uint8_t *at, uint64_t order, uint8_t mark)
{
    if (order >= 4) {
        memcheck_fill(at, mark, uint64_t{1} << order);
        return;
    }
    const uint64_t pattern = uint64_t{0x0101010101010101} * mark;
    if (order == 3) {
        std::memcpy(at, &pattern, 8);
    } else if (order == 2) {
        const auto v = static_cast<uint32_t>(pattern);
        std::memcpy(at, &v, 4);
    } else if (order == 1) {
        const auto v = static_cast<uint16_t>(pattern);
        std::memcpy(at, &v, 2);
    } else {
        *at = mark;
    }
}

void report_broken_link(const sbuddy *b, const char *function, const void *at)
{
    (void)kesp_report_corruption(BUDDY_CHECK_LINKS, function, b, diag_arg(at));
}

// The block, or null and why: the public entry reports that, the extendable
// kind and the manager do not (a region that cannot serve is no refusal of
// the caller's).
static inline outcome<void *> alloc_block(buddy_allocator *handle, uint64_t size)
{
    const memcheck_quiet quiet;
    sbuddy *b = as_sbuddy(handle);
    // Map stores may alias anything, so the header fields are read once.
    const uint64_t smallest = b->smallest_size;
    const uint64_t order_count = b->order_count;
    const uint64_t a = size > smallest ? size : smallest;
    // ceil(log2 a) over the whole 64-bit range: 64 for anything above 2^63.
    const uint64_t order = static_cast<uint64_t>(std::bit_width(a - 1)) - b->min_shift;
    if (order >= order_count) [[unlikely]]
        return {nullptr, {KESP_REASON_NO_BLOCK}};

    const free_lists lists(b, "buddy_alloc");
    uint64_t j = order;
    while (lists.empty(j))
        if (++j == order_count) [[unlikely]]
            return {nullptr, {KESP_REASON_NO_BLOCK}};

    dlist_node *const block = lists.pop(j);
    if (block == nullptr) [[unlikely]]
        return {nullptr, {KESP_REASON_CORRUPTION}};
    const uintptr_t addr = reinterpret_cast<uintptr_t>(block);
    uint8_t *const marks = b->map + sbuddy_unit_of(b, addr);
    // Keep the lowest piece; each upper half becomes a free block one order
    // down, which lands it at the front of its list (just seen empty).
    while (j > order) {
        --j;
        marks[uint64_t{1} << j] = static_cast<uint8_t>(j);
        lists.push(reinterpret_cast<dlist_node *>(addr + (smallest << j)), j);
    }
    fill_marks(marks, order, static_cast<uint8_t>(BUDDY_MAP_USED | order));
    memcheck_allocated(b, addr, order, size);
    return {block, {}};
}

void *sbuddy_alloc(buddy_allocator *handle, uint64_t size)
{
    return alloc_block(handle, size).value;
}

// Nothing when the block was released, else why the address was ignored.
static inline refusal release_block(sbuddy *b, uintptr_t address)
{
    uintptr_t block;
    unsigned i;
    if (!sbuddy_find_allocated(b, address, &block, &i)) [[unlikely]]
        return {KESP_REASON_NOT_LIVE};
    // Map stores may alias anything, so the header fields are read once.
    const free_lists lists(b, "buddy_free");
    const uintptr_t base = b->base;
    const uint64_t total = b->total_size;
    const uintptr_t released = block;
    const unsigned released_order = i;
    uint64_t bytes = b->smallest_size << i;
    const auto mark_of = [map = b->map, base, shift = b->min_shift](uintptr_t x) -> uint8_t & {
        return map[(x - base) >> shift];
    };

    // Blocks are aligned to their size as absolute addresses, so a block's
    // buddy is its address with the size bit flipped. A buddy below base
    // wraps to a huge offset, so one compare bounds both ends; hardened, the
    // buddy must also end inside the area (the block does, so total >=
    // bytes), and the merged block then fits because each of its parts did.
    // Merging stops below the top order, whose blocks are largest_size
    // bytes. The released block keeps its used mark until the merging is
    // done, so no forged link can pass it off as a free block.
    const uint64_t largest = b->largest_size;
    while (bytes < largest) {
        const uintptr_t buddy = block ^ bytes;
        // The buddy's first unit is always a block start, so its byte is
        // exact: a free block of the same order, or nothing to merge with.
        if ((hardened ? buddy - base > total - bytes : buddy - base >= total) || mark_of(buddy) != i)
            break;
        dlist_node *const node = reinterpret_cast<dlist_node *>(buddy);
        if (!lists.unlink(node, i)) [[unlikely]]
            return {KESP_REASON_CORRUPTION};
        lists.absorbed(node);
        block &= ~bytes;
        bytes <<= 1;
        ++i;
    }
    // The released block's own first unit stops reading as in use, even
    // when it merged into a lower buddy and that byte is now mid-block
    // (where strict hardening leaves no free order either).
    if (lists_strict && released != block)
        lists.absorbed(reinterpret_cast<dlist_node *>(released));
    else
        mark_of(released) = static_cast<uint8_t>(released_order);
    mark_of(block) = static_cast<uint8_t>(i);
    lists.push(reinterpret_cast<dlist_node *>(block), i);
    memcheck_released(block, bytes);
    return {};
}

bool sbuddy_release(sbuddy *b, uintptr_t address)
{
    return !release_block(b, address);
}


uint64_t sbuddy_msize(buddy_allocator *handle, const void *address)
{
    const sbuddy *b = as_sbuddy(handle);
    uintptr_t block;
    unsigned order;
    if (!sbuddy_find_allocated(b, reinterpret_cast<uintptr_t>(address), &block, &order))
        return 0;
    return b->smallest_size << order;
}

static void sbuddy_deinit(buddy_allocator *) {}

static uint64_t sbuddy_get_smallest_size(buddy_allocator *handle)
{
    return as_sbuddy(handle)->smallest_size;
}

static uint64_t sbuddy_get_largest_size(buddy_allocator *handle)
{
    return as_sbuddy(handle)->largest_size;
}

static uint64_t sbuddy_get_total_size(buddy_allocator *handle)
{
    return as_sbuddy(handle)->total_size;
}

uint64_t sbuddy_get_largest_free(buddy_allocator *handle)
{
    const sbuddy *b = as_sbuddy(handle);
    const dlist_node *lists = b->free_lists();
    for (uint64_t k = b->order_count; k-- > 0;)
        if (!dlist_empty(&lists[k]))
            return b->smallest_size << k;
    return 0;
}

uint64_t sbuddy_get_total_free(buddy_allocator *handle)
{
    sbuddy *b = as_sbuddy(handle);
    const free_lists lists(b, "buddy_get_total_free");
    uint64_t units = 0;
    for (uint64_t k = b->order_count; k-- > 0;) {
        uint64_t n;
        if (!lists.count(k, &n))
            return 0;
        units += n << k;
    }
    return units << b->min_shift;
}

// The table's allocation and release are the public ones, which report.
static void *sbuddy_alloc_reporting(buddy_allocator *handle, uint64_t size)
{
    const outcome<void *> r = alloc_block(handle, size);
    if (r.value == nullptr && reported_here(r.why)) [[unlikely]]
        return kesp_refuse(r.why, "buddy_alloc", handle, size);
    return r.value;
}

static void sbuddy_free_reporting(buddy_allocator *handle, void *address)
{
    const refusal why = release_block(as_sbuddy(handle), reinterpret_cast<uintptr_t>(address));
    if (why && reported_here(why)) [[unlikely]]
        kesp_refuse(why, "buddy_free", handle, diag_arg(address));
}

const buddy_ops pfntab_sbuddy = {
    sbuddy_alloc_reporting, sbuddy_free_reporting, sbuddy_msize,
    sbuddy_deinit,          sbuddy_get_smallest_size, sbuddy_get_largest_size,
    sbuddy_get_total_size,  sbuddy_get_largest_free,  sbuddy_get_total_free,
};
