// One forgery per check of the hardened build: each passes every other check
// of the step it reaches and is stopped by that check alone, so deleting any
// one check makes its case fail. A case overflows as a faulty caller would
// (into a free neighbour's links, the next client's record, a heap header),
// writes what it likes into its own live blocks and into memory of its own
// outside the area, then makes the one call that meets the forgery. That call
// must return its failure value, report the corruption with the node at
// fault, and leave every byte of the area and of that outside memory as it
// was. Then the forgeries that need more than one call: the stale marks that
// merges leave inside a merged block (closed by strict hardening only), and
// a map forgery that would merge a block past the area's end.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "creation.h"
#include "arena.h"
#include "case_names.h"
#include "guarded_area.h"
#include "reports.h"
#include "fake_platform.h"

namespace {

using namespace hardening;

// Memory of the caller's outside the area, where a forged link may point
// and whose bytes the caller made link back.
alignas(4096) uint8_t outside[8192];
const uintptr_t elsewhere = reinterpret_cast<uintptr_t>(outside) + 4096;

uintptr_t &next_of(uintptr_t node)
{
    return reinterpret_cast<uintptr_t *>(node)[0];
}
uintptr_t &prev_of(uintptr_t node)
{
    return reinterpret_cast<uintptr_t *>(node)[1];
}

// A static buddy of 16-byte units, and a row of sixteen live 64-byte blocks
// at X (1 KiB aligned), each a block of its own. A case frees some of them:
// their buddies stay live, so each is a free block of order 2 at the front
// of list 2 when freed last.
struct StaticRow {
    GuardedArea area{1 << 20};
    buddy_allocator *h = buddy_init(area.data(), area.size(), 16);
    uintptr_t x = 0;

    StaticRow()
    {
        std::vector<uintptr_t> blocks;
        for (int i = 0; i < 64; ++i)
            blocks.push_back(reinterpret_cast<uintptr_t>(buddy_alloc(h, 64)));
        std::sort(blocks.begin(), blocks.end());
        for (uintptr_t b : blocks)
            if ((b & 1023) == 0 && std::count_if(blocks.begin(), blocks.end(), [&](uintptr_t c) {
                    return c >= b && c < b + 1024;
                }) == 16) {
                x = b;
                break;
            }
    }
    uintptr_t at(int i) const { return x + 64 * static_cast<uintptr_t>(i); }
    uintptr_t head(unsigned k) const { return reinterpret_cast<uintptr_t>(&sbuddy_of(h).free_lists()[k]); }
    void release(int i) { buddy_free(h, reinterpret_cast<void *>(at(i))); }
};

// What one call met, to compare with what it must have done.
struct Outcome {
    bool failed;         // the call returned its failure value (or left its block live)
    uint64_t node;       // args[0] of its one report
    int32_t check;       // check of that report
    size_t reports;
    bool area_unchanged; // every byte of the area and of `outside`
};

template <class Call>
Outcome observe(const GuardedArea &area, Call call)
{
    std::vector<uint8_t> before(area.data(), area.data() + area.size());
    std::vector<uint8_t> outside_before(outside, outside + sizeof outside);
    ReportLog log(1);
    Outcome o{};
    o.failed = call();
    o.reports = log.entries.size();
    if (!log.entries.empty()) {
        o.node = log.entries[0].args[0];
        o.check = log.entries[0].check;
    }
    o.area_unchanged = std::equal(before.begin(), before.end(), area.data()) &&
                       std::equal(outside_before.begin(), outside_before.end(), outside);
    return o;
}

void expect_stopped(const Outcome &o, uintptr_t node, int32_t check)
{
    EXPECT_TRUE(o.failed) << "the call went through";
    EXPECT_EQ(o.reports, 1u);
    EXPECT_EQ(o.check, check);
    EXPECT_EQ(o.node, node);
    EXPECT_TRUE(o.area_unchanged) << "the call changed bytes";
}

struct StaticCase {
    const char *name;
    // Frees what the case needs, forges, and returns the node the report
    // must name; then `call` is the one call that meets the forgery.
    uintptr_t (*forge)(StaticRow &r);
    bool (*call)(StaticRow &r);
};

bool alloc_fails(StaticRow &r)
{
    return buddy_alloc(r.h, 64) == nullptr;
}
// The release of block 0, whose buddy block 1 is free: its merge unlinks 1.
bool release_fails(StaticRow &r)
{
    r.release(0);
    return buddy_msize(r.h, reinterpret_cast<void *>(r.at(0))) == 64;
}
// Block 0 grown in place over block 1.
bool grow_fails(StaticRow &r)
{
    return buddy_realloc(r.h, reinterpret_cast<void *>(r.at(0)), 128) == nullptr;
}
bool count_fails(StaticRow &r)
{
    return buddy_get_total_free(r.h) == 0;
}

// In each, block 1 (N) is freed last, so it is the first of list 2, and
// block 0 below it is the caller's, whose overflow reaches N's links.
const StaticCase static_cases[] = {
    // The pop's map test: a chain through two live blocks of the caller's
    // that link back, after N. The first pop takes N; only the map says the
    // next one is live.
    {"pop_map_mark",
     [](StaticRow &r) {
         r.release(1);
         const uintptr_t n = r.at(1), l1 = r.at(4), l2 = r.at(5);
         next_of(n) = l1;
         next_of(l1) = l2, prev_of(l1) = n;
         next_of(l2) = r.head(2), prev_of(l2) = l1;
         EXPECT_EQ(buddy_alloc(r.h, 64), reinterpret_cast<void *>(n));
         return l1;
     },
     alloc_fails},
    // The pop's back link to the head: N linked to itself passes its
    // successor's back link.
    {"pop_back_link_to_head",
     [](StaticRow &r) {
         r.release(1);
         forge_links(r.at(1), r.at(1), r.at(1));
         return r.at(1);
     },
     alloc_fails},
    // The successor's alignment: 16 bytes into N itself, where the
    // overflow also wrote the back link.
    {"pop_successor_aligned",
     [](StaticRow &r) {
         r.release(1);
         const uintptr_t n = r.at(1);
         next_of(n) = n + 16;
         prev_of(n + 16) = n;
         return n;
     },
     alloc_fails},
    // The successor's place: outside the area, in memory of the caller's
    // that links back.
    {"pop_successor_inside",
     [](StaticRow &r) {
         r.release(1);
         next_of(r.at(1)) = elsewhere;
         prev_of(elsewhere) = r.at(1);
         return r.at(1);
     },
     alloc_fails},
    // The successor's back link: a live block of the caller's, which does
    // not link back.
    {"pop_successor_links_back",
     [](StaticRow &r) {
         r.release(1);
         next_of(r.at(1)) = r.at(4);
         return r.at(1);
     },
     alloc_fails},
    // The unlink of a merge: each neighbour's place and back link.
    {"unlink_next_inside",
     [](StaticRow &r) {
         r.release(1);
         next_of(r.at(1)) = elsewhere;
         prev_of(elsewhere) = r.at(1);
         return r.at(1);
     },
     release_fails},
    {"unlink_prev_inside",
     [](StaticRow &r) {
         r.release(1);
         prev_of(r.at(1)) = elsewhere;
         next_of(elsewhere) = r.at(1);
         return r.at(1);
     },
     release_fails},
    {"unlink_next_links_back",
     [](StaticRow &r) {
         r.release(1);
         next_of(r.at(1)) = r.at(4);
         return r.at(1);
     },
     release_fails},
    {"unlink_prev_links_back",
     [](StaticRow &r) {
         r.release(1);
         prev_of(r.at(1)) = r.at(4);
         return r.at(1);
     },
     release_fails},
    // The grow in place checks the block it absorbs before it unlinks it.
    {"grow_absorbed_links",
     [](StaticRow &r) {
         r.release(1);
         next_of(r.at(1)) = elsewhere;
         prev_of(elsewhere) = r.at(1);
         return r.at(1);
     },
     grow_fails},
    // The count: a node's place, its map mark and its back link.
    {"count_node_inside",
     [](StaticRow &r) {
         r.release(1);
         next_of(r.at(1)) = elsewhere;
         prev_of(elsewhere) = r.at(1);
         next_of(elsewhere) = r.head(2);
         return elsewhere;
     },
     count_fails},
    {"count_map_mark",
     [](StaticRow &r) {
         r.release(1);
         next_of(r.at(1)) = r.at(4);
         next_of(r.at(4)) = r.head(2), prev_of(r.at(4)) = r.at(1);
         return r.at(4);
     },
     count_fails},
    // List 2 holds N, then blocks 3 and 5; N's next skips block 3.
    {"count_back_link",
     [](StaticRow &r) {
         r.release(5);
         r.release(3);
         r.release(1);
         next_of(r.at(1)) = r.at(5);
         return r.at(5);
     },
     count_fails},
};

class HardeningPinnedStatic : public testing::TestWithParam<StaticCase> {};

TEST_P(HardeningPinnedStatic, TheCallThatMeetsTheForgeryStopsAndChangesNothing)
{
    SKIP_IN_CHECKED_BUILD();
    StaticRow r;
    ASSERT_NE(r.x, 0u) << "no row of sixteen live blocks";
    const uintptr_t node = GetParam().forge(r);
    const Outcome o = observe(r.area, [&] { return GetParam().call(r); });
    expect_stopped(o, node, BUDDY_CHECK_LINKS);
    EXPECT_TRUE(r.area.guards_intact());
}

INSTANTIATE_TEST_SUITE_P(Forgery, HardeningPinnedStatic, testing::ValuesIn(static_cases), CaseName());

// The successor's end: an aligned successor whose block runs past the end
// of the area. The area's last 128-byte-aligned start has fewer than 128
// bytes behind it; every block is the caller's 16-byte one, and eight of
// them, freed, make the one free block of order 3, N.
TEST(HardeningPinnedStatic, ASuccessorRunningPastTheEndIsRefused)
{
    SKIP_IN_CHECKED_BUILD();
    GuardedArea area(4672);
    buddy_allocator *h = buddy_init(area.data(), area.size(), 16);
    ASSERT_NE(h, nullptr);
    const sbuddy &b = sbuddy_of(h);
    const uintptr_t end = b.base + b.total_size;
    const uintptr_t last = (end - 1) & ~uintptr_t{127};
    ASSERT_LT(end - last, 128u);
    std::set<uintptr_t> live;
    while (void *p = buddy_alloc(h, 16))
        live.insert(reinterpret_cast<uintptr_t>(p));
    ASSERT_TRUE(live.count(last));
    const uintptr_t n = (b.base + 511) & ~uintptr_t{127};
    for (uintptr_t p = n; p < n + 128; p += 16)
        buddy_free(h, reinterpret_cast<void *>(p));
    ASSERT_EQ(free_list(h, 3), std::vector<uintptr_t>{n});
    next_of(n) = last;  // the overflow from the block below N
    prev_of(last) = n;  // the caller's own block at the end
    const Outcome o = observe(area, [&] { return buddy_alloc(h, 128) == nullptr; });
    expect_stopped(o, n, BUDDY_CHECK_LINKS);
}

// A context of 4 KiB granules with three plain clients, c[0] oldest: each
// record is the first granule of its chunk, where an overflow from the last
// block of the client below reaches it.
struct ClientRow {
    GuardedArea area{4 << 20};
    kesp_context *ctx;
    kesp_client *c[3];

    explicit ClientRow(uint32_t flags = 0)
    {
        platform.reset();
        ctx = context_with(area.data(), area.size(), 64, 4096, flags);
        for (kesp_client *&client : c)
            client = ctx != nullptr ? kesp_create_client(ctx) : nullptr;
    }
    uintptr_t rec(int i) const { return reinterpret_cast<uintptr_t>(c[i]); }
    uintptr_t head() const { return rec(0) == 0 ? 0 : prev_of(rec(0)); }
};

struct ClientCase {
    const char *name;
    uint32_t flags;
    // Forges, and returns the node the report must name (0: the client
    // or context the call was given, whose args[0] is the node).
    uintptr_t (*forge)(ClientRow &r);
    bool (*call)(ClientRow &r);
};

// A deletion that went through changed bytes of the area (the
// neighbours' links, the static buddy's map).
bool delete_fails(ClientRow &r)
{
    kesp_delete_client(r.c[1]);
    return true;
}
bool create_fails(ClientRow &r)
{
    return kesp_create_client(r.ctx) == nullptr;
}
bool hold_fails(ClientRow &r)
{
    return kesp_hold_context(r.ctx) == -1 && platform.count(sl_fn::wait) == 0;
}

const ClientCase client_cases[] = {
    // Deletion of c[1]: each neighbour's place and back link.
    {"delete_next_inside", 0,
     [](ClientRow &r) {
         next_of(r.rec(1)) = elsewhere;
         prev_of(elsewhere) = r.rec(1);
         return r.rec(1);
     },
     delete_fails},
    // A place inside the area that is no chunk start: 16 bytes into a
    // block of c[0]'s heap, which links back.
    {"delete_next_a_chunk_start", 0,
     [](ClientRow &r) {
         const auto block = reinterpret_cast<uintptr_t>(kesp_alloc(r.c[0], 64)) + 16;
         next_of(r.rec(1)) = block;
         prev_of(block) = r.rec(1);
         return r.rec(1);
     },
     delete_fails},
    {"delete_prev_inside", 0,
     [](ClientRow &r) {
         prev_of(r.rec(1)) = elsewhere;
         next_of(elsewhere) = r.rec(1);
         return r.rec(1);
     },
     delete_fails},
    {"delete_next_links_back", 0,
     [](ClientRow &r) {
         next_of(r.rec(1)) = r.rec(0);
         return r.rec(1);
     },
     delete_fails},
    {"delete_prev_links_back", 0,
     [](ClientRow &r) {
         prev_of(r.rec(1)) = r.rec(2);
         return r.rec(1);
     },
     delete_fails},
    // Creation's append: the last record must link back to the head.
    {"create_last_links_back", 0,
     [](ClientRow &r) {
         next_of(r.rec(2)) = r.rec(0);
         return r.rec(2);
     },
     create_fails},
    // The walk that takes every client's lock: each record's place, each
    // back link, and the head's back link to the last record met.
    {"walk_record_inside", KESP_FLAG_CLIENT_LOCKS,
     [](ClientRow &r) {
         next_of(r.rec(1)) = elsewhere;
         prev_of(elsewhere) = r.rec(1);
         next_of(elsewhere) = r.head();
         return elsewhere;
     },
     hold_fails},
    {"walk_back_link", KESP_FLAG_CLIENT_LOCKS,
     [](ClientRow &r) {
         next_of(r.rec(0)) = r.rec(2);
         return r.rec(2);
     },
     hold_fails},
    {"walk_head_back_link", KESP_FLAG_CLIENT_LOCKS,
     [](ClientRow &r) {
         next_of(r.rec(0)) = r.head();
         return r.head();
     },
     hold_fails},
};

class HardeningPinnedClients : public testing::TestWithParam<ClientCase> {};

TEST_P(HardeningPinnedClients, TheCallThatMeetsTheForgeryStopsAndChangesNothing)
{
    SKIP_IN_CHECKED_BUILD();
    ClientRow r(GetParam().flags);
    ASSERT_NE(r.c[2], nullptr);
    const uintptr_t node = GetParam().forge(r);
    platform.calls.clear();
    const Outcome o = observe(r.area, [&] { return GetParam().call(r); });
    expect_stopped(o, node, KESP_CHECK_CLIENT_LIST);
    EXPECT_TRUE(r.area.guards_intact());
}

INSTANTIATE_TEST_SUITE_P(Forgery, HardeningPinnedClients, testing::ValuesIn(client_cases), CaseName());

// The other walks of the list check it the same way before they follow it.
TEST(HardeningPinnedClients, EveryWalkRefusesABrokenList)
{
    SKIP_IN_CHECKED_BUILD();
    for (const char *fn :
         {"kesp_populate_free_size", "kesp_walk_context", "kesp_release_context", "kesp_delete_context"}) {
        SCOPED_TRACE(fn);
        const bool walk = std::string(fn) == "kesp_walk_context";
        const bool plain = walk || std::string(fn) == "kesp_populate_free_size";
        ClientRow r(plain ? 0 : KESP_FLAG_CLIENT_LOCKS);
        ASSERT_NE(r.c[2], nullptr);
        if (!plain) {
            ASSERT_EQ(kesp_hold_context(r.ctx), 0);
        }
        next_of(r.rec(1)) = elsewhere;
        prev_of(elsewhere) = r.rec(1);
        next_of(elsewhere) = r.head();
        platform.calls.clear();
        ReportLog log(1);
        if (walk)
            EXPECT_EQ(kesp_walk_context(r.ctx, [](void *, const kesp_walk_entry *) { return 0; }, nullptr), -1);
        else if (plain)
            EXPECT_EQ(kesp_populate_free_size(r.ctx), 0u);
        else if (std::string(fn) == "kesp_release_context")
            kesp_release_context(r.ctx);
        else
            kesp_delete_context(r.ctx);
        ASSERT_FALSE(log.entries.empty());
        EXPECT_EQ(log.entries[0].function, fn);
        EXPECT_EQ(log.entries[0].check, KESP_CHECK_CLIENT_LIST);
        EXPECT_EQ(log.entries[0].args[0], elsewhere);
        // No lock of a client is signalled or deleted through the list.
        for (const sl_call &call : platform.calls)
            EXPECT_TRUE(call.fn != sl_fn::signal || call.handle == platform.create_result)
                << "the context lock alone";
        EXPECT_EQ(platform.count(sl_fn::remove), std::string(fn) == "kesp_delete_context" ? 1u : 0u);
    }
}

// A heap header's fields that the short path and the growth check: the
// kind before the regions serve or take a block back; for a client with
// the long record the callbacks, and their context, which must be the
// client itself (not another client's record, whose callbacks are the
// manager's too).
TEST(HardeningPinnedClients, AHeapOfNoKindServesNothing)
{
    SKIP_IN_CHECKED_BUILD();
    ClientRow r;
    ASSERT_NE(r.c[2], nullptr);
    void *kept = kesp_alloc(r.c[1], 16);
    ASSERT_NE(kept, nullptr);
    auto *heap = reinterpret_cast<uint8_t *>(r.c[1]) + KESP_CLIENT_RECORD_BYTES;
    const uintptr_t table = reinterpret_cast<uintptr_t>(outside);
    std::memcpy(heap, &table, sizeof table);
    Outcome o = observe(r.area, [&] { return kesp_alloc(r.c[1], 16) == nullptr; });
    EXPECT_TRUE(o.failed);
    EXPECT_EQ(o.check, KESP_CHECK_CLIENT_HEAP);
    EXPECT_TRUE(o.area_unchanged);
    o = observe(r.area, [&] { return kesp_free(r.c[1], kept), true; });
    EXPECT_EQ(o.check, KESP_CHECK_CLIENT_HEAP);
    EXPECT_TRUE(o.area_unchanged) << "the release went through";
}

int foreign_growths = 0;
void *foreign_region(void *, uint64_t)
{
    ++foreign_growths;
    return nullptr;
}

struct LongRecordField {
    const char *name;
    size_t offset; // in the heap header
    // What the overflow writes there, given another client of the same
    // kind.
    uintptr_t (*value)(kesp_client *other);
};

const LongRecordField long_record_fields[] = {
    {"cb_ctx_of_another_client", 64, [](kesp_client *other) { return reinterpret_cast<uintptr_t>(other); }},
    {"cb_alloc", 72, [](kesp_client *) { return reinterpret_cast<uintptr_t>(&foreign_region); }},
};

class HardeningPinnedLongRecord : public testing::TestWithParam<LongRecordField> {};

// A growth of a client with the long record, whose heap header the
// overflow changed: refused before anything is called back.
TEST_P(HardeningPinnedLongRecord, AGrowthIsRefusedBeforeAnyCallBack)
{
    SKIP_IN_CHECKED_BUILD();
    ClientRow r;
    kesp_client_options options{};
    options.size = sizeof options;
    kesp_client *mine = kesp_create_client_with(r.ctx, &options);
    kesp_client *other = kesp_create_client_with(r.ctx, &options);
    ASSERT_NE(other, nullptr);
    auto *heap = reinterpret_cast<uint8_t *>(mine) + KESP_CLIENT_LONG_RECORD_BYTES;
    const uintptr_t forged = GetParam().value(other);
    std::memcpy(heap + GetParam().offset, &forged, sizeof forged);
    foreign_growths = 0;
    const Outcome o = observe(r.area, [&] { return kesp_alloc(mine, 100000) == nullptr; });
    EXPECT_TRUE(o.failed);
    EXPECT_EQ(o.check, KESP_CHECK_CLIENT_HEAP);
    EXPECT_TRUE(o.area_unchanged);
    EXPECT_EQ(foreign_growths, 0);
}

INSTANTIATE_TEST_SUITE_P(Overflow, HardeningPinnedLongRecord, testing::ValuesIn(long_record_fields), CaseName());

// The area's size: one whose end leaves an odd multiple of `bytes` as the
// last start aligned to them, with fewer than `bytes` bytes behind it.
uint64_t area_ending_in_a_partial_upper_buddy(uint64_t bytes)
{
    for (uint64_t size = 4672; size > 2048; size -= 16) {
        GuardedArea area(size);
        const sbuddy &b = sbuddy_of(buddy_init(area.data(), area.size(), 16));
        const uintptr_t end = b.base + b.total_size;
        const uintptr_t upper = (end - 1) & ~(bytes - 1);
        if ((end & (bytes - 1)) != 0 && (upper & bytes) != 0 && upper - 2 * bytes >= b.base)
            return size;
    }
    return 0;
}

// A map forgery at the area's end: the last units, the caller's own
// blocks, marked as one free block of order k (the upper buddy of the
// caller's block below them) that would run past the end, its links made
// to link back through another block of the caller's. The release of the
// block below must not merge with it: no block handed out afterwards runs
// past the end of the blocks.
TEST(HardeningPinnedStatic, AReleaseDoesNotMergeWithABuddyPastTheEnd)
{
    SKIP_IN_CHECKED_BUILD();
    constexpr uint64_t bytes = 128;
    const uint64_t size = area_ending_in_a_partial_upper_buddy(bytes);
    ASSERT_NE(size, 0u);
    GuardedArea area(size);
    buddy_allocator *h = buddy_init(area.data(), area.size(), 16);
    const sbuddy &b = sbuddy_of(h);
    const uintptr_t end = b.base + b.total_size;
    const uintptr_t upper = (end - 1) & ~(bytes - 1);
    const uintptr_t lower = upper - bytes;
    std::set<uintptr_t> live;
    while (void *p = buddy_alloc(h, 16))
        live.insert(reinterpret_cast<uintptr_t>(p));
    // The lower buddy becomes one live block of its own: freed unit by
    // unit (its units merge into one free block), then allocated whole.
    for (uintptr_t p = lower; p < upper; p += 16)
        buddy_free(h, reinterpret_cast<void *>(p));
    ASSERT_EQ(buddy_alloc(h, bytes), reinterpret_cast<void *>(lower));
    const uint64_t k = static_cast<uint64_t>(std::countr_zero(bytes)) - 4;
    const uintptr_t partner = (b.base + 1023) & ~uintptr_t{1023}; // a live block of the caller's
    ASSERT_LT(partner + bytes, lower);
    b.map[(upper - b.base) >> 4] = static_cast<uint8_t>(k);
    forge_links(upper, partner, partner);
    forge_links(partner, upper, upper);
    buddy_free(h, reinterpret_cast<void *>(lower));
    for (uint64_t size = bytes; size <= 4 * bytes; size <<= 1)
        for (int i = 0; i < 4; ++i) {
            const auto p = reinterpret_cast<uintptr_t>(buddy_alloc(h, size));
            EXPECT_TRUE(p == 0 || (p >= b.base && p + size <= end)) << p << " of " << size << " past " << end;
        }
    EXPECT_TRUE(area.guards_intact());
}

// The stale marks a merge leaves: the mark and the links of the block it
// absorbed stay as they were, inside the merged free block. Two forgeries
// lead two pops of list 2 there with no write into any block but the
// caller's own and one 8-byte overflow into a free neighbour's next.
struct StaleCase {
    const char *name;
    // Returns the block that lies inside a free block once it is handed out.
    uintptr_t (*forge)(StaticRow &r);
    // Under strict hardening the first pop already stops: the poisoned
    // links of the absorbed block link back to nothing. Not so when the
    // overflow rewrote them too; then its poisoned mark stops the second.
    bool first_pop_stops;
};

uintptr_t absorbed_upper_buddy(StaticRow &r)
{
    const uintptr_t p = r.at(9), u = r.at(1), n = r.at(5);
    r.release(5);
    r.release(1);
    r.release(9);
    r.release(0);
    EXPECT_EQ(buddy_realloc(r.h, reinterpret_cast<void *>(r.at(4)), 128), reinterpret_cast<void *>(r.at(4)));
    next_of(p) = u;
    prev_of(n) = u;
    return u;
}

const StaleCase stale_cases[] = {
    // List 2 holds P (block 9), U (block 1), N (block 5). Block 0's release
    // absorbs U; block 4 grows in place over N, so N is the caller's. The
    // overflow from block 8 points P's next at U, whose stale links still
    // name P and N; the caller makes N link back to U.
    {"absorbed_upper_buddy", absorbed_upper_buddy, true},
    // The same, with an overflow into the merged block that rewrote U's
    // links as they were.
    {"absorbed_upper_buddy_links_rewritten",
     [](StaticRow &r) {
         const uintptr_t u = absorbed_upper_buddy(r);
         forge_links(u, r.at(5), r.at(9));
         return u;
     },
     false},
    // The caller's block R (block 1) links itself to P and to a block of
    // its own before its release merges it into its free lower buddy.
    {"released_into_lower_buddy",
     [](StaticRow &r) {
         const uintptr_t p = r.at(9), rel = r.at(1), own = r.at(12);
         r.release(0);
         r.release(9);
         prev_of(rel) = p;
         next_of(rel) = own;
         prev_of(own) = rel;
         r.release(1);
         next_of(p) = rel;
         return rel;
     },
     true},
};

class HardeningStaleMarks : public testing::TestWithParam<StaleCase> {};

TEST_P(HardeningStaleMarks, NoTwoLiveBlocksOverlapUnderStrictHardening)
{
    SKIP_IN_CHECKED_BUILD();
    StaticRow r;
    ASSERT_NE(r.x, 0u);
    const uintptr_t stale = GetParam().forge(r);
    if (KESP_HARDENING < 2) {
        // Open in this build; the checker sees the forgery before the pops.
        EXPECT_NE(buddy_check(r.h), BUDDY_CHECK_OK);
        GTEST_SKIP() << "strict hardening closes it";
    }
    ReportLog log(1);
    if (GetParam().first_pop_stops) {
        EXPECT_EQ(buddy_alloc(r.h, 64), nullptr);
        ASSERT_EQ(log.entries.size(), 1u);
        EXPECT_EQ(log.entries[0].args[0], r.at(9)) << "P, whose successor links back to nothing";
    }
    std::vector<std::pair<uintptr_t, uint64_t>> handed;
    for (uint64_t size : {64, 64, 64, 128, 128})
        if (void *p = buddy_alloc(r.h, size))
            handed.emplace_back(reinterpret_cast<uintptr_t>(p), size);
    for (size_t i = 0; i < handed.size(); ++i)
        for (size_t j = i + 1; j < handed.size(); ++j)
            EXPECT_FALSE(handed[i].first < handed[j].first + handed[j].second &&
                         handed[j].first < handed[i].first + handed[i].second)
                << "overlapping blocks at " << handed[i].first << " and " << handed[j].first;
    for (const auto &[p, size] : handed)
        EXPECT_NE(p, stale);
    EXPECT_TRUE(reported(log, BUDDY_CHECK_LINKS));
}

INSTANTIATE_TEST_SUITE_P(Forgery, HardeningStaleMarks, testing::ValuesIn(stale_cases), CaseName());

} // namespace
