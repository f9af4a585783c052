// Sizing answers, proven by brute force with the real creation functions: at
// the answer every area address works, one byte less fails at some address,
// and larger sizes keep working.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>

#include "ebuddy_support.h"

namespace {

struct Want {
    uint64_t block_size;
    uint64_t smallest;
};

uint64_t block_of(const Want &c)
{
    const uint64_t s = c.smallest < 16 ? 16 : c.smallest;
    return std::bit_ceil(c.block_size > s ? c.block_size : s);
}

// Every address modulo the block size (blocks are aligned to it as absolute
// addresses, so the layout repeats with that period), at byte steps, so the
// header skip takes each of its 16 values at each header position.
template <typename Works>
void expect_least_everywhere(uint64_t answer, uint64_t period, const Works &works)
{
    ASSERT_NE(answer, 0u);
    Arena arena(answer * 3 + period + 64);
    uint64_t failures_below = 0;
    for (uint64_t off = 0; off < period; ++off) {
        void *area = arena.data() + off;
        ASSERT_TRUE(works(area, answer)) << "fails at the answer " << answer << ", offset " << off;
        failures_below += works(area, answer - 1) ? 0 : 1;
        // Just above the answer, and past the next change of the block sizes.
        for (const uint64_t larger : {answer + 1, answer + 16, answer + 17, std::bit_ceil(answer), 2 * answer})
            ASSERT_TRUE(works(area, larger)) << "fails at " << larger << ", offset " << off;
    }
    EXPECT_GT(failures_below, 0u) << answer - 1 << " works at every address: the answer is not the least";
}

const Want static_cases[] = {
    {0, 16},      {1, 16},    {16, 16},    {17, 16},    {32, 16},     {100, 16},    {1000, 16},
    {3000, 16},   {4096, 16}, {5000, 16},  {8192, 16},  {16, 1},      {200, 8},     {64, 32},
    {1000, 32},   {4096, 32}, {64, 64},    {5000, 64},  {8192, 64},   {100, 256},   {4096, 256},
    {8192, 1024}, {0, 4096},  {4096, 4096}, {8192, 4096}, {16384, 4096},
};

TEST(EbuddySizing, StaticAnswerIsTheLeastThatWorksAtEveryAddress)
{
    for (const Want &c : static_cases) {
        SCOPED_TRACE(testing::Message() << "block " << c.block_size << ", smallest " << c.smallest);
        const uint64_t answer = buddy_min_area_for_block(c.block_size, c.smallest);
        expect_least_everywhere(answer, block_of(c), [&](void *area, uint64_t size) {
            buddy_allocator *h = buddy_init(area, size, c.smallest);
            return h != nullptr && buddy_alloc(h, c.block_size) != nullptr;
        });
        if (HasFatalFailure())
            return;
    }
}

// The bookkeeping sits at the start of the area, so where it ends against a
// multiple of the block size decides what the area holds.
TEST(EbuddySizing, WhereTheHeaderEndsDecidesTheLargestBlock)
{
    Arena arena(3 * 65536, 0, 65536);
    // Aligned to 65536: the blocks run from +4112 to the end, so the upper
    // half is one free 32768-byte block.
    buddy_allocator *aligned = buddy_init(arena.data(), 65536, 16);
    ASSERT_NE(aligned, nullptr);
    EXPECT_EQ(sbuddy_of(aligned).base, arena.addr() + 4112);
    EXPECT_EQ(sbuddy_of(aligned).base + sbuddy_of(aligned).total_size, arena.addr() + 65536);
    EXPECT_EQ(addr_of(buddy_alloc(aligned, 32768)), arena.addr() + 32768);

    // 4096 bytes below a multiple of 32768, the blocks start 16 bytes past
    // it, and the only aligned 32768 in reach would end 4096 past the area.
    uint8_t *below = arena.data() + 65536 - 4096;
    buddy_allocator *h = buddy_init(below, 65536, 16);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(sbuddy_of(h).base, arena.addr() + 65536 + 16);
    EXPECT_EQ(buddy_get_largest_free(h), 16384u);
    EXPECT_EQ(buddy_alloc(h, 32768), nullptr);

    EXPECT_EQ(buddy_min_area_for_block(32768, 16), 69919u);
    h = buddy_init(below, 69919, 16);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addr_of(buddy_alloc(h, 32768)), arena.addr() + 65536 + 32768);
}

TEST(EbuddySizing, StaticAnswerForAWholeBlockPeriod)
{
    // The worked example's block, every address of its period.
    const Want c{32768, 16};
    expect_least_everywhere(buddy_min_area_for_block(c.block_size, c.smallest), block_of(c),
                            [&](void *area, uint64_t size) {
                                buddy_allocator *h = buddy_init(area, size, c.smallest);
                                return h != nullptr && buddy_alloc(h, c.block_size) != nullptr;
                            });
}

TEST(EbuddySizing, BadArgumentsAndFiguresBeyond64BitsGiveZero)
{
    const uint64_t top = uint64_t{1} << 62;
    const struct {
        uint64_t block_size;
        uint64_t smallest;
        uint64_t answer;
    } cases[] = {
        {100, 0, 0},
        {100, 24, 0},
        {100, 3, 0},
        {100, uint64_t{1} << 63, 0},
        {top + 1, 16, 0},
        {uint64_t{1} << 63, 16, 0},
        {UINT64_MAX, 16, 0},
        {0, top + 1, 0},
        // The largest that fit: a 2^62-byte block may need a gap of 2^62 - 16
        // before it, behind 15 bytes of skip and 72 + 2 * 16 + 1 bytes of
        // bookkeeping rounded up to 112.
        {top, top, (uint64_t{1} << 63) + 111},
        {1, top, (uint64_t{1} << 63) + 111},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "block " << c.block_size << ", smallest " << c.smallest);
        EXPECT_EQ(buddy_min_area_for_block(c.block_size, c.smallest), c.answer);
        EXPECT_EQ(buddy_min_extendable_area_for_block(c.block_size, c.smallest, 4), c.answer == 0 ? 0 : c.answer + 224);
    }
    EXPECT_NE(buddy_min_area_for_block(top, 16), 0u);
}

// The overhead is exactly how far the embedded region starts from the area
// at the worst of the 16 alignments.
TEST(EbuddySizing, OverheadIsTheEmbeddedRegionsWorstStart)
{
    for (const uint64_t region_max : {1u, 2u, 4u, 13u, 100u}) {
        SCOPED_TRACE(testing::Message() << "region_max " << region_max);
        EXPECT_EQ(buddy_extendable_overhead(region_max), 88 + 32 * region_max + 15);
        Arena arena(8192 + 32 * region_max);
        uint64_t worst = 0;
        for (uint64_t off = 0; off < 16; ++off) {
            buddy_allocator *h = buddy_init_extendable(arena.data() + off, arena.size() - 16, 16, region_max, 0,
                                                       nullptr, nullptr, nullptr);
            ASSERT_NE(h, nullptr);
            worst = std::max<uint64_t>(worst, ebuddy_of(h).own_start - addr_of(arena.data() + off));
        }
        EXPECT_EQ(worst, buddy_extendable_overhead(region_max));
    }
    const uint64_t most = (UINT64_MAX - 103) / 32;
    EXPECT_EQ(buddy_extendable_overhead(most), 32 * most + 103);
    EXPECT_EQ(buddy_extendable_overhead(most + 1), 0u);
    EXPECT_EQ(buddy_extendable_overhead(0), 0u);
    EXPECT_EQ(buddy_min_extendable_area_for_block(100, 16, 0), 0u);
    EXPECT_EQ(buddy_min_extendable_area_for_block(100, 16, most + 1), 0u);
    EXPECT_EQ(buddy_min_extendable_area_for_block(100, 16, most), 0u);
}

// Without cb_alloc the heap never grows: the embedded region alone must serve.
TEST(EbuddySizing, ExtendableAnswerIsTheLeastWhoseEmbeddedRegionServes)
{
    const struct {
        Want want;
        uint64_t region_max;
    } cases[] = {
        {{0, 16}, 1}, {{100, 16}, 4}, {{4096, 16}, 8}, {{5000, 64}, 2}, {{4096, 4096}, 3}, {{200, 8}, 13},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "block " << c.want.block_size << ", smallest " << c.want.smallest
                                        << ", region_max " << c.region_max);
        const uint64_t answer =
            buddy_min_extendable_area_for_block(c.want.block_size, c.want.smallest, c.region_max);
        EXPECT_EQ(answer, buddy_extendable_overhead(c.region_max) - 7 +
                              buddy_min_area_for_block(c.want.block_size, c.want.smallest));
        expect_least_everywhere(answer, block_of(c.want), [&](void *area, uint64_t size) {
            buddy_allocator *h =
                buddy_init_extendable(area, size, c.want.smallest, c.region_max, 0, nullptr, nullptr, nullptr);
            return h != nullptr && buddy_alloc(h, c.want.block_size) != nullptr;
        });
        if (HasFatalFailure())
            return;
    }
}

} // namespace
