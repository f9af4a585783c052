// Allocation with growth: the expansion size of each flag combination, the
// search order from `current`, the sorted insertion of new regions, every
// way a growth can fail, and the second ask of BUDDY_EXPAND_FALLBACK.

#include <gtest/gtest.h>

#include "ebuddy_support.h"

namespace {

constexpr uint64_t MiB = World::MiB;

struct SizeCase {
    uint32_t flags;
    uint64_t initial_size;
    std::vector<uint64_t> requests; // each repeated until it makes the heap grow once
    std::vector<uint64_t> sizes;    // what cb_alloc is asked for, in order
};

// Regions come from a bump pointer above the allocator's own area.
TEST(EbuddyGrow, ExpansionSizeFollowsTheFlags)
{
    constexpr uint32_t R = BUDDY_EXPAND_RELEASE, P = BUDDY_EXPAND_POW2, L = BUDDY_EXPAND_LARGE,
                       M = BUDDY_EXPAND_MONOTONIC;
    const SizeCase cases[] = {
        // 6 x 4064 + 32768 = 57152 -> 65536; then the basis is the last size.
        {P | L | M, 4064, {4064, 4064, 4064}, {65536, 524288, 4194304}},
        // Above 0xFFFF the slack is half the request: 6 x 100000 + 50000.
        {P | L | M, 4064, {4064, 100000}, {65536, 1048576}},
        {R | P | L | M, 4064, {4064, 4064}, {65536, 524288}},
        {P, 4064, {4064, 4064, 5000, 100000}, {8192, 8192, 16384, 262144}},
        {P, 4096, {4096}, {8192}},
        {P, 4097, {0}, {16384}},
        {0, 1024, {3000}, {6000}},
        {0, 4064, {0, 5000}, {8128, 10000}},
        {L, 4064, {4064, 4064, 100000}, {57152, 57152, 650000}},
        {M, 4064, {4064, 4064, 4064}, {8128, 16256, 32512}},
        {M, 4064, {4064, 100000}, {8128, 200000}},
        // The slack follows the request, not the basis: 6 x 375680 + 32768.
        {L | M, 4064, {4064, 4064, 4064}, {57152, 375680, 2286848}},
        {P | L, 4064, {4064, 4064}, {65536, 65536}},
        {P | M, 4064, {4064, 4064, 4064}, {8192, 16384, 32768}},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << ", initial " << c.initial_size);
        World w;
        RegionSource src;
        uintptr_t bump = w.at(World::home + MiB);
        src.provider = [&](uint64_t size) {
            const uintptr_t a = bump;
            bump = (bump + size + 0xFFFF) & ~uintptr_t{0xFFFF};
            return a;
        };
        buddy_allocator *h = src.create(w.ptr(World::home), c.initial_size, 16, 16, c.flags);
        ASSERT_NE(h, nullptr);
        for (const uint64_t request : c.requests) {
            const size_t before = src.calls.size();
            for (int i = 0; i < 10000 && src.calls.size() == before; ++i)
                if (buddy_alloc(h, request) == nullptr && src.calls.size() == before)
                    FAIL() << "refused without asking for a region";
            ASSERT_EQ(src.calls.size(), before + 1) << "request " << request;
            EXPECT_EQ(ebuddy_of(h).last_size, src.calls.back().size);
        }
        EXPECT_EQ(src.alloc_sizes(), c.sizes);
        EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
    }
}

struct Wrap {
    uint32_t flags;
    uint64_t request;
    std::vector<uint64_t> asked; // empty: refused before any callback
};

TEST(EbuddyGrow, RequestsWhoseExpansionWrapsAreRefusedBeforeAnyCallback)
{
    constexpr uint32_t F = BUDDY_EXPAND_FALLBACK;
    const uint64_t top = uint64_t{1} << 63;
    const Wrap cases[] = {
        {0, top, {}},
        {0, UINT64_MAX, {}},
        {BUDDY_EXPAND_MONOTONIC, top, {}},
        {BUDDY_EXPAND_LARGE, UINT64_MAX / 6 + 1, {}},
        // 6x still fits; the slack of x/2 does not.
        {BUDDY_EXPAND_LARGE, UINT64_MAX / 6, {}},
        {BUDDY_EXPAND_POW2, (top >> 1) + 1, {}},
        {BUDDY_EXPAND_POW2, top - 1, {}},
        {BUDDY_EXPAND_POW2 | F, top - 1, {}},
        // The largest figures that fit are asked for as they are; the
        // callback's null then fails the request with nothing changed.
        {0, top - 1, {UINT64_MAX - 1}},
        {BUDDY_EXPAND_POW2, top >> 1, {top}},
        {BUDDY_EXPAND_LARGE, uint64_t{1} << 61, {6 * (uint64_t{1} << 61) + (uint64_t{1} << 60)}},
        {BUDDY_EXPAND_POW2, 4096, {8192}},
        // With 16-byte units the least region for a block of 2^k is about
        // 2.1 x 2^k, more than twice the request: for 2^62 it is not smaller
        // than 2^63 (and under POW2 would not even fit), so it is not asked.
        {F, top >> 1, {top}},
        {BUDDY_EXPAND_POW2 | F, top >> 1, {top}},
        // 6 x 2^61 + 2^60, then the least for 2^61; under POW2, 6.5 x 2^60
        // and 2.1 x 2^60, each rounded up.
        {BUDDY_EXPAND_LARGE | F, top >> 2, {13 * (top >> 3), buddy_min_area_for_block(top >> 2, 16)}},
        {BUDDY_EXPAND_LARGE | BUDDY_EXPAND_POW2 | F, top >> 3, {top, top >> 1}},
    };
    for (const Wrap &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << ", request " << c.request);
        World w;
        RegionSource src;
        buddy_allocator *h = src.create(w.ptr(World::home), 4096, 16, 4, c.flags);
        ASSERT_NE(h, nullptr);
        ASSERT_NE(buddy_alloc(h, 16), nullptr);
        const std::vector<ebuddy_region> table = regions_of(h);
        EXPECT_EQ(buddy_alloc(h, c.request), nullptr);
        EXPECT_EQ(src.alloc_sizes(), c.asked);
        EXPECT_TRUE(src.freed().empty());
        EXPECT_EQ(ebuddy_of(h).region_count, 1u);
        EXPECT_EQ(ebuddy_of(h).current, 0u);
        EXPECT_EQ(ebuddy_of(h).last_size, 4096u);
        EXPECT_EQ(live_counts(h), std::vector<uint64_t>{2});
        EXPECT_EQ(regions_of(h)[0].end, table[0].end);
    }
}

class EbuddyHeap : public HeapFixture {};

TEST_F(EbuddyHeap, NewRegionsGoInAddressOrderAndBecomeCurrent)
{
    make(8, 0);
    struct Step {
        uint64_t offset;
        std::vector<uint64_t> starts; // offsets; World::home is the embedded area
        uint64_t current;
    };
    const Step steps[] = {
        {40 * MiB, {World::home, 40 * MiB}, 1},
        {8 * MiB, {8 * MiB, World::home, 40 * MiB}, 0},
        {36 * MiB, {8 * MiB, World::home, 36 * MiB, 40 * MiB}, 2},
        {4 * MiB, {4 * MiB, 8 * MiB, World::home, 36 * MiB, 40 * MiB}, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << "region at " << s.offset / MiB << " MiB");
        const size_t calls = src.calls.size();
        EXPECT_EQ(grow_at(s.offset), w.at(s.offset) + 0x2000);
        ASSERT_EQ(src.calls.size(), calls + 1);
        EXPECT_EQ(src.calls.back().size, 16384u);
        // The callback ran before the table changed.
        EXPECT_EQ(src.calls.back().starts.size(), s.starts.size() - 1);

        const std::vector<ebuddy_region> table = regions_of(h);
        ASSERT_EQ(table.size(), s.starts.size());
        for (size_t i = 0; i < table.size(); ++i) {
            const uintptr_t start = s.starts[i] == World::home ? ebuddy_of(h).own_start : w.at(s.starts[i]);
            EXPECT_EQ(table[i].start, start) << i;
            if (s.starts[i] == World::home) {
                EXPECT_EQ(table[i].end, E + 8192);
                EXPECT_EQ(table[i].live, 1u);
            } else {
                EXPECT_EQ(table[i].end, start + 16384);
                EXPECT_EQ(addr_of(table[i].static_buddy), start);
                EXPECT_EQ(table[i].live, 1u);
            }
        }
        EXPECT_EQ(current(), s.current);
        EXPECT_EQ(ebuddy_of(h).last_size, 16384u);
        EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
    }
}

// Three regions, each with one free 4096-byte block: which one serves a
// 4096-byte request shows where the search began and which way it went.
TEST_F(EbuddyHeap, SearchStartsAtCurrentAndWrapsAround)
{
    make(3, 0);
    const uintptr_t A1 = w.at(40 * MiB), A2 = w.at(48 * MiB);
    ASSERT_EQ(grow_at(40 * MiB), A1 + 0x2000);
    ASSERT_EQ(grow_at(48 * MiB), A2 + 0x2000);
    ASSERT_EQ(region_starts(h), (std::vector<uintptr_t>{ebuddy_of(h).own_start, A1, A2}));
    ASSERT_EQ(current(), 2u);

    struct Step {
        const char *what;
        uintptr_t release; // before the request, 0 for none
        uintptr_t served;  // 0: refused
        uint64_t current;
    };
    const Step steps[] = {
        {"current serves although 0 and 1 could", 0, A2 + 0x1000, 2},
        {"2 is spent: wraps to 0", 0, E + 0x1000, 0},
        {"0 is spent: moves on to 1", 0, A1 + 0x1000, 1},
        {"1 is spent, 2 has one again", A2 + 0x1000, A2 + 0x1000, 2},
        {"from 2, only 1 can serve: 2, 0, 1", A1 + 0x1000, A1 + 0x1000, 1},
        {"none can serve and the table is full", 0, 0, 1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        if (s.release != 0)
            buddy_free(h, ptr_at(s.release));
        EXPECT_EQ(addr_of(buddy_alloc(h, 4096)), s.served);
        EXPECT_EQ(current(), s.current);
        EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
    }
    EXPECT_EQ(src.alloc_sizes().size(), 2u);
    EXPECT_EQ(ebuddy_of(h).region_count, 3u);
    EXPECT_EQ(live_counts(h), (std::vector<uint64_t>{2, 2, 2}));
}

TEST_F(EbuddyHeap, FailingCallbackChangesNothing)
{
    make(4, BUDDY_EXPAND_RELEASE);
    grow_at(40 * MiB);
    ASSERT_NE(buddy_alloc(h, 4096), nullptr);
    ASSERT_EQ(current(), 1u);
    const std::vector<ebuddy_region> before = regions_of(h);

    src.next.push_back(0);
    EXPECT_EQ(buddy_alloc(h, 5000), nullptr);
    EXPECT_EQ(src.alloc_sizes(), (std::vector<uint64_t>{16384, 16384}));
    EXPECT_TRUE(src.freed().empty());
    EXPECT_EQ(region_starts(h), (std::vector<uintptr_t>{before[0].start, before[1].start}));
    EXPECT_EQ(live_counts(h), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(current(), 1u);
    EXPECT_EQ(ebuddy_of(h).last_size, 16384u);
}

TEST_F(EbuddyHeap, MemoryWithoutRoomForAStaticBuddyGoesBackAtOnce)
{
    make(4, 0);
    // 16384 bytes from here would wrap: buddy_init refuses, touching nothing.
    const uintptr_t doomed = UINTPTR_MAX - 4095;
    src.next.push_back(doomed);
    EXPECT_EQ(buddy_alloc(h, 5000), nullptr);
    ASSERT_EQ(src.calls.size(), 2u);
    EXPECT_TRUE(src.calls[0].is_alloc);
    EXPECT_FALSE(src.calls[1].is_alloc);
    EXPECT_EQ(src.calls[1].address, doomed);
    EXPECT_EQ(src.calls[1].starts, std::vector<uintptr_t>{E + 216});
    EXPECT_EQ(ebuddy_of(h).region_count, 1u);
    EXPECT_EQ(ebuddy_of(h).last_size, 8192u);
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
}

// 2 x 3000 = 6000 bytes at a multiple of 4096 hold no 4096-byte block.
TEST_F(EbuddyHeap, RegionTooSmallForTheRequestStaysEmptyAndServesLater)
{
    h = src.create(w.ptr(World::home), 1024, 16, 4, BUDDY_EXPAND_RELEASE);
    ASSERT_NE(h, nullptr);
    const uintptr_t A = w.at(40 * MiB);
    src.next.push_back(A);
    EXPECT_EQ(buddy_alloc(h, 3000), nullptr);
    EXPECT_EQ(src.alloc_sizes(), std::vector<uint64_t>{6000});
    ASSERT_EQ(regions_of(h).size(), 2u);
    const ebuddy_region r = regions_of(h)[1];
    EXPECT_EQ(r.start, A);
    EXPECT_EQ(r.end, A + 6000);
    EXPECT_EQ(r.live, 0u);
    EXPECT_EQ(current(), 1u);
    EXPECT_EQ(ebuddy_of(h).last_size, 6000u);
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);

    // Searched first, it serves the next small request; released, that block
    // is its last, and only then does the region go back.
    void *p = buddy_alloc(h, 16);
    EXPECT_EQ(addr_of(p), A + 0x230);
    EXPECT_EQ(live_counts(h), (std::vector<uint64_t>{1, 1}));
    buddy_free(h, p);
    EXPECT_EQ(src.freed(), std::vector<uintptr_t>{A});
    EXPECT_EQ(ebuddy_of(h).region_count, 1u);
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
}

TEST_F(EbuddyHeap, RequestOfZeroIsTheSmallestBlock)
{
    make(4, 0);
    void *p = buddy_alloc(h, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(buddy_msize(h, p), 16u);
    EXPECT_EQ(live_counts(h), std::vector<uint64_t>{2});
    EXPECT_TRUE(src.calls.empty());
}

// BUDDY_EXPAND_FALLBACK. A request of 5000 needs an 8192-byte block; the
// least region that holds one wherever it lies is 17663 bytes
// (buddy_min_area_for_block(5000, 16)). Regions come from 1 MiB slots above
// the area, and the source refuses any size above `limit`.
struct Fallback {
    const char *what;
    uint32_t flags;
    uint64_t limit;
    std::vector<uint64_t> asked;  // every cb_alloc size, in order, over two requests of 5000
    std::vector<uint64_t> region; // sizes of the regions entered
};

// Under fallback growth a region that cannot serve its request does not stay:
// 2 x 10000 bytes at a slot start hold their bookkeeping where a 16384-byte
// block would begin, and no aligned 16384 fits above it. That region goes
// back at once and the least region for the request replaces it; without the
// flag the region stays, empty, and the request fails.
TEST(EbuddyGrow, FallbackReplacesARegionTooSmallForItsRequest)
{
    const uint64_t least = buddy_min_area_for_block(10000, 16);
    for (const uint32_t flags : {BUDDY_EXPAND_FALLBACK, 0u}) {
        SCOPED_TRACE(flags);
        World w;
        RegionSource src;
        uint64_t slot = 40;
        src.provider = [&](uint64_t) { return w.at(slot++ * World::MiB); };
        buddy_allocator *h = src.create(w.ptr(World::home), 8192, 16, 8, flags);
        ASSERT_NE(h, nullptr);
        void *p = buddy_alloc(h, 10000);
        if (flags != 0) {
            EXPECT_EQ(src.alloc_sizes(), (std::vector<uint64_t>{20000, least}));
            EXPECT_EQ(src.freed(), std::vector<uintptr_t>{w.at(40 * World::MiB)});
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(buddy_msize(h, p), 16384u);
            EXPECT_EQ(regions_of(h).size(), 2u);
            EXPECT_EQ(ebuddy_of(h).last_size, least);
        } else {
            EXPECT_EQ(src.alloc_sizes(), std::vector<uint64_t>{20000});
            EXPECT_TRUE(src.freed().empty());
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(regions_of(h).size(), 2u) << "the empty region stays";
        }
        EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
    }
}

TEST(EbuddyGrow, FallbackAsksOnceMoreForTheLeastThatServes)
{
    constexpr uint32_t P = BUDDY_EXPAND_POW2, L = BUDDY_EXPAND_LARGE, M = BUDDY_EXPAND_MONOTONIC,
                       F = BUDDY_EXPAND_FALLBACK;
    const Fallback cases[] = {
        // 6 x 8192 + 32768 refused; then the least, twice over.
        {"large", L | F, 20000, {81920, 17663, 81920, 17663}, {17663, 17663}},
        // The second ask is rounded up as the first: 131072, then 32768. A
        // 32768-byte region at a slot start serves both requests.
        {"pow2", P | L | F, 40000, {131072, 32768}, {32768}},
        // The growth basis starts from the last size obtained: 6 x 17663 +
        // 32768 = 138746.
        {"monotonic", L | M | F, 20000, {81920, 17663, 138746, 17663}, {17663, 17663}},
        {"the source has enough", L | F, 1 << 20, {81920}, {81920}},
        {"the source refuses the least as well", L | F, 17662, {81920, 17663, 81920, 17663}, {}},
        {"no fallback without the flag", L, 20000, {81920, 81920}, {}},
        // 2 x 8192 is below the least already: nothing smaller to ask for.
        {"first ask below the least", F, 16383, {16384, 16384}, {}},
        // A 16384-byte region at a slot start serves an 8192 in its upper half.
        {"twice the request serves", F, 1 << 20, {16384, 16384}, {16384, 16384}},
    };
    for (const Fallback &c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        RegionSource src;
        uint64_t slot = 40;
        src.provider = [&](uint64_t size) { return size > c.limit ? 0 : w.at(slot++ * World::MiB); };
        buddy_allocator *h = src.create(w.ptr(World::home), 8192, 16, 8, c.flags);
        ASSERT_NE(h, nullptr);
        for (int i = 0; i < 2; ++i) {
            const std::vector<uintptr_t> starts = region_starts(h);
            const std::vector<uint64_t> live = live_counts(h);
            const uint64_t last = ebuddy_of(h).last_size, cur = ebuddy_of(h).current;
            void *p = buddy_alloc(h, 5000);
            if (p == nullptr) {
                // Nothing obtained: nothing changed.
                EXPECT_EQ(region_starts(h), starts);
                EXPECT_EQ(live_counts(h), live);
                EXPECT_EQ(ebuddy_of(h).last_size, last);
                EXPECT_EQ(ebuddy_of(h).current, cur);
            } else if (regions_of(h).size() > starts.size()) {
                // Served from the region just entered, its 8192-aligned block.
                const ebuddy_region r = regions_of(h)[ebuddy_of(h).current];
                EXPECT_EQ(addr_of(p), r.start + 0x2000);
                EXPECT_EQ(ebuddy_of(h).last_size, r.end - r.start);
            }
        }
        EXPECT_EQ(src.alloc_sizes(), c.asked);
        std::vector<uint64_t> sizes;
        for (const ebuddy_region &r : regions_of(h))
            if (r.start != ebuddy_of(h).own_start)
                sizes.push_back(r.end - r.start);
        EXPECT_EQ(sizes, c.region);
        EXPECT_TRUE(src.freed().empty());
        EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
    }
}

// The least region serves wherever the source puts it: every offset of an
// 8192-byte period. Each region goes back on its release and the next comes
// one byte further on.
TEST(EbuddyGrow, FallbackRegionServesAtEveryAlignment)
{
    World w;
    RegionSource src;
    uint64_t offset = 0;
    src.provider = [&](uint64_t size) { return size > 17663 ? 0 : w.at(40 * World::MiB + offset); };
    buddy_allocator *h =
        src.create(w.ptr(World::home), 8192, 16, 2, BUDDY_EXPAND_LARGE | BUDDY_EXPAND_FALLBACK | BUDDY_EXPAND_RELEASE);
    ASSERT_NE(h, nullptr);
    for (offset = 0; offset < 8192; ++offset) {
        const uintptr_t start = w.at(40 * World::MiB + offset);
        const uintptr_t p = addr_of(buddy_alloc(h, 5000));
        ASSERT_NE(p, 0u) << "offset " << offset;
        ASSERT_TRUE(p >= start && p + 8192 <= start + 17663) << "offset " << offset;
        buddy_free(h, ptr_at(p));
        ASSERT_EQ(src.freed().back(), start);
    }
    EXPECT_EQ(src.alloc_sizes().size(), 2u * 8192);
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
}

} // namespace
