// Allocation, release, lookup and queries of a static buddy, on the 4096-byte
// reference area whose carving is known block by block:
//
//   order 0: 0x101B0 0x10FE0   order 1: 0x10FC0   order 2: 0x101C0 0x10F80
//   order 3: 0x10F00   order 4: 0x10E00   order 5: 0x10200 0x10C00
//   order 6: 0x10400 0x10800   order 7: none (largest_size 2048)

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "arena.h"

namespace {

constexpr uintptr_t kOrigin = 0x10000;

class Reference : public testing::Test {
protected:
    Reference() : arena_(4096, kOrigin), h_(buddy_init(arena_.data(), 4096, 16)) {}

    // The address the reference gives as `ref`, in this arena.
    uintptr_t at(uintptr_t ref) const { return arena_.addr() - kOrigin + ref; }
    void *ptr(uintptr_t ref) const { return reinterpret_cast<void *>(at(ref)); }
    uintptr_t alloc(uint64_t size) { return reinterpret_cast<uintptr_t>(buddy_alloc(h_, size)); }
    // Offsets of list k's blocks, head to tail, in reference addresses.
    std::vector<uintptr_t> list(unsigned k) const
    {
        auto out = free_list(h_, k);
        for (auto &a : out)
            a = a - at(0);
        return out;
    }
    std::set<uintptr_t> list_set(unsigned k) const
    {
        auto l = list(k);
        return {l.begin(), l.end()};
    }
    uint8_t map_at(uintptr_t ref) const
    {
        const sbuddy &b = sbuddy_of(h_);
        return b.map[(at(ref) - b.base) >> b.min_shift];
    }

    Arena arena_;
    buddy_allocator *h_;
};

struct Request {
    uint64_t size;
    uint64_t block; // size of the block served
    uintptr_t at;   // reference address served
};

TEST_F(Reference, RequestsTakeTheSmallestBlockThatHoldsThem)
{
    const Request cases[] = {
        {0, 16, 0x101B0},     {1, 16, 0x101B0},     {16, 16, 0x101B0},   {17, 32, 0x10FC0},
        {32, 32, 0x10FC0},    {33, 64, 0x101C0},    {64, 64, 0x101C0},   {100, 128, 0x10F00},
        {129, 256, 0x10E00},  {512, 512, 0x10200},  {513, 1024, 0x10400}, {1024, 1024, 0x10400},
    };
    for (const Request &r : cases) {
        SCOPED_TRACE(r.size);
        Arena arena(4096, kOrigin);
        buddy_allocator *h = buddy_init(arena.data(), 4096, 16);
        const uintptr_t got = reinterpret_cast<uintptr_t>(buddy_alloc(h, r.size));
        EXPECT_EQ(got, arena.addr() - kOrigin + r.at);
        EXPECT_EQ(got % r.block, 0u);
        EXPECT_EQ(buddy_msize(h, reinterpret_cast<void *>(got)), r.block);
        EXPECT_EQ(buddy_get_total_free(h), 3648 - r.block);
        EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
    }
}

TEST_F(Reference, RefusedRequestsChangeNothing)
{
    const auto before = arena_.snapshot();
    // 2048 is largest_size but no block of that size exists, although 3648
    // bytes are free: smaller blocks are never combined.
    for (uint64_t size : {uint64_t{2048}, uint64_t{2049}, (uint64_t{1} << 63) + 1, ~uint64_t{0}})
        EXPECT_EQ(buddy_alloc(h_, size), nullptr) << size;
    EXPECT_EQ(arena_.snapshot(), before);
    EXPECT_EQ(buddy_get_total_free(h_), 3648u);
}

TEST_F(Reference, LargestSizeIsServedWhenATopBlockIsFree)
{
    Arena arena(8192, 0);
    buddy_allocator *h = buddy_init(arena.data(), 8192, 16);
    ASSERT_EQ(buddy_get_largest_size(h), 4096u);
    const uintptr_t got = reinterpret_cast<uintptr_t>(buddy_alloc(h, 4096));
    EXPECT_EQ(got, arena.addr() + 4096);
    EXPECT_EQ(buddy_alloc(h, 4097), nullptr);
}

// Lists 0 to 2 drained, so list 3 starts at A = 0x10F00 (unit 213); then the
// worked allocation of 20 bytes, its lookups, and the release from A + 5.
TEST_F(Reference, SplitLookupAndMergeOfTheWorkedExample)
{
    for (uint64_t size : {16, 16, 32, 64, 64})
        ASSERT_NE(alloc(size), 0u);
    for (unsigned k = 0; k < 3; ++k)
        ASSERT_TRUE(list(k).empty());
    ASSERT_EQ(list(3), std::vector<uintptr_t>{0x10F00});

    ASSERT_EQ(alloc(20), at(0x10F00));
    EXPECT_TRUE(list(3).empty());
    EXPECT_EQ(list(2), std::vector<uintptr_t>{0x10F40});
    EXPECT_EQ(list(1), std::vector<uintptr_t>{0x10F20});
    EXPECT_EQ(map_at(0x10F40), 2);
    EXPECT_EQ(map_at(0x10F20), 1);
    EXPECT_EQ(map_at(0x10F00), 0x81);
    EXPECT_EQ(map_at(0x10F10), 0x81);
    for (uintptr_t ref : {0x10F00, 0x10F11, 0x10F1F})
        EXPECT_EQ(buddy_msize(h_, ptr(ref)), 32u);
    EXPECT_EQ(buddy_msize(h_, ptr(0x10F20)), 0u);

    // The order-3 buddy at 0x10F80 is allocated, so the merge stops at order 3.
    buddy_free(h_, ptr(0x10F05));
    EXPECT_EQ(list(3), std::vector<uintptr_t>{0x10F00});
    EXPECT_TRUE(list(2).empty());
    EXPECT_TRUE(list(1).empty());
    EXPECT_EQ(map_at(0x10F00), 3);
    EXPECT_EQ(buddy_check(h_), BUDDY_CHECK_OK);
}

TEST_F(Reference, ExactFitInsertsNothingAndASplitLeavesOneBlockPerOrder)
{
    const auto lists_before = [&] {
        std::vector<std::vector<uintptr_t>> l;
        for (unsigned k = 0; k < 8; ++k)
            l.push_back(list(k));
        return l;
    }();
    // Exact fit: the front of list 5 leaves, nothing else moves.
    ASSERT_EQ(alloc(512), at(0x10200));
    for (unsigned k = 0; k < 8; ++k) {
        auto want = lists_before[k];
        if (k == 5)
            want.erase(want.begin());
        EXPECT_EQ(list(k), want) << "order " << k;
    }
    // Drain orders 0 and 1; a 16-byte request then splits 0x101C0 (order 2)
    // and keeps its lowest unit, leaving 0x101E0 on list 1, 0x101D0 on list 0.
    for (uint64_t size : {16, 16, 32})
        ASSERT_NE(alloc(size), 0u);
    ASSERT_EQ(alloc(16), at(0x101C0));
    EXPECT_EQ(list(1), std::vector<uintptr_t>{0x101E0});
    EXPECT_EQ(list(0), std::vector<uintptr_t>{0x101D0});
    EXPECT_EQ(list(2), std::vector<uintptr_t>{0x10F80});
    // The upper half that the split just freed is what the next request takes.
    EXPECT_EQ(alloc(16), at(0x101D0));
    EXPECT_EQ(buddy_check(h_), BUDDY_CHECK_OK);
}

TEST_F(Reference, AReleasedBlockIsTheNextOneServed)
{
    // 0x10200 is an upper half whose buddy lies below the block area.
    ASSERT_EQ(alloc(512), at(0x10200));
    buddy_free(h_, ptr(0x10200));
    EXPECT_EQ(list(5).front(), 0x10200);
    EXPECT_EQ(alloc(512), at(0x10200));
}

TEST_F(Reference, LookupAnswersFromEveryByteOfAnAllocatedBlockOnly)
{
    ASSERT_EQ(alloc(256), at(0x10E00));
    for (uintptr_t ref = 0x10E00; ref < 0x10F00; ++ref)
        ASSERT_EQ(buddy_msize(h_, ptr(ref)), 256u) << std::hex << ref;
    const sbuddy &b = sbuddy_of(h_);
    EXPECT_EQ(buddy_msize(h_, ptr(0x10DFF)), 0u); // inside free 0x10C00
    EXPECT_EQ(buddy_msize(h_, ptr(0x10F00)), 0u); // first unit of a free block
    EXPECT_EQ(buddy_msize(h_, reinterpret_cast<void *>(b.base - 1)), 0u);
    EXPECT_EQ(buddy_msize(h_, reinterpret_cast<void *>(b.base + b.total_size)), 0u);
    EXPECT_EQ(buddy_msize(h_, nullptr), 0u);
    EXPECT_EQ(buddy_msize(h_, h_), 0u);
    EXPECT_EQ(buddy_msize(h_, b.map), 0u);
}

TEST_F(Reference, ReleasesOfAddressesInNoAllocatedBlockChangeNothing)
{
    ASSERT_EQ(alloc(256), at(0x10E00));
    const sbuddy &b = sbuddy_of(h_);
    const auto before = arena_.snapshot();
    void *const bogus[] = {
        nullptr, h_, b.map, b.map + 5, reinterpret_cast<void *>(b.base - 1),
        reinterpret_cast<void *>(b.base + b.total_size), ptr(0x10400), ptr(0x10408),
        ptr(0x10500), arena_.data() + 4095,
    };
    for (void *p : bogus)
        buddy_free(h_, p);
    EXPECT_EQ(arena_.snapshot(), before);
}

TEST_F(Reference, AnyAddressInsideABlockReleasesIt)
{
    ASSERT_EQ(alloc(256), at(0x10E00));
    buddy_free(h_, ptr(0x10E00 + 200));
    EXPECT_EQ(buddy_msize(h_, ptr(0x10E00)), 0u);
    EXPECT_EQ(list(4), std::vector<uintptr_t>{0x10E00});
    EXPECT_EQ(buddy_get_total_free(h_), 3648u);
    EXPECT_EQ(buddy_check(h_), BUDDY_CHECK_OK);
}

// Buddies L = 0x10FC0 and U = 0x10FD0, both allocated after orders 0 drain.
TEST_F(Reference, MergingAndSecondReleasesOfBuddies)
{
    for (uint64_t size : {16, 16})
        ASSERT_NE(alloc(size), 0u);
    ASSERT_EQ(alloc(16), at(0x10FC0));
    ASSERT_EQ(alloc(16), at(0x10FD0));

    // Lower first: its buddy is in use, so it goes alone to list 0.
    buddy_free(h_, ptr(0x10FC0));
    EXPECT_EQ(list(0), std::vector<uintptr_t>{0x10FC0});
    EXPECT_EQ(buddy_msize(h_, ptr(0x10FC0)), 0u);
    auto before = arena_.snapshot();
    buddy_free(h_, ptr(0x10FC0)); // second release: ignored
    EXPECT_EQ(arena_.snapshot(), before);

    // Upper next: merges down into one order-1 block at the lower address
    // (its buddy 0x10FE0 is in use, so it stops there).
    buddy_free(h_, ptr(0x10FD0));
    EXPECT_TRUE(list(0).empty());
    EXPECT_EQ(list(1), std::vector<uintptr_t>{0x10FC0});
    EXPECT_EQ(map_at(0x10FC0), 1);
    // Neither former start reads as in use, and releasing them again, which
    // would put an overlapping block on a list, is ignored.
    EXPECT_EQ(buddy_msize(h_, ptr(0x10FD0)), 0u);
    EXPECT_EQ(buddy_msize(h_, ptr(0x10FC0)), 0u);
    before = arena_.snapshot();
    buddy_free(h_, ptr(0x10FD0));
    buddy_free(h_, ptr(0x10FC0));
    EXPECT_EQ(arena_.snapshot(), before);
    EXPECT_EQ(buddy_check(h_), BUDDY_CHECK_OK);

    // The same pair released upper first gives the same block.
    ASSERT_EQ(alloc(16), at(0x10FC0));
    ASSERT_EQ(alloc(16), at(0x10FD0));
    buddy_free(h_, ptr(0x10FD0));
    buddy_free(h_, ptr(0x10FC0));
    EXPECT_EQ(list(1), std::vector<uintptr_t>{0x10FC0});
    EXPECT_EQ(buddy_check(h_), BUDDY_CHECK_OK);
}

TEST_F(Reference, AFreedBlockKeepsNoUsableMarks)
{
    ASSERT_EQ(alloc(256), at(0x10E00));
    buddy_free(h_, ptr(0x10E00));
    const auto before = arena_.snapshot();
    for (uintptr_t ref = 0x10E00; ref < 0x10F00; ref += 16) {
        EXPECT_EQ(buddy_msize(h_, ptr(ref)), 0u) << std::hex << ref;
        buddy_free(h_, ptr(ref));
    }
    EXPECT_EQ(arena_.snapshot(), before);
}

TEST_F(Reference, QueriesFollowTheFreeBlocks)
{
    EXPECT_EQ(buddy_get_largest_free(h_), 1024u);
    ASSERT_EQ(alloc(1024), at(0x10400));
    ASSERT_EQ(alloc(1024), at(0x10800));
    EXPECT_EQ(buddy_get_largest_free(h_), 512u);
    EXPECT_EQ(buddy_get_total_free(h_), 3648u - 2048u);
    uint64_t counts[10];
    EXPECT_EQ(buddy_get_free_counts(h_, counts, 10), 8u);
    const uint64_t want[10] = {2, 1, 2, 1, 1, 2, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint64_t>(counts, counts + 10), std::vector<uint64_t>(want, want + 10));
    EXPECT_EQ(buddy_get_smallest_size(h_), 16u);
    EXPECT_EQ(buddy_get_largest_size(h_), 2048u);
    EXPECT_EQ(buddy_get_total_size(h_), 3648u);
}

TEST_F(Reference, DeinitChangesNothing)
{
    ASSERT_EQ(alloc(100), at(0x10F00));
    const auto before = arena_.snapshot();
    buddy_deinit(h_);
    EXPECT_EQ(arena_.snapshot(), before);
    EXPECT_EQ(buddy_msize(h_, ptr(0x10F00)), 128u);
    buddy_free(h_, ptr(0x10F00));
    EXPECT_EQ(buddy_get_total_free(h_), 3648u);
    EXPECT_EQ(alloc(100), at(0x10F00));
}

TEST_F(Reference, ReleasingEverythingRestoresTheCarving)
{
    std::vector<std::set<uintptr_t>> initial;
    for (unsigned k = 0; k < 8; ++k)
        initial.push_back(list_set(k));
    std::vector<uintptr_t> live;
    for (uintptr_t p; (p = alloc(16)) != 0;)
        live.push_back(p);
    EXPECT_EQ(live.size(), 228u);
    EXPECT_EQ(buddy_get_total_free(h_), 0u);
    EXPECT_EQ(buddy_get_largest_free(h_), 0u);
    std::shuffle(live.begin(), live.end(), std::mt19937_64(7));
    for (uintptr_t p : live)
        buddy_free(h_, reinterpret_cast<void *>(p));
    for (unsigned k = 0; k < 8; ++k)
        EXPECT_EQ(list_set(k), initial[k]) << "order " << k;
    EXPECT_EQ(buddy_get_total_free(h_), 3648u);
    EXPECT_EQ(buddy_check(h_), BUDDY_CHECK_OK);
}

} // namespace
