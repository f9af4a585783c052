// A caller's overflow into the library's bookkeeping: the free-list links in
// a free neighbour, an allocator header's operation table, a client heap's
// callbacks. Each scenario overflows as a faulty caller would, then makes
// the ordinary calls that used to turn the forgery into a write outside the
// area, an address outside it, a block handed out twice or a foreign call.
// What they must do instead: write nothing outside the area, hand out only
// blocks inside it that are not live, return their failure value and report
// the corruption.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "case_names.h"
#include "arena.h"
#include "guarded_area.h"
#include "reports.h"

namespace {

using namespace hardening;

int foreign_calls = 0;
void *foreign_alloc(buddy_allocator *, uint64_t)
{
    ++foreign_calls;
    return nullptr;
}
// An operation table of the caller's: every slot counts a call.
void *foreign_table[9];

// A static buddy of 64-byte units whose first block A is live; its buddy,
// the upper half the split left free, is what the caller's 16-byte overflow
// past A reaches.
struct StaticFixture {
    GuardedArea area{1 << 20};
    buddy_allocator *h = buddy_init(area.data(), area.size(), 64);
    uintptr_t a = reinterpret_cast<uintptr_t>(buddy_alloc(h, 64));
    uintptr_t neighbour = a + 64;
};

struct StaticScenario {
    const char *name;
    // Forges the neighbour's links (and, for some, the caller's own block).
    void (*forge)(StaticFixture &f);
};

const StaticScenario static_scenarios[] = {
    {"links aimed outside the area", [](StaticFixture &f) { forge_links(f.neighbour, f.area.target(), f.area.target()); }},
    {"next aimed outside, prev kept",
     [](StaticFixture &f) { forge_links(f.neighbour, f.area.target(), *reinterpret_cast<uintptr_t *>(f.neighbour + 8)); }},
    {"next aimed at the caller's own live block",
     [](StaticFixture &f) {
         const uintptr_t head = *reinterpret_cast<uintptr_t *>(f.neighbour + 8);
         forge_links(f.neighbour, f.a, head);
         forge_links(f.a, head, f.neighbour); // the block's own bytes link back
     }},
    {"the free neighbour linked to itself",
     [](StaticFixture &f) { forge_links(f.neighbour, f.neighbour, f.neighbour); }},
    {"the free neighbour linked to itself, prev kept",
     [](StaticFixture &f) { forge_links(f.neighbour, f.neighbour, *reinterpret_cast<uintptr_t *>(f.neighbour + 8)); }},
    {"links aimed below the area, misaligned",
     [](StaticFixture &f) {
         const uintptr_t below = reinterpret_cast<uintptr_t>(f.area.data()) - 4096 + 8;
         forge_links(f.neighbour, below, below);
     }},
};

class HardeningCorruptStatic : public testing::TestWithParam<StaticScenario> {};

// After the overflow, the caller's release of its own block and a run of
// allocations: nothing written outside, every block handed out inside the
// area and not live twice, the forgery reported.
TEST_P(HardeningCorruptStatic, NoWriteOutsideNoBlockTwice)
{
    SKIP_IN_CHECKED_BUILD();
    StaticFixture f;
    ASSERT_NE(f.h, nullptr);
    ASSERT_NE(f.a, 0u);
    std::vector<uintptr_t> live;
    for (int i = 0; i < 6; ++i) // some other live blocks, elsewhere
        live.push_back(reinterpret_cast<uintptr_t>(buddy_alloc(f.h, 4096)));
    ReportLog log(1);
    GetParam().forge(f);
    live.push_back(f.a);

    buddy_free(f.h, reinterpret_cast<void *>(f.a));
    for (int i = 0; i < 64; ++i) {
        void *p = buddy_alloc(f.h, 64);
        if (p == nullptr)
            continue;
        EXPECT_TRUE(f.area.inside(p, 64)) << p;
        const auto at = reinterpret_cast<uintptr_t>(p);
        for (uintptr_t l : live)
            EXPECT_FALSE(at < l + 4096 && l < at + 64 && l != f.a) << "handed out inside a live block";
        live.push_back(at);
    }
    EXPECT_TRUE(f.area.guards_intact());
    EXPECT_TRUE(reported(log, BUDDY_CHECK_LINKS));
    EXPECT_NE(buddy_check(f.h), BUDDY_CHECK_OK) << "the checker sees the forgery too";
}

INSTANTIATE_TEST_SUITE_P(Overflow, HardeningCorruptStatic, testing::ValuesIn(static_scenarios), CaseName());

// The allocation right after a forged successor: the block it would pop
// next is outside the area, so the pop itself is refused.
TEST(HardeningCorruptStatic, AnAllocationNeverReturnsAnAddressOutsideTheArea)
{
    SKIP_IN_CHECKED_BUILD();
    StaticFixture f;
    ReportLog log(1);
    forge_links(f.neighbour, f.area.target(), *reinterpret_cast<uintptr_t *>(f.neighbour + 8));
    EXPECT_EQ(buddy_alloc(f.h, 64), nullptr);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].reason, KESP_REASON_CORRUPTION);
    EXPECT_EQ(log.entries[0].check, BUDDY_CHECK_LINKS);
    EXPECT_EQ(log.entries[0].args[0], f.neighbour);
    EXPECT_TRUE(f.area.guards_intact());
}

// A header whose operation-table pointer was overwritten: every dispatched
// call gets its failure value and nothing is called through it.

TEST(HardeningCorruptStatic, AForeignOperationTableIsNeverCalled)
{
    SKIP_IN_CHECKED_BUILD();
    StaticFixture f;
    for (void *&slot : foreign_table)
        slot = reinterpret_cast<void *>(&foreign_alloc);
    const uintptr_t table = reinterpret_cast<uintptr_t>(foreign_table);
    std::memcpy(f.h, &table, sizeof table);
    ReportLog log(1);
    foreign_calls = 0;
    EXPECT_EQ(buddy_alloc(f.h, 64), nullptr);
    buddy_free(f.h, reinterpret_cast<void *>(f.a));
    EXPECT_EQ(buddy_msize(f.h, reinterpret_cast<void *>(f.a)), 0u);
    EXPECT_EQ(buddy_get_total_free(f.h), 0u);
    EXPECT_EQ(buddy_get_smallest_size(f.h), 0u);
    EXPECT_EQ(buddy_get_largest_size(f.h), 0u);
    EXPECT_EQ(buddy_get_total_size(f.h), 0u);
    EXPECT_EQ(buddy_get_largest_free(f.h), 0u);
    buddy_deinit(f.h);
    EXPECT_EQ(buddy_realloc(f.h, reinterpret_cast<void *>(f.a), 100), nullptr);
    EXPECT_EQ(foreign_calls, 0);
    EXPECT_TRUE(reported(log, BUDDY_CHECK_HANDLE));
    EXPECT_EQ(buddy_check(f.h), BUDDY_CHECK_HANDLE);
}

// The walks and counts that follow the lists stop at a forged link instead
// of following it out of the area.
TEST(HardeningCorruptStatic, CountsStopAtAForgedLink)
{
    SKIP_IN_CHECKED_BUILD();
    StaticFixture f;
    ReportLog log(1);
    forge_links(f.neighbour, f.area.target(), f.area.target());
    EXPECT_EQ(buddy_get_total_free(f.h), 0u);
    uint64_t counts[16];
    EXPECT_EQ(buddy_get_free_counts(f.h, counts, 16), 0u);
    ASSERT_EQ(log.entries.size(), 2u);
    EXPECT_EQ(log.entries[0].function, "buddy_get_total_free");
    EXPECT_EQ(log.entries[1].function, "buddy_get_free_counts");
    EXPECT_EQ(log.entries[1].check, BUDDY_CHECK_LINKS);
}

// A map forged so that the last block runs past the area's end: no lookup,
// release or resize takes it for a live block.
TEST(HardeningCorruptStatic, AForgedBlockPastTheEndIsNoLiveBlock)
{
    SKIP_IN_CHECKED_BUILD();
    GuardedArea area(4672); // 261 units of 16 after the bookkeeping
    buddy_allocator *h = buddy_init(area.data(), area.size(), 16);
    ASSERT_NE(h, nullptr);
    const sbuddy &b = sbuddy_of(h);
    const uintptr_t end = b.base + b.total_size;
    // The last 128-byte-aligned start, with fewer than 128 bytes behind it.
    const uintptr_t start = (end - 1) & ~uintptr_t{127};
    ASSERT_LT(end - start, 128u);
    void *last = buddy_alloc(h, 16);
    while (last != nullptr && reinterpret_cast<uintptr_t>(last) < start)
        last = buddy_alloc(h, 16);
    ASSERT_NE(last, nullptr);
    std::memset(b.map + ((start - b.base) >> 4), BUDDY_MAP_USED | 3, (end - start) >> 4); // order 3: 128 bytes
    EXPECT_EQ(buddy_msize(h, reinterpret_cast<void *>(start)), 0u);
    EXPECT_EQ(buddy_realloc(h, reinterpret_cast<void *>(start), 100), nullptr);
    buddy_free(h, reinterpret_cast<void *>(start));
    EXPECT_TRUE(area.guards_intact());
}

// A write running backwards off the first block into the map, rewriting
// eight live 64-byte blocks' marks as one allocated 512-byte block, is a
// valid tiling to the library: releasing it frees the live blocks under it,
// which later allocations hand out again (the memory-checker build reports
// the write itself). What still holds: every block handed out lies inside
// the area, and nothing is written outside it.
TEST(HardeningCorruptStatic, AConsistentMapForgeryStaysInsideTheArea)
{
    SKIP_IN_CHECKED_BUILD();
    GuardedArea area(1 << 20);
    buddy_allocator *h = buddy_init(area.data(), area.size(), 64);
    const sbuddy &b = sbuddy_of(h);
    std::vector<uintptr_t> live;
    for (int i = 0; i < 64; ++i)
        live.push_back(reinterpret_cast<uintptr_t>(buddy_alloc(h, 64)));
    const uintptr_t a = (b.base + 511) & ~uintptr_t{511}; // eight live blocks from here
    for (uintptr_t p = a; p < a + 512; p += 64)
        ASSERT_NE(std::find(live.begin(), live.end(), p), live.end());
    std::memset(b.map + ((a - b.base) >> 6), BUDDY_MAP_USED | 3, 8); // the forgery: one block of order 3
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK) << "a consistent forgery is a valid state";
    EXPECT_EQ(buddy_msize(h, reinterpret_cast<void *>(a)), 512u);
    buddy_free(h, reinterpret_cast<void *>(a));
    for (int i = 0; i < 16; ++i) {
        void *p = buddy_alloc(h, 64);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(area.inside(p, 64));
    }
    EXPECT_TRUE(area.guards_intact());
}

// The queries outside the dispatch table refuse a header of no kind too.
TEST(HardeningCorruptStatic, QueriesRefuseAHeaderOfNoKind)
{
    SKIP_IN_CHECKED_BUILD();
    StaticFixture f;
    const uintptr_t table = reinterpret_cast<uintptr_t>(foreign_table);
    std::memcpy(f.h, &table, sizeof table);
    ReportLog log(1);
    EXPECT_EQ(buddy_walk(f.h, [](void *, const buddy_walk_entry *) { return 0; }, nullptr), -1);
    buddy_stats s{};
    s.size = sizeof s;
    EXPECT_EQ(buddy_get_stats(f.h, &s), 0u);
    uint64_t counts[4];
    EXPECT_EQ(buddy_get_free_counts(f.h, counts, 4), 0u);
    EXPECT_EQ(log.entries.size(), 3u);
    EXPECT_TRUE(reported(log, BUDDY_CHECK_HANDLE));
}

// A context of 4 KiB granules with two clients: the second client's record
// and heap header lie right behind the first client's chunk.
struct ContextFixture {
    GuardedArea area{4 << 20};
    kesp_context *ctx = kesp_create_context(area.data(), area.size(), 64, 4096, 0);
    kesp_client *first = kesp_create_client(ctx);
};

TEST(HardeningCorruptContext, AForgedFreeGranuleDoesNotPlaceAClientOutside)
{
    SKIP_IN_CHECKED_BUILD();
    ContextFixture f;
    ASSERT_NE(f.first, nullptr);
    // The granule after the first client's chunk is the free upper half of
    // the context's split: an overflow past the chunk's last block reaches
    // its links.
    const uintptr_t neighbour = reinterpret_cast<uintptr_t>(f.first) + 4096;
    ASSERT_EQ(kesp_get_size_in_context(f.ctx, reinterpret_cast<void *>(neighbour)), 0u);
    ReportLog log(1);
    forge_links(neighbour, f.area.target(), *reinterpret_cast<uintptr_t *>(neighbour + 8));
    kesp_client *next = kesp_create_client(f.ctx);
    EXPECT_EQ(next, nullptr);
    EXPECT_TRUE(reported(log, BUDDY_CHECK_LINKS));
    EXPECT_TRUE(f.area.guards_intact());
}

int foreign_growths = 0;
void *foreign_region(void *, uint64_t)
{
    ++foreign_growths;
    return nullptr;
}

// Overwriting a field of the next client's heap header that decides what
// the heap calls: growth and release get their failure value, no foreign
// function runs.
struct HeapField {
    const char *name;
    size_t offset; // from the heap header
};

class HardeningCorruptHeap : public testing::TestWithParam<HeapField> {};

TEST_P(HardeningCorruptHeap, NoForeignCall)
{
    SKIP_IN_CHECKED_BUILD();
    ContextFixture f;
    kesp_client *second = kesp_create_client(f.ctx);
    ASSERT_NE(second, nullptr);
    void *kept = kesp_alloc(second, 100);
    ASSERT_NE(kept, nullptr);
    uint8_t *heap = reinterpret_cast<uint8_t *>(second) + KESP_CLIENT_RECORD_BYTES;
    const uintptr_t evil = GetParam().offset == 0 ? reinterpret_cast<uintptr_t>(foreign_table)
                                                  : reinterpret_cast<uintptr_t>(&foreign_region);
    for (void *&slot : foreign_table)
        slot = reinterpret_cast<void *>(&foreign_alloc);
    ReportLog log(1);
    foreign_calls = foreign_growths = 0;
    std::memcpy(heap + GetParam().offset, &evil, sizeof evil);

    EXPECT_EQ(kesp_alloc(second, 1 << 20), nullptr); // needs growth
    kesp_free(second, kept);
    EXPECT_EQ(kesp_realloc(second, kept, 1 << 20), nullptr);
    (void)kesp_get_size(second, kept);
    (void)kesp_trim_client(second);
    EXPECT_EQ(foreign_calls, 0);
    EXPECT_EQ(foreign_growths, 0);
    EXPECT_FALSE(log.entries.empty());
    EXPECT_TRUE(f.area.guards_intact());
    // The first client is untouched by it.
    void *p = kesp_alloc(f.first, 10000); // grows
    EXPECT_TRUE(p != nullptr && f.area.inside(p, 10000));
}

void foreign_give_back(void *, void *)
{
    ++foreign_growths;
}

// A client that gives emptied regions back (the options record's default):
// a replaced cb_free is caught when the release empties a region, which
// then stays with the client.
TEST(HardeningCorruptHeap, AGiveBackCallsNoForeignFunction)
{
    SKIP_IN_CHECKED_BUILD();
    ContextFixture f;
    kesp_client_options options{};
    options.size = sizeof options;
    kesp_client *c = kesp_create_client_with(f.ctx, &options);
    ASSERT_NE(c, nullptr);
    void *big = kesp_alloc(c, 100000); // a region of its own
    ASSERT_NE(big, nullptr);
    const uint64_t working = kesp_get_client_working_size(c);
    uint8_t *heap = reinterpret_cast<uint8_t *>(c) + KESP_CLIENT_LONG_RECORD_BYTES;
    const auto evil = reinterpret_cast<uintptr_t>(&foreign_give_back);
    std::memcpy(heap + 80, &evil, sizeof evil);
    ReportLog log(1);
    foreign_growths = 0;
    kesp_free(c, big);
    EXPECT_EQ(foreign_growths, 0);
    EXPECT_TRUE(reported(log, KESP_CHECK_CLIENT_HEAP));
    EXPECT_EQ(kesp_get_client_working_size(c), working) << "the emptied region stays";
    EXPECT_EQ(kesp_get_client_usage(c), 0u);
    EXPECT_TRUE(f.area.guards_intact());
}

const HeapField heap_fields[] = {
    {"operation_table", 0},
    {"cb_ctx", 64},
    {"cb_alloc", 72},
    {"cb_free", 80},
};

INSTANTIATE_TEST_SUITE_P(Overflow, HardeningCorruptHeap, testing::ValuesIn(heap_fields), CaseName());

} // namespace
