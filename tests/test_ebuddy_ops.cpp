// Release, lookup, teardown, trim and statistics of an extendable buddy whose
// regions lie below and above its own area, and what a release would give back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "ebuddy_support.h"

namespace {

constexpr uint64_t MiB = World::MiB;
constexpr uint64_t home = World::home;

class EbuddyOps : public HeapFixture {};

struct GiveBack {
    std::vector<uint64_t> grow_order; // offsets of the three expansion regions
    uint64_t released;                // offset of the region whose block goes
    std::vector<uint64_t> starts_after;
    uint64_t current_before;
    uint64_t current_after;
};

// Four entries, 16 MiB | home | 40 MiB | 48 MiB; the release of a region's
// only block removes it, and cb_free sees the table already without it.
TEST_F(EbuddyOps, LastReleaseGivesTheRegionBackUnderRelease)
{
    const uint64_t lo = 16 * MiB, mid = 40 * MiB, hi = 48 * MiB;
    const GiveBack cases[] = {
        {{lo, mid, hi}, mid, {lo, home, hi}, 3, 0}, // current past the end: 0
        {{lo, mid, hi}, lo, {home, mid, hi}, 3, 0},
        {{hi, lo, mid}, mid, {lo, home, hi}, 2, 2}, // still below the count: kept
        {{lo, hi, mid}, hi, {lo, home, mid}, 2, 2},
        {{mid, hi, lo}, mid, {lo, home, hi}, 0, 0},
    };
    for (const GiveBack &c : cases) {
        SCOPED_TRACE(testing::Message() << "release the region at " << c.released / MiB << " MiB");
        World fresh;
        RegionSource s;
        buddy_allocator *g = s.create(fresh.ptr(home), 8192, 16, 4, BUDDY_EXPAND_RELEASE);
        ASSERT_NE(g, nullptr);
        for (const uint64_t off : c.grow_order) {
            s.next.push_back(fresh.at(off));
            ASSERT_EQ(addr_of(buddy_alloc(g, 5000)), fresh.at(off) + 0x2000);
        }
        ASSERT_EQ(ebuddy_of(g).current, c.current_before);
        // The allocator must not touch the region once it is handed back.
        s.on_free = [&](uintptr_t a) { std::memset(ptr_at(a), 0xA5, 16384); };

        buddy_free(g, fresh.ptr(c.released + 0x2000));
        ASSERT_EQ(s.freed(), std::vector<uintptr_t>{fresh.at(c.released)});
        const RegionSource::Call &call = s.calls.back();
        EXPECT_FALSE(call.is_alloc);
        std::vector<uintptr_t> want;
        for (const uint64_t off : c.starts_after)
            want.push_back(off == home ? ebuddy_of(g).own_start : fresh.at(off));
        EXPECT_EQ(call.starts, want);
        EXPECT_EQ(call.current, c.current_after);
        EXPECT_EQ(call.check, BUDDY_CHECK_OK);
        EXPECT_EQ(region_starts(g), want);
        EXPECT_EQ(ebuddy_of(g).current, c.current_after);
        EXPECT_EQ(live_counts(g), (std::vector<uint64_t>{1, 1, 1}));
        EXPECT_EQ(buddy_check(g), BUDDY_CHECK_OK);
        // The freed slot takes a new region.
        s.next.push_back(fresh.at(c.released));
        EXPECT_EQ(addr_of(buddy_alloc(g, 5000)), fresh.at(c.released) + 0x2000);
        EXPECT_EQ(buddy_check(g), BUDDY_CHECK_OK);
    }
}

TEST_F(EbuddyOps, WithoutReleaseEmptiedRegionsStayAndServeAgain)
{
    make(4, 0);
    std::vector<void *> blocks;
    for (const uint64_t off : {16 * MiB, 40 * MiB, 48 * MiB})
        blocks.push_back(ptr_at(grow_at(off)));
    blocks.push_back(buddy_alloc(h, 4096)); // from the current region, 48 MiB
    blocks.push_back(buddy_alloc(h, 4096)); // 48 MiB has none left: wraps to 16 MiB
    ASSERT_EQ(addr_of(blocks[3]), w.at(48 * MiB) + 0x1000);
    ASSERT_EQ(addr_of(blocks[4]), w.at(16 * MiB) + 0x1000);
    EXPECT_EQ(live_counts(h), (std::vector<uint64_t>{2, 1, 1, 2}));
    for (void *p : blocks)
        buddy_free(h, p);
    EXPECT_EQ(start_offsets(), (std::vector<uint64_t>{16 * MiB, home, 40 * MiB, 48 * MiB}));
    EXPECT_EQ(live_counts(h), (std::vector<uint64_t>{0, 1, 0, 0}));
    EXPECT_TRUE(src.freed().empty());
    EXPECT_EQ(buddy_get_total_free(h), buddy_get_total_size(h));
    // Served from the region that served last, without a callback.
    EXPECT_EQ(addr_of(buddy_alloc(h, 5000)), w.at(16 * MiB) + 0x2000);
    EXPECT_EQ(src.alloc_sizes().size(), 3u);
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
}

// Addresses that release nothing must leave every count where it was, even
// under BUDDY_EXPAND_RELEASE where a count of 0 hands a region back.
TEST_F(EbuddyOps, ReleasesOfNoLiveBlockMoveNoCount)
{
    make(4, BUDDY_EXPAND_RELEASE);
    const uintptr_t A = w.at(40 * MiB);
    // A block of the embedded region, released already.
    void *mine = buddy_alloc(h, 3000);
    ASSERT_EQ(addr_of(mine), E + 0x1000);
    buddy_free(h, mine);
    const uintptr_t big_lo = grow_at(16 * MiB);
    const uintptr_t big = grow_at(40 * MiB);
    void *own = buddy_alloc(h, 16); // 40 MiB is current and serves it
    ASSERT_EQ(addr_of(own), A + 0x4A0);
    void *gone = buddy_alloc(h, 4096);
    ASSERT_EQ(addr_of(gone), A + 0x1000);
    buddy_free(h, gone);
    ASSERT_EQ(live_counts(h), (std::vector<uint64_t>{1, 1, 2}));

    Arena foreign(4096);
    const sbuddy &sa = sbuddy_of(regions_of(h)[2].static_buddy);
    const struct {
        const char *what;
        uintptr_t address;
    } cases[] = {
        {"null", 0},
        {"foreign memory", foreign.addr()},
        {"the allocator's header", E},
        {"its region table", E + 100},
        {"the embedded static buddy's header", E + 224},
        {"the embedded block map", E + 450},
        {"an expansion region's first byte", A},
        {"its block map", addr_of(sa.map) + 7},
        {"the gap before its first block", sa.base - 1},
        {"one past its end", A + 16384},
        {"the gap between two regions", w.at(20 * MiB)},
        {"below every region", w.at(1 * MiB)},
        {"above every region", w.at(60 * MiB)},
        {"a block released already", A + 0x1000},
        {"inside a block released already", A + 0x1000 + 700},
        {"the first unit of a free block", A + 0x4C0},
        {"an embedded block released already", E + 0x1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<ebuddy_region> before = regions_of(h);
        const uint64_t cur = current();
        const uint64_t free_bytes = buddy_get_total_free(h);
        EXPECT_EQ(buddy_msize(h, ptr_at(c.address)), 0u);
        buddy_free(h, ptr_at(c.address));
        buddy_free(h, ptr_at(c.address));
        const std::vector<ebuddy_region> after = regions_of(h);
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].start, before[i].start);
            EXPECT_EQ(after[i].live, before[i].live);
        }
        EXPECT_EQ(current(), cur);
        EXPECT_EQ(buddy_get_total_free(h), free_bytes);
        EXPECT_TRUE(src.freed().empty());
        EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
    }
    // The counts are still exact: the region goes back on its last block.
    buddy_free(h, own);
    EXPECT_TRUE(src.freed().empty());
    buddy_free(h, ptr_at(big));
    EXPECT_EQ(src.freed(), std::vector<uintptr_t>{A});
    buddy_free(h, ptr_at(big_lo));
    EXPECT_EQ(src.freed(), (std::vector<uintptr_t>{A, w.at(16 * MiB)}));
    EXPECT_EQ(live_counts(h), std::vector<uint64_t>{1});
}

TEST_F(EbuddyOps, EmbeddedRegionIsNeverGivenBack)
{
    make(4, BUDDY_EXPAND_RELEASE);
    void *a = buddy_alloc(h, 100);
    void *b = buddy_alloc(h, 4000);
    EXPECT_EQ(live_counts(h), std::vector<uint64_t>{3});
    buddy_free(h, b);
    buddy_free(h, a);
    buddy_free(h, a);
    buddy_free(h, b);
    EXPECT_EQ(live_counts(h), std::vector<uint64_t>{1});
    EXPECT_TRUE(src.calls.empty());
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
}

// Any address inside a live block releases it, once.
TEST_F(EbuddyOps, ReleaseFromInsideALiveBlock)
{
    make(4, BUDDY_EXPAND_RELEASE);
    const uintptr_t block = grow_at(40 * MiB);
    void *small = buddy_alloc(h, 16);
    buddy_free(h, ptr_at(block + 5000));
    EXPECT_EQ(live_counts(h), (std::vector<uint64_t>{1, 1}));
    EXPECT_EQ(buddy_msize(h, ptr_at(block)), 0u);
    buddy_free(h, ptr_at(block + 6000));
    EXPECT_EQ(live_counts(h), (std::vector<uint64_t>{1, 1}));
    EXPECT_TRUE(src.freed().empty());
    buddy_free(h, small);
    EXPECT_EQ(src.freed(), std::vector<uintptr_t>{w.at(40 * MiB)});
}

// Tables of 1 to 24 entries, regions scattered with gaps and at odd
// alignments: lookup finds every block and nothing in between.
TEST_F(EbuddyOps, LookupFindsTheRegionForEveryTableSize)
{
    make(24, 0);
    void *own = buddy_alloc(h, 300);
    ASSERT_NE(own, nullptr);
    struct Block {
        uintptr_t start;
        uintptr_t end;
        uintptr_t block;
        uint64_t size;
    };
    std::vector<Block> blocks = {{ebuddy_of(h).own_start, E + 8192, addr_of(own), 512}};
    const uint64_t slots[] = {40, 3, 57, 21, 33, 12, 48, 1, 62, 27, 36, 8, 52, 17, 44, 5, 59, 24, 38, 14, 55, 30, 10};
    auto check_all = [&] {
        for (const Block &b : blocks) {
            EXPECT_EQ(buddy_msize(h, ptr_at(b.block)), b.size);
            EXPECT_EQ(buddy_msize(h, ptr_at(b.block + b.size - 1)), b.size);
            EXPECT_EQ(buddy_msize(h, ptr_at(b.start - 1)), 0u);
            EXPECT_EQ(buddy_msize(h, ptr_at(b.end)), 0u);
            EXPECT_EQ(buddy_msize(h, ptr_at(b.end + 12345)), 0u);
        }
        EXPECT_EQ(buddy_msize(h, w.ptr(0)), 0u);
        EXPECT_EQ(buddy_msize(h, ptr_at(w.at(64 * MiB) - 1)), 0u);
    };
    check_all();
    for (size_t i = 0; i < std::size(slots); ++i) {
        SCOPED_TRACE(testing::Message() << (i + 2) << " entries");
        // Starts off every power-of-two boundary above 8 bytes.
        const uintptr_t start = w.at(slots[i] * MiB + 8 + 16 * i);
        src.next.push_back(start);
        void *p = buddy_alloc(h, 5000);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(ebuddy_of(h).region_count, i + 2);
        blocks.push_back({start, start + 16384, addr_of(p), 8192});
        check_all();
    }
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
}

TEST_F(EbuddyOps, LookupAnswersFromAnyAddressInsideABlockOnly)
{
    make(4, 0);
    const uintptr_t A = w.at(40 * MiB);
    const uintptr_t block = grow_at(40 * MiB);
    void *small = buddy_alloc(h, 20);
    ASSERT_EQ(addr_of(small), A + 0x4A0);
    for (uint64_t off : {0u, 1u, 4095u, 8191u})
        EXPECT_EQ(buddy_msize(h, ptr_at(block + off)), 8192u);
    EXPECT_EQ(buddy_msize(h, ptr_at(A + 0x4A0 + 31)), 32u);
    EXPECT_EQ(buddy_msize(h, ptr_at(A + 0x4C0)), 0u); // a free block
    EXPECT_EQ(buddy_msize(h, ptr_at(A)), 0u);         // the static header
    EXPECT_EQ(buddy_msize(h, ptr_at(A + 300)), 0u);   // the block map
    EXPECT_EQ(buddy_msize(h, nullptr), 0u);
}

TEST_F(EbuddyOps, TeardownReturnsRegionsInAddressOrderAndKeepsTheEmbeddedOne)
{
    make(6, BUDDY_EXPAND_POW2);
    void *own = buddy_alloc(h, 1000);
    for (const uint64_t off : {40 * MiB, 16 * MiB, 48 * MiB, 8 * MiB})
        ASSERT_NE(grow_at(off), 0u);
    ASSERT_EQ(start_offsets(), (std::vector<uint64_t>{8 * MiB, 16 * MiB, home, 40 * MiB, 48 * MiB}));
    const ebuddy_region embedded = regions_of(h)[2];
    EXPECT_EQ(embedded.live, 2u);

    buddy_deinit(h);
    EXPECT_EQ(src.freed(), (std::vector<uintptr_t>{w.at(8 * MiB), w.at(16 * MiB), w.at(40 * MiB),
                                                   w.at(48 * MiB)}));
    const ebuddy &e = ebuddy_of(h);
    EXPECT_EQ(e.region_count, 1u);
    EXPECT_EQ(e.current, 0u);
    EXPECT_EQ(e.regions()[0].start, embedded.start);
    EXPECT_EQ(e.regions()[0].end, embedded.end);
    EXPECT_EQ(e.regions()[0].static_buddy, embedded.static_buddy);
    EXPECT_EQ(e.regions()[0].live, 2u);
    EXPECT_EQ(e.initial_size, 8192u);
    EXPECT_EQ(e.last_size, 16384u);
    EXPECT_EQ(e.flags, BUDDY_EXPAND_POW2);
    EXPECT_EQ(buddy_msize(h, own), 1024u);
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);

    // Still usable: it grows again, and a second teardown returns only that.
    EXPECT_EQ(grow_at(24 * MiB), w.at(24 * MiB) + 0x2000);
    buddy_deinit(h);
    EXPECT_EQ(src.freed().size(), 5u);
    EXPECT_EQ(src.freed().back(), w.at(24 * MiB));
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
}

TEST_F(EbuddyOps, TeardownOfAHeapThatNeverGrewCallsNothing)
{
    make(4, BUDDY_EXPAND_RELEASE);
    const ebuddy_region before = regions_of(h)[0];
    buddy_deinit(h);
    EXPECT_TRUE(src.calls.empty());
    EXPECT_EQ(ebuddy_of(h).region_count, 1u);
    EXPECT_EQ(regions_of(h)[0].start, before.start);
    EXPECT_EQ(regions_of(h)[0].live, 1u);
}

// Embedded region: 7296 bytes in blocks of 128, 1024, 2048 and 4096. Each
// expansion region: 15200 bytes in blocks of 32, 64, 256, 512, 2048, 4096 and
// 8192, the last of which the growing request took.
TEST_F(EbuddyOps, StatisticsCombineTheRegions)
{
    make(4, 0);
    grow_at(16 * MiB); // index 0: the statistics do not depend on the embedded entry's place
    grow_at(40 * MiB);
    EXPECT_EQ(buddy_get_smallest_size(h), 16u);
    EXPECT_EQ(buddy_get_largest_size(h), 8192u);
    EXPECT_EQ(buddy_get_total_size(h), 7296u + 2 * 15200u);
    EXPECT_EQ(buddy_get_largest_free(h), 4096u);
    EXPECT_EQ(buddy_get_total_free(h), 7296u + 2 * (15200u - 8192u));

    uint64_t counts[12];
    EXPECT_EQ(buddy_get_free_counts(h, counts, 12), 10u);
    const uint64_t want[12] = {0, 2, 2, 1, 2, 2, 1, 3, 3, 0, 0, 0};
    for (unsigned k = 0; k < 12; ++k)
        EXPECT_EQ(counts[k], want[k]) << "order " << k;

    // The same figures as the regions' own static buddies give.
    uint64_t total = 0, free_bytes = 0, largest = 0, largest_free = 0;
    for (const ebuddy_region &r : regions_of(h)) {
        total += buddy_get_total_size(r.static_buddy);
        free_bytes += buddy_get_total_free(r.static_buddy);
        largest = std::max(largest, buddy_get_largest_size(r.static_buddy));
        largest_free = std::max(largest_free, buddy_get_largest_free(r.static_buddy));
    }
    EXPECT_EQ(buddy_get_total_size(h), total);
    EXPECT_EQ(buddy_get_total_free(h), free_bytes);
    EXPECT_EQ(buddy_get_largest_size(h), largest);
    EXPECT_EQ(buddy_get_largest_free(h), largest_free);

    // Taking every free 4096 leaves 2048 as the largest anywhere.
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(buddy_alloc(h, 4096), nullptr);
    EXPECT_EQ(buddy_get_largest_free(h), 2048u);
    EXPECT_EQ(buddy_get_total_free(h), 7296u + 2 * (15200u - 8192u) - 3 * 4096u);
}

// A forged link in one region makes the counts that follow the lists give
// 0 for the whole allocator, as they do for a static buddy, not the other
// regions' figures.
TEST_F(EbuddyOps, ABrokenRegionMakesTheCountsZero)
{
    SKIP_IN_CHECKED_BUILD();
    if (KESP_HARDENING == 0)
        GTEST_SKIP() << "a build without hardening does not check the links it counts";
    make(4, 0);
    grow_at(16 * MiB);
    grow_at(40 * MiB);
    sbuddy *b = reinterpret_cast<sbuddy *>(regions_of(h)[2].static_buddy);
    dlist_node *lists = b->free_lists();
    uint64_t k = 0;
    while (lists[k].next == &lists[k])
        ++k;
    ASSERT_LT(k, b->order_count) << "a non-empty free list";
    lists[k].next->next = reinterpret_cast<dlist_node *>(b->base + 8); // no aligned node
    EXPECT_EQ(buddy_get_total_free(h), 0u);
    uint64_t counts[12];
    EXPECT_EQ(buddy_get_free_counts(h, counts, 12), 0u);
    for (unsigned i = 0; i < 12; ++i)
        EXPECT_EQ(counts[i], 0u) << "order " << i;
}

class EbuddyTrim : public HeapFixture {};

struct TrimCase {
    const char *what;
    std::vector<uint64_t> grow_order; // offsets; each region holds one 8192-byte block
    std::vector<uint64_t> emptied;    // regions whose block is released before the trim
    uint64_t current_before;
    std::vector<std::vector<uint64_t>> seen; // the table at each cb_free, offsets
    uint64_t current_after;
};

// Without BUDDY_EXPAND_RELEASE emptied regions stay until the trim, which
// gives back exactly those, in ascending address order, each after its entry
// left the table.
TEST_F(EbuddyTrim, GivesBackExactlyTheEmptyExpansionRegions)
{
    const TrimCase cases[] = {
        // current keeps its index 2, which ends on the region at 40 MiB.
        {"current stays in range", {40 * MiB, 16 * MiB, 48 * MiB, 8 * MiB, 24 * MiB}, {16 * MiB, 48 * MiB, 8 * MiB},
         2,
         {{16 * MiB, 24 * MiB, home, 40 * MiB, 48 * MiB}, {24 * MiB, home, 40 * MiB, 48 * MiB}, {24 * MiB, home, 40 * MiB}},
         2},
        {"current falls off the end", {8 * MiB, 40 * MiB, 48 * MiB}, {40 * MiB, 48 * MiB}, 3,
         {{8 * MiB, home, 48 * MiB}, {8 * MiB, home}}, 0},
        {"every expansion region", {40 * MiB, 8 * MiB}, {40 * MiB, 8 * MiB}, 0, {{home, 40 * MiB}, {home}}, 0},
    };
    for (const TrimCase &c : cases) {
        SCOPED_TRACE(c.what);
        World fresh;
        RegionSource s;
        buddy_allocator *g = s.create(fresh.ptr(home), 8192, 16, 8, 0);
        ASSERT_NE(g, nullptr);
        void *own = buddy_alloc(g, 1000);
        for (const uint64_t off : c.grow_order) {
            s.next.push_back(fresh.at(off));
            ASSERT_EQ(addr_of(buddy_alloc(g, 5000)), fresh.at(off) + 0x2000);
        }
        for (const uint64_t off : c.emptied)
            buddy_free(g, fresh.ptr(off + 0x2000));
        ASSERT_TRUE(s.freed().empty());
        ASSERT_EQ(ebuddy_of(g).current, c.current_before);
        s.on_free = [&](uintptr_t a) { std::memset(ptr_at(a), 0xA5, 16384); };

        const auto offsets = [&](const std::vector<uintptr_t> &starts) {
            std::vector<uint64_t> out;
            for (const uintptr_t a : starts)
                out.push_back(a == ebuddy_of(g).own_start ? home : a - fresh.at(0));
            return out;
        };
        const size_t calls = s.calls.size();
        EXPECT_EQ(buddy_trim(g), 16384u * c.emptied.size());
        std::vector<uint64_t> emptied = c.emptied;
        std::sort(emptied.begin(), emptied.end());
        ASSERT_EQ(s.calls.size(), calls + emptied.size());
        for (size_t i = 0; i < emptied.size(); ++i) {
            const RegionSource::Call &call = s.calls[calls + i];
            EXPECT_FALSE(call.is_alloc);
            EXPECT_EQ(call.address, fresh.at(emptied[i]));
            EXPECT_EQ(offsets(call.starts), c.seen[i]);
            EXPECT_EQ(call.check, BUDDY_CHECK_OK);
        }
        EXPECT_EQ(offsets(region_starts(g)), c.seen.back());
        EXPECT_EQ(ebuddy_of(g).current, c.current_after);
        EXPECT_EQ(buddy_check(g), BUDDY_CHECK_OK);
        EXPECT_EQ(buddy_msize(g, own), 1024u);

        // Nothing left to give back; the heap still serves and grows.
        EXPECT_EQ(buddy_trim(g), 0u);
        EXPECT_EQ(s.calls.size(), calls + emptied.size());
        EXPECT_NE(buddy_alloc(g, 2000), nullptr);
        s.next.push_back(fresh.at(emptied[0]));
        EXPECT_EQ(addr_of(buddy_alloc(g, 5000)), fresh.at(emptied[0]) + 0x2000);
        EXPECT_EQ(buddy_check(g), BUDDY_CHECK_OK);
    }
}

TEST_F(EbuddyTrim, NothingToGiveBackCallsNothing)
{
    make(4, 0);
    void *own = buddy_alloc(h, 16);
    buddy_free(h, own);
    // The embedded region stays, empty or not.
    EXPECT_EQ(buddy_trim(h), 0u);
    grow_at(40 * MiB);
    EXPECT_EQ(buddy_trim(h), 0u);
    EXPECT_TRUE(src.freed().empty());
    EXPECT_EQ(start_offsets(), (std::vector<uint64_t>{home, 40 * MiB}));
    EXPECT_EQ(live_counts(h), (std::vector<uint64_t>{1, 1}));
}

// Under BUDDY_EXPAND_RELEASE only a region that never held a block can be
// empty: one too small for the request that obtained it (2 x 3000 bytes
// hold no 4096-byte block).
TEST_F(EbuddyTrim, GivesBackARegionThatNeverServed)
{
    h = src.create(w.ptr(home), 1024, 16, 4, BUDDY_EXPAND_RELEASE);
    ASSERT_NE(h, nullptr);
    src.next.push_back(w.at(40 * MiB));
    ASSERT_EQ(buddy_alloc(h, 3000), nullptr);
    ASSERT_EQ(live_counts(h), (std::vector<uint64_t>{1, 0}));
    EXPECT_EQ(buddy_trim(h), 6000u);
    EXPECT_EQ(src.freed(), std::vector<uintptr_t>{w.at(40 * MiB)});
    EXPECT_EQ(ebuddy_of(h).region_count, 1u);
    EXPECT_EQ(current(), 0u);
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
}

TEST(EbuddyTrimStatic, StaticBuddyAnswersZeroAndKeepsEveryByte)
{
    Arena a(8192);
    buddy_allocator *h = buddy_init(a.data(), 8192, 16);
    ASSERT_NE(h, nullptr);
    void *p = buddy_alloc(h, 100);
    const std::vector<uint8_t> before = a.snapshot();
    EXPECT_EQ(buddy_trim(h), 0u);
    EXPECT_EQ(buddy_free_would_release(h, p), 0);
    EXPECT_EQ(a.snapshot(), before);
}

// Table: home | 40 MiB | 48 MiB. 40 MiB holds one block (at +0x2000), 48 MiB
// two (+0x2000 and a 32-byte one at +0x4A0), the embedded region one.
TEST(EbuddyWouldRelease, AnswersWhetherTheReleaseEmptiesAnExpansionRegion)
{
    const struct {
        const char *what;
        uint64_t offset; // from the world's base; home + x is in the embedded region
        int answer;
    } cases[] = {
        {"the only block of a region", 40 * MiB + 0x2000, 1},
        {"inside it", 40 * MiB + 0x2000 + 5000, 1},
        {"its last byte", 40 * MiB + 0x3FFF, 1},
        {"a free block of that region", 40 * MiB + 0x1000, 0},
        {"its static header", 40 * MiB, 0},
        {"one of two blocks", 48 * MiB + 0x2000, 0},
        {"the other", 48 * MiB + 0x4A0, 0},
        {"the embedded region's only block", home + 0x1000, 0},
        {"between regions", 44 * MiB, 0},
        {"outside the world", 0, 0},
    };
    for (const uint32_t flags : {0u, BUDDY_EXPAND_RELEASE}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", flags " << flags);
            World w;
            RegionSource src;
            buddy_allocator *h = src.create(w.ptr(home), 8192, 16, 4, flags);
            ASSERT_NE(h, nullptr);
            ASSERT_EQ(addr_of(buddy_alloc(h, 3000)), w.at(home) + 0x1000);
            for (const uint64_t off : {40 * MiB, 48 * MiB}) {
                src.next.push_back(w.at(off));
                ASSERT_EQ(addr_of(buddy_alloc(h, 5000)), w.at(off) + 0x2000);
            }
            ASSERT_EQ(addr_of(buddy_alloc(h, 20)), w.at(48 * MiB) + 0x4A0);
            const uintptr_t a = c.offset == 0 ? 0 : w.at(c.offset);
            const std::vector<uint8_t> header(reinterpret_cast<uint8_t *>(h),
                                              reinterpret_cast<uint8_t *>(h) + 88 + 4 * 32);
            EXPECT_EQ(buddy_free_would_release(h, ptr_at(a)), c.answer);
            EXPECT_TRUE(std::equal(header.begin(), header.end(), reinterpret_cast<uint8_t *>(h)));
            // What the release then does: under RELEASE, exactly the answer.
            const std::vector<uint64_t> live = live_counts(h);
            buddy_free(h, ptr_at(a));
            if (flags & BUDDY_EXPAND_RELEASE) {
                EXPECT_EQ(src.freed().size(), static_cast<size_t>(c.answer));
            } else {
                EXPECT_TRUE(src.freed().empty());
                EXPECT_EQ(live_counts(h)[1], c.answer == 1 ? 0u : live[1]);
            }
            EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
        }
    }
}

} // namespace
