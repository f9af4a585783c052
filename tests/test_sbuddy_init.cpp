// Creation of a static buddy: exact layouts for known inputs, refusals, the
// degenerate areas, and layout properties over many random inputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "arena.h"

namespace {

constexpr uintptr_t kOrigin = 0x10000; // low address bits of the reference areas

struct Block {
    uintptr_t at; // address, with the arena's low bits as in the reference
    uint64_t size;
};

struct LayoutCase {
    const char *name;
    uintptr_t area; // low address bits of the area
    uint64_t size;
    uint64_t smallest;
    uintptr_t header;
    uint64_t largest_size;
    uint64_t order_count;
    uint64_t unit_count;
    uintptr_t map;
    uintptr_t base;
    uint64_t total_size;
    std::vector<Block> blocks; // the carving, low to high; empty: not listed
};

void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

const LayoutCase kLayouts[] = {
    {"page_16",
     0x10000, 4096, 16, 0x10000, 2048, 8, 228, 0x100C8, 0x101B0, 3648,
     {{0x101B0, 16}, {0x101C0, 64}, {0x10200, 512}, {0x10400, 1024}, {0x10800, 1024}, {0x10C00, 512},
      {0x10E00, 256}, {0x10F00, 128}, {0x10F80, 64}, {0x10FC0, 32}, {0x10FE0, 16}}},
    {"four_pages_4096",
     0x10000, 16384, 4096, 0x10000, 8192, 2, 3, 0x10068, 0x11000, 12288, {{0x11000, 4096}, {0x12000, 8192}}},
    {"gap_costs_a_unit",
     0x10000, 8298, 4096, 0x10000, 8192, 2, 1, 0x10068, 0x11000, 4096, {{0x11000, 4096}}},
    {"unaligned_area", 0x10001, 4096, 16, 0x10010, 2048, 8, 227, 0x100D8, 0x101C0, 3632, {}},
};

class Layout : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, FieldsListsAndMapAreExact)
{
    const LayoutCase &c = GetParam();
    Arena arena(c.size, c.area);
    // Expected addresses are given with the reference's low bits; this is
    // where those bits start in the arena.
    const uintptr_t origin = arena.addr() - c.area;
    buddy_allocator *h = buddy_init(arena.data(), c.size, c.smallest);
    ASSERT_NE(h, nullptr);
    const sbuddy &b = sbuddy_of(h);

    EXPECT_EQ(reinterpret_cast<uintptr_t>(h) - origin, c.header);
    EXPECT_EQ(b.base - origin, c.base);
    EXPECT_EQ(b.total_size, c.total_size);
    EXPECT_EQ(b.largest_size, c.largest_size);
    EXPECT_EQ(b.smallest_size, std::max<uint64_t>(c.smallest, 16));
    EXPECT_EQ(b.min_shift, static_cast<uint64_t>(std::countr_zero(b.smallest_size)));
    EXPECT_EQ(b.order_count, c.order_count);
    EXPECT_EQ(b.unit_count, c.unit_count);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.map) - origin, c.map);
    EXPECT_LE(b.base + b.total_size, arena.addr() + c.size);

    EXPECT_EQ(buddy_get_smallest_size(h), b.smallest_size);
    EXPECT_EQ(buddy_get_largest_size(h), c.largest_size);
    EXPECT_EQ(buddy_get_total_size(h), c.total_size);
    EXPECT_EQ(buddy_get_total_free(h), c.total_size);
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);

    if (c.blocks.empty())
        return;
    // Each list holds its order's blocks in ascending address order; each
    // block's first map byte is its order and every other byte is 0.
    std::vector<uint8_t> want_map(b.unit_count, 0);
    std::vector<std::vector<uintptr_t>> want_lists(b.order_count);
    uint64_t largest_free = 0;
    for (const Block &blk : c.blocks) {
        const unsigned order = static_cast<unsigned>(std::countr_zero(blk.size) - b.min_shift);
        want_map[(blk.at - c.base) >> b.min_shift] = static_cast<uint8_t>(order);
        want_lists[order].push_back(blk.at + origin);
        largest_free = std::max(largest_free, blk.size);
    }
    for (unsigned k = 0; k < b.order_count; ++k)
        EXPECT_EQ(free_list(h, k), want_lists[k]) << "order " << k;
    EXPECT_EQ(std::vector<uint8_t>(b.map, b.map + b.unit_count), want_map);
    EXPECT_EQ(buddy_get_largest_free(h), largest_free);
}

INSTANTIATE_TEST_SUITE_P(Reference, Layout, testing::ValuesIn(kLayouts),
                         [](const auto &info) { return std::string(info.param.name); });

struct Refusal {
    const char *name;
    uintptr_t area;
    uint64_t size;
    uint64_t smallest;
};

void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

const Refusal kRefusals[] = {
    {"header_only", 0x10000, 72, 16},   {"empty", 0x10000, 0, 16},
    {"shorter_than_skip", 0x1000F, 0, 16}, {"nothing_after_skip", 0x1000F, 1, 16},
    {"skip_then_header_only", 0x10001, 87, 16}, {"smallest_zero", 0x10000, 4096, 0},
    {"smallest_3", 0x10000, 4096, 3},   {"smallest_24", 0x10000, 4096, 24},
    {"smallest_48", 0x10000, 4096, 48},
};

class Refused : public testing::TestWithParam<Refusal> {};

TEST_P(Refused, ReturnsNullAndWritesNothing)
{
    const Refusal &r = GetParam();
    Arena arena(4096, r.area);
    std::memset(arena.data(), 0xA5, arena.size());
    const auto before = arena.snapshot();
    EXPECT_EQ(buddy_init(arena.data(), r.size, r.smallest), nullptr);
    EXPECT_EQ(arena.snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(BadArguments, Refused, testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SbuddyInit, RefusesNullAndWrappingAreas)
{
    EXPECT_EQ(buddy_init(nullptr, 4096, 16), nullptr);
    // Neither area is ever touched: the end would lie past 2^64.
    EXPECT_EQ(buddy_init(reinterpret_cast<void *>(UINTPTR_MAX - 4095), 8192, 16), nullptr);
    EXPECT_EQ(buddy_init(reinterpret_cast<void *>(UINTPTR_MAX - 4095), 4096, 16), nullptr);
    EXPECT_EQ(buddy_init(reinterpret_cast<void *>(uintptr_t{0x10000}), UINT64_MAX, 16), nullptr);
}

TEST(SbuddyInit, SmallestBelowSixteenBuildsTheSixteenByteAllocator)
{
    Arena arena(4096, kOrigin);
    std::memset(arena.data(), 0x5A, arena.size());
    ASSERT_NE(buddy_init(arena.data(), 4096, 16), nullptr);
    const auto reference = arena.snapshot();
    for (uint64_t smallest : {1, 2, 4, 8}) {
        std::memset(arena.data(), 0x5A, arena.size());
        ASSERT_NE(buddy_init(arena.data(), 4096, smallest), nullptr);
        EXPECT_EQ(arena.snapshot(), reference) << "smallest " << smallest;
    }
}

struct Tiny {
    uint64_t size;
    uint64_t largest_size;
    uint64_t order_count;
    uintptr_t base_offset; // from the header
};

// Areas too small for a block still give a working allocator that holds
// nothing; below one order they get the layout of order_count 0.
TEST(SbuddyInit, TinyAreasHoldNothing)
{
    const Tiny cases[] = {
        {73, 1, 0, 80},   {79, 4, 0, 80},  {80, 8, 0, 80},
        {87, 8, 0, 80},   {88, 16, 1, 96}, {100, 16, 1, 96},
    };
    for (const Tiny &t : cases) {
        SCOPED_TRACE(t.size);
        Arena arena(256, kOrigin);
        buddy_allocator *h = buddy_init(arena.data(), t.size, 16);
        ASSERT_NE(h, nullptr);
        const sbuddy &b = sbuddy_of(h);
        EXPECT_EQ(b.order_count, t.order_count);
        EXPECT_EQ(b.unit_count, 0u);
        EXPECT_EQ(b.total_size, 0u);
        EXPECT_EQ(b.largest_size, t.largest_size);
        EXPECT_EQ(b.base - reinterpret_cast<uintptr_t>(h), t.base_offset);
        EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
        const auto before = arena.snapshot();
        for (uint64_t req : {0ull, 1ull, 16ull, 17ull})
            EXPECT_EQ(buddy_alloc(h, req), nullptr);
        buddy_free(h, reinterpret_cast<void *>(b.base));
        buddy_free(h, h);
        EXPECT_EQ(arena.snapshot(), before);
        EXPECT_EQ(buddy_msize(h, reinterpret_cast<void *>(b.base)), 0u);
        EXPECT_EQ(buddy_get_largest_free(h), 0u);
        EXPECT_EQ(buddy_get_total_free(h), 0u);
    }
}

// Over random placements, sizes and unit sizes: the block area lies inside
// the caller's area behind the map, units fit beside their map bytes, and the
// carving passes the checker with everything free.
TEST(SbuddyInit, LayoutPropertiesHoldForRandomInputs)
{
    std::mt19937_64 rng(20261218);
    Arena arena(1 << 20, 0);
    for (int i = 0; i < 3000; ++i) {
        const uint64_t offset = rng() % 4096;
        const uint64_t size = 88 + rng() % ((i % 10 == 0 ? (1 << 20) : 16384) - 4096 - 88);
        const uint64_t smallest = uint64_t{1} << (rng() % 17);
        uint8_t *area = arena.data() + offset;
        buddy_allocator *h = buddy_init(area, size, smallest);
        ASSERT_NE(h, nullptr);
        const sbuddy &b = sbuddy_of(h);
        const uintptr_t header = reinterpret_cast<uintptr_t>(h);
        const uintptr_t end = reinterpret_cast<uintptr_t>(area) + size;
        ASSERT_EQ(header % 16, 0u);
        ASSERT_LT(header - reinterpret_cast<uintptr_t>(area), 16u);
        ASSERT_EQ(b.base % b.smallest_size, 0u);
        const uint64_t r = (end - header) - 72 - 16 * b.order_count;
        ASSERT_LE(b.unit_count * (b.smallest_size + 1), r);
        if (b.unit_count != 0) {
            ASSERT_LE(b.base + b.total_size, end);
            ASSERT_GE(b.base, reinterpret_cast<uintptr_t>(b.map) + b.unit_count);
        }
        ASSERT_EQ(buddy_check(h), BUDDY_CHECK_OK) << "offset " << offset << " size " << size;
        ASSERT_EQ(buddy_get_total_free(h), b.total_size);
    }
}

} // namespace
