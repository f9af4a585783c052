// buddy_walk: what it visits, held against the block map's own answers
// (buddy_msize) and the statistics, for both allocator kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "creation.h"
#include "ebuddy_support.h"
#include "tiling.h"

namespace {

std::vector<buddy_walk_entry> walk_all(const buddy_allocator *h)
{
    std::vector<buddy_walk_entry> out;
    const int rc = buddy_walk(
        h,
        [](void *ctx, const buddy_walk_entry *e) {
            static_cast<std::vector<buddy_walk_entry> *>(ctx)->push_back(*e);
            return 0;
        },
        &out);
    EXPECT_EQ(rc, 0);
    return out;
}

struct Shown {
    uint32_t type;
    uint64_t offset; // from the arena's start
    uint64_t size;
    bool operator==(const Shown &) const = default;
};

void PrintTo(const Shown &s, std::ostream *os)
{
    *os << "{type " << s.type << ", +" << s.offset << ", " << s.size << "}";
}

// The walk as types, sizes and offsets from `origin`.
std::vector<Shown> shown(const buddy_allocator *h, uintptr_t origin)
{
    std::vector<Shown> out;
    for (const buddy_walk_entry &e : walk_all(h))
        out.push_back({e.type, addr_of(e.address) - origin, e.size});
    return out;
}

// Everything a walk says, held against what the allocator answers otherwise:
// regions ascend without overlap and lie where the entries say; the blocks of
// a region ascend inside it and tile one stretch without gaps; every address
// of a used block looks up to its size, no address of a free block looks up
// at all; the free blocks per size, the free bytes and the total agree with
// the statistics.
void expect_walk_agrees(buddy_allocator *h)
{
    const std::vector<buddy_walk_entry> entries = walk_all(h);
    ASSERT_FALSE(entries.empty());
    std::vector<uint64_t> counts(64, 0);
    const uint64_t orders = buddy_get_free_counts(h, counts.data(), counts.size());
    std::vector<uint64_t> walked_counts(64, 0);
    const uint64_t smallest = buddy_get_smallest_size(h);
    uint64_t total = 0, free_bytes = 0;
    uintptr_t region_end = 0, next_block = 0;
    uint32_t regions = 0;
    for (const buddy_walk_entry &e : entries) {
        const uintptr_t a = addr_of(e.address);
        if (e.type == BUDDY_WALK_REGION) {
            ASSERT_EQ(e.region_index, regions++);
            ASSERT_GE(a, region_end) << "regions overlap or descend";
            ASSERT_EQ(e.region_start, e.address);
            ASSERT_EQ(addr_of(e.region_end), a + e.size);
            region_end = a + e.size;
            next_block = 0;
            continue;
        }
        ASSERT_EQ(e.region_index, regions - 1);
        ASSERT_EQ(addr_of(e.region_end), region_end);
        ASSERT_TRUE(a >= addr_of(e.region_start) && a + e.size <= region_end) << "block outside its region";
        if (next_block != 0) {
            ASSERT_EQ(a, next_block) << "gap or overlap between blocks";
        }
        next_block = a + e.size;
        ASSERT_TRUE(std::has_single_bit(e.size) && e.size >= smallest);
        ASSERT_EQ(a % e.size, 0u) << "block not aligned to its size";
        total += e.size;
        if (e.type == BUDDY_WALK_USED) {
            ASSERT_EQ(buddy_msize(h, e.address), e.size);
            ASSERT_EQ(buddy_msize(h, ptr_at(a + e.size - 1)), e.size);
        } else {
            ASSERT_EQ(e.type, BUDDY_WALK_FREE);
            ASSERT_EQ(buddy_msize(h, e.address), 0u);
            ASSERT_EQ(buddy_msize(h, ptr_at(a + e.size - 1)), 0u);
            free_bytes += e.size;
            ++walked_counts[std::countr_zero(e.size / smallest)];
        }
    }
    EXPECT_EQ(total, buddy_get_total_size(h));
    EXPECT_EQ(free_bytes, buddy_get_total_free(h));
    walked_counts.resize(orders);
    counts.resize(orders);
    EXPECT_EQ(walked_counts, counts);
}

// 64 KiB at a 1 MiB boundary with 4096-byte blocks: the bookkeeping takes
// the first 4096 bytes, the other 15 units carve into 4 + 8 + 16 + 32 KiB.
TEST(Walk, StaticBuddyShowsEveryBlockAtItsAddress)
{
    Arena arena(65536);
    buddy_allocator *h = buddy_init(arena.data(), 65536, 4096);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(shown(h, arena.addr()), (std::vector<Shown>{{BUDDY_WALK_REGION, 0, 65536},
                                                          {BUDDY_WALK_FREE, 4096, 4096},
                                                          {BUDDY_WALK_FREE, 8192, 8192},
                                                          {BUDDY_WALK_FREE, 16384, 16384},
                                                          {BUDDY_WALK_FREE, 32768, 32768}}));
    void *a = buddy_alloc(h, 5000);   // the 8 KiB block
    void *b = buddy_alloc(h, 1);      // the 4 KiB block
    void *c = buddy_alloc(h, 10000);  // the 16 KiB block
    buddy_free(h, b);
    void *d = buddy_alloc(h, 4097);   // splits the 32 KiB block
    EXPECT_EQ(shown(h, arena.addr()), (std::vector<Shown>{{BUDDY_WALK_REGION, 0, 65536},
                                                          {BUDDY_WALK_FREE, 4096, 4096},
                                                          {BUDDY_WALK_USED, 8192, 8192},
                                                          {BUDDY_WALK_USED, 16384, 16384},
                                                          {BUDDY_WALK_USED, 32768, 8192},
                                                          {BUDDY_WALK_FREE, 40960, 8192},
                                                          {BUDDY_WALK_FREE, 49152, 16384}}));
    expect_walk_agrees(h);
    buddy_free(h, a);
    buddy_free(h, c);
    buddy_free(h, d);
    EXPECT_EQ(shown(h, arena.addr()).size(), 5u) << "released blocks merged back";
}

// The extendable kind reports its regions in address order with the table's
// bounds, the embedded region included wherever it sits.
TEST_F(HeapFixture, WalkGoesRegionByRegionWithTheTableBounds)
{
    make(8, 0);
    ASSERT_NE(grow_at(48 * World::MiB), 0u); // above the area
    ASSERT_NE(grow_at(4 * World::MiB), 0u);  // below it
    const std::vector<ebuddy_region> table = regions_of(h);
    ASSERT_EQ(table.size(), 3u);
    std::vector<std::pair<uintptr_t, uintptr_t>> walked;
    for (const buddy_walk_entry &e : walk_all(h))
        if (e.type == BUDDY_WALK_REGION)
            walked.emplace_back(addr_of(e.region_start), addr_of(e.region_end));
    ASSERT_EQ(walked.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(walked[i].first, table[i].start) << i;
        EXPECT_EQ(walked[i].second, table[i].end) << i;
    }
    EXPECT_EQ(walked[1].first, E + 88 + 32 * 8) << "embedded region in the middle";
    expect_walk_agrees(h);
}

// The visitor steers: skipping every region sees the region entries alone,
// a stop value ends the walk at once and comes back.
TEST_F(HeapFixture, VisitorSkipsRegionsAndStopsTheWalk)
{
    make(8, 0);
    ASSERT_NE(grow_at(48 * World::MiB), 0u);
    struct Tally {
        int calls = 0, stop_at = -1, regions = 0;
    } t;
    const auto skip_all = [](void *ctx, const buddy_walk_entry *e) {
        Tally *t = static_cast<Tally *>(ctx);
        ++t->calls;
        t->regions += e->type == BUDDY_WALK_REGION;
        return BUDDY_WALK_SKIP_REGION;
    };
    EXPECT_EQ(buddy_walk(h, skip_all, &t), 0);
    EXPECT_EQ(t.calls, 2);
    EXPECT_EQ(t.regions, 2);

    const auto stop = [](void *ctx, const buddy_walk_entry *) {
        Tally *t = static_cast<Tally *>(ctx);
        return ++t->calls == t->stop_at ? 7 : 0;
    };
    const int all = static_cast<int>(walk_all(h).size());
    for (int at : {1, 3, all}) {
        t = Tally{};
        t.stop_at = at;
        EXPECT_EQ(buddy_walk(h, stop, &t), 7) << at;
        EXPECT_EQ(t.calls, at);
    }
}

// Damaged block maps of the 64 KiB layout above (units of 4096 bytes from
// +4096, 15 of them; blocks at units 0, 1, 3 and 7). A walk reports the
// blocks as far as they tile the units and ends the region at the first
// block whose order is not one of the allocator's or that would run past the
// last unit: nothing it reports lies past the end of the block area. What
// still tiles is reported as the map has it, misaligned or not; telling
// those apart is buddy_check's part.
TEST(Walk, DamagedMapsEndTheRegionWhereTheTilingBreaks)
{
    struct Mark {
        unsigned unit;
        uint8_t byte;
    };
    struct Damage {
        const char *what;
        std::vector<Mark> marks;
        std::vector<Shown> shown; // after the region's own entry
        int check;
    };
    const Damage cases[] = {
        {"the first block's order is one past the top", {{0, 4}}, {}, BUDDY_CHECK_TILING},
        {"an order far beyond the top", {{1, BUDDY_MAP_ORDER}}, {{BUDDY_WALK_FREE, 4096, 4096}},
         BUDDY_CHECK_TILING},
        {"an allocated block's order beyond the top",
         {{3, BUDDY_MAP_USED | 5}},
         {{BUDDY_WALK_FREE, 4096, 4096}, {BUDDY_WALK_FREE, 8192, 8192}},
         BUDDY_CHECK_TILING},
        // The 32 KiB block split by hand into 16 + 4 KiB, then a 16 KiB
        // block at unit 12 that would need units 12 to 15.
        {"the last block runs one unit past the end",
         {{7, 2}, {12, 2}},
         {{BUDDY_WALK_FREE, 4096, 4096},
          {BUDDY_WALK_FREE, 8192, 8192},
          {BUDDY_WALK_FREE, 16384, 16384},
          {BUDDY_WALK_FREE, 32768, 16384},
          {BUDDY_WALK_FREE, 49152, 4096}},
         BUDDY_CHECK_TILING},
        {"an allocated last block claims twice what is left",
         {{7, 2}, {11, BUDDY_MAP_USED | 3}},
         {{BUDDY_WALK_FREE, 4096, 4096},
          {BUDDY_WALK_FREE, 8192, 8192},
          {BUDDY_WALK_FREE, 16384, 16384},
          {BUDDY_WALK_FREE, 32768, 16384}},
         BUDDY_CHECK_TILING},
        // The 16 KiB block claims 32 KiB from +16384; the stale zeros of
        // units 11 to 14 then read as four blocks of 4096.
        {"a block not aligned to its size",
         {{3, 3}},
         {{BUDDY_WALK_FREE, 4096, 4096},
          {BUDDY_WALK_FREE, 8192, 8192},
          {BUDDY_WALK_FREE, 16384, 32768},
          {BUDDY_WALK_FREE, 49152, 4096},
          {BUDDY_WALK_FREE, 53248, 4096},
          {BUDDY_WALK_FREE, 57344, 4096},
          {BUDDY_WALK_FREE, 61440, 4096}},
         BUDDY_CHECK_ALIGNMENT},
    };
    for (const Damage &c : cases) {
        SCOPED_TRACE(c.what);
        Arena arena(65536);
        buddy_allocator *h = buddy_init(arena.data(), 65536, 4096);
        ASSERT_NE(h, nullptr);
        const sbuddy &b = sbuddy_of(h);
        ASSERT_EQ(b.unit_count, 15u);
        ASSERT_EQ(b.order_count, 4u);
        for (const Mark &m : c.marks)
            b.map[m.unit] = m.byte;
        std::vector<Shown> want{{BUDDY_WALK_REGION, 0, 65536}};
        want.insert(want.end(), c.shown.begin(), c.shown.end());
        EXPECT_EQ(shown(h, arena.addr()), want);
        EXPECT_EQ(buddy_check(h), c.check);

        // The walker underneath both yields the same blocks and tells the
        // checker's tiling break apart from a walk that reached the end; a
        // break holds, with nothing more yielded.
        tiling_walker walk(&b);
        std::vector<Shown> walked;
        for (tiling_block blk; walk.next(&blk);)
            walked.push_back({blk.used() ? BUDDY_WALK_USED : BUDDY_WALK_FREE, blk.address - arena.addr(), blk.size});
        EXPECT_EQ(walked, c.shown);
        EXPECT_EQ(walk.broken(), c.check == BUDDY_CHECK_TILING);
        tiling_block after{};
        EXPECT_FALSE(walk.next(&after));
    }
}

// From a block start inside the area (where the memory-checker hook starts,
// at a block just allocated), the walker yields each block's first unit,
// order and map byte, and ends at the last unit without calling it a break.
TEST(Walk, TilingWalkerStartsAtAnyBlockStart)
{
    Arena arena(65536);
    buddy_allocator *h = buddy_init(arena.data(), 65536, 4096);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(addr_of(buddy_alloc(h, 9000)), arena.addr() + 16384); // units 3 to 6
    struct Step {
        uint64_t unit;
        unsigned order;
        uint8_t mark;
        uint64_t offset;
        bool operator==(const Step &) const = default;
    };
    std::vector<Step> steps;
    tiling_walker walk(&sbuddy_of(h), 3);
    for (tiling_block blk; walk.next(&blk);) {
        steps.push_back({blk.unit, blk.order, blk.mark, blk.address - arena.addr()});
        EXPECT_EQ(blk.end_unit(), blk.unit + blk.units());
    }
    EXPECT_EQ(steps, (std::vector<Step>{{3, 2, BUDDY_MAP_USED | 2, 16384}, {7, 3, 3, 32768}}));
    EXPECT_FALSE(walk.broken());
}

// A break ends the walk of its own region only: the next region is walked
// in full, exactly as before the damage.
TEST_F(HeapFixture, DamagedMapEndsOnlyItsOwnRegion)
{
    make(8, 0);
    ASSERT_NE(grow_at(48 * World::MiB), 0u);
    const std::vector<ebuddy_region> table = regions_of(h);
    ASSERT_EQ(table.size(), 2u);
    ASSERT_EQ(table[0].start, ebuddy_of(h).own_start);
    const std::vector<Shown> before = shown(h, 0);
    const auto second = std::find_if(before.begin() + 1, before.end(),
                                     [](const Shown &s) { return s.type == BUDDY_WALK_REGION; });
    ASSERT_NE(second, before.end());
    ASSERT_GT(second - before.begin(), 1) << "the embedded region should have blocks to lose";
    ASSERT_GT(before.end() - second, 1);

    const sbuddy &embedded = sbuddy_of(table[0].static_buddy);
    embedded.map[0] = static_cast<uint8_t>(embedded.order_count);
    std::vector<Shown> want{before.front()};
    want.insert(want.end(), second, before.end());
    EXPECT_EQ(shown(h, 0), want);
}

// Long seeded sequences of allocations and releases, the walk checked against
// the statistics along the way: a static buddy, and an extendable one that
// grows from a static source and gives empty regions back.
TEST(Walk, AgreesWithStatisticsThroughRandomSequences)
{
    for (const bool extendable : {false, true}) {
        SCOPED_TRACE(extendable ? "extendable" : "static");
        Arena arena(8 << 20, 0x40);
        buddy_allocator *source = nullptr;
        buddy_allocator *h = nullptr;
        if (extendable) {
            source = buddy_init(arena.data() + (1 << 20), 7 << 20, 4096);
            h = extendable_with(
                arena.data(), 1 << 16, 32, 12, BUDDY_EXPAND_RELEASE | BUDDY_EXPAND_POW2, source,
                [](void *s, uint64_t size) { return buddy_alloc(static_cast<buddy_allocator *>(s), size); },
                [](void *s, void *a) { buddy_free(static_cast<buddy_allocator *>(s), a); });
        } else {
            h = buddy_init(arena.data(), 8 << 20, 32);
        }
        ASSERT_NE(h, nullptr);
        std::mt19937_64 rng(extendable ? 71 : 17);
        std::vector<void *> live;
        for (int step = 0; step < 6000; ++step) {
            if (!live.empty() && rng() % 5 < 2) {
                const size_t i = rng() % live.size();
                buddy_free(h, live[i]);
                live[i] = live.back();
                live.pop_back();
            } else if (void *p = buddy_alloc(h, 1 + rng() % (uint64_t{1} << (4 + rng() % 13)))) {
                live.push_back(p);
            }
            if (step % 500 == 0) {
                ASSERT_NO_FATAL_FAILURE(expect_walk_agrees(h)) << "step " << step;
            }
        }
        ASSERT_NO_FATAL_FAILURE(expect_walk_agrees(h));
        if (extendable) {
            EXPECT_GT(regions_of(h).size(), 1u) << "the sequence should have grown the heap";
        }
        for (void *p : live)
            buddy_free(h, p);
        ASSERT_NO_FATAL_FAILURE(expect_walk_agrees(h));
    }
}

} // namespace
