// buddy_get_stats and kesp_get_client_stats: every figure of small fixtures
// of both kinds, the figures held against the allocators' other answers and
// a model of the live blocks over long random sequences, records shorter and
// longer than the library's, and the client call's locks in each mode over
// the fake platform (linked into this executable alone).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "creation.h"
#include "ebuddy_support.h"
#include "test_kesp_support.h"
#include "fake_platform.h"

namespace {

buddy_stats stats_of(const buddy_allocator *h)
{
    buddy_stats s{};
    s.size = sizeof s;
    EXPECT_EQ(buddy_get_stats(h, &s), sizeof s);
    return s;
}

buddy_stats client_stats_of(kesp_client *c)
{
    buddy_stats s{};
    s.size = sizeof s;
    EXPECT_EQ(kesp_get_client_stats(c, &s), sizeof s);
    return s;
}

// Every field but `size`, so that a whole record is stated at once.
struct Figures {
    uint64_t live_blocks, live_bytes, free_blocks, free_bytes, largest_free, total_bytes, regions, smallest,
        orders;
    std::array<uint64_t, 64> free_per_order;
    bool operator==(const Figures &) const = default;
};

void PrintTo(const Figures &f, std::ostream *os)
{
    *os << "{live " << f.live_blocks << " / " << f.live_bytes << ", free " << f.free_blocks << " / "
        << f.free_bytes << ", largest " << f.largest_free << ", total " << f.total_bytes << ", regions "
        << f.regions << ", smallest " << f.smallest << ", orders " << f.orders << ", per order";
    const auto last = std::find_if(f.free_per_order.rbegin(), f.free_per_order.rend(), [](uint64_t n) {
        return n != 0;
    });
    for (auto it = f.free_per_order.begin(); it != last.base(); ++it)
        *os << " " << *it;
    *os << "}";
}

Figures figures_of(const buddy_stats &s)
{
    Figures f{s.live_blocks, s.live_bytes, s.free_blocks, s.free_bytes, s.largest_free, s.total_bytes,
              s.regions, s.smallest, s.orders, {}};
    std::copy(std::begin(s.free_per_order), std::end(s.free_per_order), f.free_per_order.begin());
    return f;
}

uint64_t model_blocks(const LiveBlocks &model, uint64_t owner = UINT64_MAX)
{
    return static_cast<uint64_t>(std::count_if(model.blocks.begin(), model.blocks.end(), [owner](const auto &b) {
        return owner == UINT64_MAX || b.second.owner == owner;
    }));
}

// The record against answers it does not share code with: the list-based
// figures, the header's sizes, and the model's live blocks.
void expect_agrees(buddy_allocator *h, const LiveBlocks &model, uint64_t regions, const std::string &where)
{
    SCOPED_TRACE(where);
    const buddy_stats s = stats_of(h);
    std::array<uint64_t, 64> counts{};
    const uint64_t orders = buddy_get_free_counts(h, counts.data(), counts.size());
    EXPECT_EQ(s.live_bytes + s.free_bytes, s.total_bytes);
    EXPECT_EQ(s.total_bytes, buddy_get_total_size(h));
    EXPECT_EQ(s.free_bytes, buddy_get_total_free(h));
    EXPECT_EQ(s.largest_free, buddy_get_largest_free(h));
    EXPECT_EQ(s.smallest, buddy_get_smallest_size(h));
    EXPECT_EQ(s.orders, orders);
    EXPECT_EQ(figures_of(s).free_per_order, counts);
    uint64_t free_blocks = 0;
    for (uint64_t n : counts)
        free_blocks += n;
    EXPECT_EQ(s.free_blocks, free_blocks);
    EXPECT_EQ(s.live_blocks, model_blocks(model));
    EXPECT_EQ(s.live_bytes, model.bytes());
    EXPECT_EQ(s.regions, regions);
}

// ---------------------------------------------------------------------------
// Exact figures

// 64 KiB at a 1 MiB boundary with 4096-byte blocks: the bookkeeping takes
// the first 4096 bytes and the other 15 units carve into free blocks of 4,
// 8, 16 and 32 KiB at +4096, +8192, +16384 and +32768 (test_walk.cpp shows
// the same layout block by block). Each step states the whole record, and
// taking it changes no byte of the area.
TEST(Stats, StaticBuddyFiguresStepByStep)
{
    Arena arena(65536);
    buddy_allocator *h = buddy_init(arena.data(), 65536, 4096);
    ASSERT_NE(h, nullptr);
    void *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
    std::vector<void *> rest;
    struct Step {
        const char *what;
        std::function<void()> run;
        Figures want;
    };
    const Figures fresh{0, 0, 4, 61440, 32768, 61440, 1, 4096, 4, {1, 1, 1, 1}};
    const Step steps[] = {
        {"fresh", [] {}, fresh},
        {"5000 bytes take the 8 KiB block", [&] { a = buddy_alloc(h, 5000); },
         {1, 8192, 3, 53248, 32768, 61440, 1, 4096, 4, {1, 0, 1, 1}}},
        {"1 byte takes the 4 KiB block", [&] { b = buddy_alloc(h, 1); },
         {2, 12288, 2, 49152, 32768, 61440, 1, 4096, 4, {0, 0, 1, 1}}},
        {"10000 bytes take the 16 KiB block", [&] { c = buddy_alloc(h, 10000); },
         {3, 28672, 1, 32768, 32768, 61440, 1, 4096, 4, {0, 0, 0, 1}}},
        {"the 4 KiB block back", [&] { buddy_free(h, b); },
         {2, 24576, 2, 36864, 32768, 61440, 1, 4096, 4, {1, 0, 0, 1}}},
        {"4097 bytes split the 32 KiB block", [&] { d = buddy_alloc(h, 4097); },
         {3, 32768, 3, 28672, 16384, 61440, 1, 4096, 4, {1, 1, 1, 0}}},
        {"every free block taken",
         [&] {
             for (uint64_t size : {16384, 8192, 4096})
                 rest.push_back(buddy_alloc(h, size));
         },
         {6, 61440, 0, 0, 0, 61440, 1, 4096, 4, {}}},
        {"everything back",
         [&] {
             for (void *p : rest)
                 buddy_free(h, p);
             for (void *p : {a, c, d})
                 buddy_free(h, p);
         },
         fresh},
    };
    for (const Step &step : steps) {
        step.run();
        const std::vector<uint8_t> before = arena.snapshot();
        EXPECT_EQ(figures_of(stats_of(h)), step.want) << step.what;
        EXPECT_EQ(arena.snapshot(), before) << step.what;
    }
    EXPECT_EQ(d, arena.data() + 32768);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), nullptr), 0);
}

// The extendable fixture of ebuddy_support.h. Its embedded region (an
// 8192-byte area with a table of 8) holds free blocks of 1, 2 and 4 KiB at
// +0x400, +0x800 and +0x1000, in 9 orders. 5000 bytes grow it by 16384
// bytes at a 1 MiB boundary, below the area, so that region comes first in
// the table: its 10 orders of lists and 950 map bytes put its blocks at
// +0x4A0, which carve into free 32, 64, 256, 512, 2048 and 4096 bytes
// below the 8 KiB block it serves at +0x2000. The record adds both up, the
// region's own static buddy gives its share alone, and taking them changes
// no byte of either region.
TEST_F(HeapFixture, ExtendableFiguresAddUpOverItsRegions)
{
    make(8, 0);
    EXPECT_EQ(figures_of(stats_of(h)), (Figures{0, 0, 3, 7168, 4096, 7168, 1, 16, 9, {0, 0, 0, 0, 0, 0, 1, 1, 1}}));

    const uint64_t region = World::MiB;
    ASSERT_EQ(grow_at(region), w.at(region) + 0x2000);
    ASSERT_EQ(regions_of(h)[0].start, w.at(region));
    const auto bytes_at = [this](uint64_t offset, uint64_t n) {
        const auto *p = static_cast<const uint8_t *>(w.ptr(offset));
        return std::vector<uint8_t>(p, p + n);
    };
    const std::vector<uint8_t> home_before = bytes_at(World::home, 8192);
    const std::vector<uint8_t> region_before = bytes_at(region, 16384);
    EXPECT_EQ(figures_of(stats_of(h)),
              (Figures{1, 8192, 9, 14176, 4096, 22368, 2, 16, 10, {0, 1, 1, 0, 1, 1, 1, 2, 2}}));
    EXPECT_EQ(figures_of(stats_of(regions_of(h)[0].static_buddy)),
              (Figures{1, 8192, 6, 7008, 4096, 15200, 1, 16, 10, {0, 1, 1, 0, 1, 1, 0, 1, 1}}));
    EXPECT_EQ(bytes_at(World::home, 8192), home_before);
    EXPECT_EQ(bytes_at(region, 16384), region_before);
}

// ---------------------------------------------------------------------------
// Records of other sizes

// The record at `size` bytes, the rest of a larger buffer holding a mark:
// the call fills bytes 8 up to what it returns, of the same figures as the
// whole record, and leaves the size and every byte past that alone.
void expect_fills_prefix(const std::function<uint64_t(buddy_stats *)> &call, const buddy_stats &whole)
{
    constexpr uint8_t mark = 0xAB;
    for (uint64_t size : {0, 1, 7, 8, 12, 16, 80, 88, 584, 592, 600, 4096}) {
        SCOPED_TRACE(size);
        std::vector<uint64_t> words(4096 / 8 + 8);
        std::memset(words.data(), mark, words.size() * 8);
        words[0] = size;
        auto *out = reinterpret_cast<buddy_stats *>(words.data());
        const uint64_t filled = call(out);
        EXPECT_EQ(filled, size < 8 ? 0 : std::min<uint64_t>(size, sizeof(buddy_stats)));
        EXPECT_EQ(words[0], size);
        const auto *bytes = reinterpret_cast<const uint8_t *>(words.data());
        const auto *want = reinterpret_cast<const uint8_t *>(&whole);
        for (uint64_t i = 8; i < words.size() * 8; ++i) {
            if (i < filled)
                ASSERT_EQ(bytes[i], want[i]) << "byte " << i;
            else
                ASSERT_EQ(bytes[i], mark) << "byte " << i << " written past the record";
        }
    }
}

TEST(Stats, ShortAndLongRecordsAreFilledUpToTheirSize)
{
    Arena arena(65536);
    buddy_allocator *h = buddy_init(arena.data(), 65536, 4096);
    ASSERT_NE(h, nullptr);
    void *p = buddy_alloc(h, 5000);
    ASSERT_NE(p, nullptr);
    const buddy_stats whole = stats_of(h);
    ASSERT_EQ(whole.live_blocks, 1u) << "a field cut in two shows its first bytes only when it is not 0";
    expect_fills_prefix([h](buddy_stats *out) { return buddy_get_stats(h, out); }, whole);

    buddy_stats s{};
    s.size = sizeof s;
    EXPECT_EQ(buddy_get_stats(nullptr, &s), 0u);
    EXPECT_EQ(buddy_get_stats(h, nullptr), 0u);
    EXPECT_EQ(s.total_bytes, 0u);
}

TEST(ClientStats, ShortAndLongRecordsAreFilledUpToTheirSize)
{
    Arena arena(1 << 20);
    kesp_context *context = kesp_create_context(arena.data(), arena.size(), 16, 4096, 0);
    ASSERT_NE(context, nullptr);
    kesp_client *client = kesp_create_client(context);
    ASSERT_NE(client, nullptr);
    ASSERT_NE(kesp_alloc(client, 100), nullptr);
    ASSERT_NE(kesp_alloc(client, 20000), nullptr) << "a growth region";
    const buddy_stats whole = client_stats_of(client);
    EXPECT_EQ(whole.regions, 2u);
    expect_fills_prefix([client](buddy_stats *out) { return kesp_get_client_stats(client, out); }, whole);

    buddy_stats s{};
    s.size = sizeof s;
    EXPECT_EQ(kesp_get_client_stats(nullptr, &s), 0u);
    EXPECT_EQ(kesp_get_client_stats(client, nullptr), 0u);
    EXPECT_EQ(s.total_bytes, 0u);
}

// ---------------------------------------------------------------------------
// Random sequences against the model

struct StaticScenario {
    const char *name;
    uint64_t size;
    uintptr_t low_bits;
    uint64_t smallest;
    uint64_t max_request;
};

void PrintTo(const StaticScenario &c, std::ostream *os) { *os << c.name; }

class StaticStatsRandom : public testing::TestWithParam<StaticScenario> {};

// Allocations of log-uniform sizes and releases through any byte of a
// block; every 50 steps the figures against the model and the other
// answers, and the area unchanged by taking them.
TEST_P(StaticStatsRandom, FiguresFollowTheModel)
{
    const StaticScenario &sc = GetParam();
    Arena arena(sc.size, sc.low_bits);
    buddy_allocator *h = buddy_init(arena.data(), sc.size, sc.smallest);
    ASSERT_NE(h, nullptr);
    std::mt19937_64 rng(std::hash<std::string>{}(sc.name));
    const auto pick = [&](uint64_t n) { return rng() % n; };
    LiveBlocks model;
    for (int step = 0; step < 4000; ++step) {
        if (pick(100) < 55 || model.blocks.empty()) {
            uint64_t req = std::bit_floor(sc.max_request) >> pick(std::bit_width(sc.max_request));
            req += pick(req + 1);
            void *p = buddy_alloc(h, req);
            if (p != nullptr) {
                ASSERT_TRUE(model.add(addr_of(p), buddy_msize(h, p))) << "step " << step;
            }
        } else {
            auto it = std::next(model.blocks.begin(), static_cast<long>(pick(model.blocks.size())));
            const uintptr_t through = it->first + pick(it->second.size);
            ASSERT_TRUE(model.remove(it)) << "step " << step;
            buddy_free(h, ptr_at(through));
        }
        if (step % 50 == 0) {
            const std::vector<uint8_t> before = arena.snapshot();
            expect_agrees(h, model, 1, "step " + std::to_string(step));
            ASSERT_EQ(arena.snapshot(), before) << "step " << step;
            if (HasFailure())
                return;
        }
    }
    while (!model.blocks.empty()) {
        const uintptr_t a = model.blocks.begin()->first;
        ASSERT_TRUE(model.remove(model.blocks.begin()));
        buddy_free(h, ptr_at(a));
    }
    const buddy_stats s = stats_of(h);
    expect_agrees(h, model, 1, "all released");
    EXPECT_EQ(s.free_bytes, s.total_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, StaticStatsRandom,
    testing::Values(StaticScenario{"one_MiB_of_16_byte_units", 1 << 20, 0, 16, 8192},
                    StaticScenario{"odd_address_64_byte_units", (1 << 20) + 4000, 0x12345, 64, 65536},
                    StaticScenario{"large_units_large_requests", 4 << 20, 0x3000, 4096, 1 << 20}),
    [](const testing::TestParamInfo<StaticScenario> &info) { return std::string(info.param.name); });

// Regions for an extendable buddy: fixed slots of one arena, each given out
// whole and taken back, so the regions in use are counted here, apart from
// the allocator's table.
class SlotSource {
public:
    static constexpr uint64_t slot = 512 << 10;
    static constexpr uint64_t slots = 48;

    static void *alloc(void *ctx, uint64_t size)
    {
        SlotSource *self = static_cast<SlotSource *>(ctx);
        if (size > slot)
            return nullptr;
        for (uint64_t i = 0; i < slots; ++i)
            if (!self->used[i]) {
                self->used[i] = true;
                ++self->in_use;
                return self->arena.data() + i * slot;
            }
        return nullptr;
    }

    static void release(void *ctx, void *address)
    {
        SlotSource *self = static_cast<SlotSource *>(ctx);
        const uint64_t i = (addr_of(address) - self->arena.addr()) / slot;
        EXPECT_TRUE(i < slots && self->used[i]);
        self->used[i] = false;
        --self->in_use;
    }

    Arena arena{slot * slots, 0x40};
    bool used[slots] = {};
    uint64_t in_use = 0;
};

struct ExtendableScenario {
    const char *name;
    uint32_t flags;
    bool trims; // buddy_trim now and then
};

void PrintTo(const ExtendableScenario &c, std::ostream *os) { *os << c.name; }

class ExtendableStatsRandom : public testing::TestWithParam<ExtendableScenario> {};

// As the static sequence, with regions coming and going: `regions` is the
// embedded region and every slot the source has given out.
TEST_P(ExtendableStatsRandom, FiguresFollowTheModelAcrossRegions)
{
    const ExtendableScenario &sc = GetParam();
    SlotSource src;
    Arena area(65536, 0x18);
    buddy_allocator *h = extendable_with(area.data(), area.size(), 32, 12, sc.flags, &src,
                                               SlotSource::alloc, SlotSource::release);
    ASSERT_NE(h, nullptr);
    std::mt19937_64 rng(std::hash<std::string>{}(sc.name));
    const auto pick = [&](uint64_t n) { return rng() % n; };
    LiveBlocks model;
    uint64_t most_regions = 1;
    for (int step = 0; step < 4000; ++step) {
        const uint64_t op = pick(100);
        if (op < 52 || model.blocks.empty()) {
            uint64_t req = uint64_t{1} << pick(17);
            req += pick(req);
            void *p = buddy_alloc(h, req);
            if (p != nullptr) {
                ASSERT_TRUE(model.add(addr_of(p), buddy_msize(h, p))) << "step " << step;
            }
        } else if (op < 98 || !sc.trims) {
            auto it = std::next(model.blocks.begin(), static_cast<long>(pick(model.blocks.size())));
            const uintptr_t through = it->first + pick(it->second.size);
            ASSERT_TRUE(model.remove(it)) << "step " << step;
            buddy_free(h, ptr_at(through));
        } else {
            (void)buddy_trim(h);
        }
        most_regions = std::max(most_regions, 1 + src.in_use);
        if (step % 50 == 0) {
            expect_agrees(h, model, 1 + src.in_use, "step " + std::to_string(step));
            ASSERT_EQ(buddy_check(h), BUDDY_CHECK_OK) << "step " << step;
            if (HasFailure())
                return;
        }
    }
    EXPECT_GE(most_regions, 4u) << "the sequence should grow the heap several times";
    while (!model.blocks.empty()) {
        const uintptr_t a = model.blocks.begin()->first;
        ASSERT_TRUE(model.remove(model.blocks.begin()));
        buddy_free(h, ptr_at(a));
    }
    (void)buddy_trim(h);
    expect_agrees(h, model, 1, "all released and trimmed");
    buddy_deinit(h);
}

INSTANTIATE_TEST_SUITE_P(
    Growth, ExtendableStatsRandom,
    testing::Values(ExtendableScenario{"regions_go_back_when_empty", BUDDY_EXPAND_RELEASE, false},
                    ExtendableScenario{"regions_stay_until_trimmed", 0, true},
                    ExtendableScenario{"large_pow2_growth", BUDDY_EXPAND_LARGE | BUDDY_EXPAND_POW2, true}),
    [](const testing::TestParamInfo<ExtendableScenario> &info) { return std::string(info.param.name); });

// Two clients of an unlocked context, one plain and one with default
// options (regions go back when empty), under a random sequence: each
// client's record against its usage, working size, its walk's regions and
// the model's blocks of that client.
TEST(ClientStats, FiguresFollowEachClientsModel)
{
    Arena arena(8 << 20);
    kesp_context *context = kesp_create_context(arena.data(), arena.size(), 16, 4096, 0);
    ASSERT_NE(context, nullptr);
    kesp_client *clients[] = {kesp_create_client(context), kesp_create_client_with(context, nullptr)};
    ASSERT_NE(clients[0], nullptr);
    ASSERT_NE(clients[1], nullptr);
    std::mt19937_64 rng(20240611);
    const auto pick = [&](uint64_t n) { return rng() % n; };
    LiveBlocks model;
    const auto check = [&](const std::string &where) {
        for (uint64_t owner = 0; owner < 2; ++owner) {
            SCOPED_TRACE(where + ", client " + std::to_string(owner));
            kesp_client *c = clients[owner];
            const buddy_stats s = client_stats_of(c);
            uint64_t walked_regions = 0;
            ASSERT_EQ(kesp_walk_client(
                          c,
                          [](void *ctx, const buddy_walk_entry *e) {
                              *static_cast<uint64_t *>(ctx) += e->type == BUDDY_WALK_REGION;
                              return BUDDY_WALK_SKIP_REGION;
                          },
                          &walked_regions),
                      0);
            EXPECT_EQ(s.live_bytes, kesp_get_client_usage(c));
            EXPECT_EQ(s.total_bytes, kesp_get_client_working_size(c));
            EXPECT_EQ(s.live_bytes + s.free_bytes, s.total_bytes);
            EXPECT_EQ(s.live_blocks, model_blocks(model, owner));
            EXPECT_EQ(s.live_bytes, model.bytes(owner));
            EXPECT_EQ(s.regions, walked_regions);
            EXPECT_EQ(s.smallest, 16u);
        }
    };
    uint64_t most_regions = 0;
    for (int step = 0; step < 3000; ++step) {
        const uint64_t owner = pick(2);
        if (pick(100) < 55 || model.blocks.empty()) {
            uint64_t req = uint64_t{1} << pick(16);
            req += pick(req);
            void *p = kesp_alloc(clients[owner], req);
            if (p != nullptr) {
                ASSERT_TRUE(model.add(addr_of(p), kesp_get_size(clients[owner], p), owner)) << "step " << step;
            }
        } else {
            auto it = std::next(model.blocks.begin(), static_cast<long>(pick(model.blocks.size())));
            kesp_client *c = clients[it->second.owner];
            const uintptr_t a = it->first;
            ASSERT_TRUE(model.remove(it)) << "step " << step;
            kesp_free(c, ptr_at(a));
        }
        if (step % 50 == 0) {
            check("step " + std::to_string(step));
            most_regions = std::max(most_regions, client_stats_of(clients[1]).regions);
            if (HasFailure())
                return;
        }
    }
    EXPECT_GE(most_regions, 3u) << "the sequence should grow the heap";
    check("end");
    kesp_delete_client(clients[0]);
    kesp_delete_client(clients[1]);
    kesp_delete_context(context);
}

// ---------------------------------------------------------------------------
// Locks, over the fake platform

constexpr uint64_t ctx_sem = 0xC0;
constexpr uint64_t client_sem = 0xA1;

struct LockCase {
    const char *name;
    uint32_t flags;
    std::vector<sl_call> calls; // what one call of kesp_get_client_stats makes
};

void PrintTo(const LockCase &c, std::ostream *os) { *os << c.name; }

class ClientStatsLocking : public testing::TestWithParam<LockCase> {
protected:
    void SetUp() override
    {
        platform.reset();
        platform.create_results = {ctx_sem, client_sem};
        context = context_with(arena.data(), arena.size(), 16, 4096, GetParam().flags);
        ASSERT_NE(context, nullptr);
        client = kesp_create_client(context);
        ASSERT_NE(client, nullptr);
        ASSERT_NE(kesp_alloc(client, 300), nullptr);
        ASSERT_NE(kesp_alloc(client, 30000), nullptr);
        platform.calls.clear();
    }

    Arena arena{1 << 20};
    kesp_context *context = nullptr;
    kesp_client *client = nullptr;
};

// One holding of the client, the same as its walk takes: the context lock
// in single mode, the client's own lock with client locks, none for owned
// clients; and the figures are those of that holding.
TEST_P(ClientStatsLocking, HoldsTheClientAsItsWalkDoes)
{
    SKIP_IN_CHECKED_BUILD();
    buddy_stats s{};
    s.size = sizeof s;
    EXPECT_EQ(kesp_get_client_stats(client, &s), sizeof s);
    EXPECT_EQ(platform.calls, GetParam().calls);
    EXPECT_EQ(s.live_blocks, 2u);
    EXPECT_EQ(s.live_bytes, 512u + 32768u);
    EXPECT_EQ(s.regions, 2u);

    platform.calls.clear();
    EXPECT_EQ(kesp_walk_client(
                  client, [](void *, const buddy_walk_entry *) { return 0; }, nullptr),
              0);
    EXPECT_EQ(platform.calls, GetParam().calls);
}

// A record that would be refused takes no lock; a failed wait fills
// nothing and signals nothing.
TEST_P(ClientStatsLocking, RefusesWithoutTakingOrWithoutGettingTheLock)
{
    SKIP_IN_CHECKED_BUILD();
    buddy_stats s{};
    s.size = 7;
    EXPECT_EQ(kesp_get_client_stats(client, &s), 0u);
    EXPECT_EQ(kesp_get_client_stats(client, nullptr), 0u);
    EXPECT_TRUE(platform.calls.empty());

    if (GetParam().calls.empty())
        return; // owned clients: there is no wait to fail
    std::memset(&s, 0x5A, sizeof s);
    s.size = sizeof s;
    const buddy_stats untouched = s;
    platform.wait_results = {1};
    EXPECT_EQ(kesp_get_client_stats(client, &s), 0u);
    EXPECT_EQ(std::memcmp(&s, &untouched, sizeof s), 0);
    EXPECT_EQ(platform.calls, std::vector<sl_call>{GetParam().calls.front()});
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ClientStatsLocking,
    testing::Values(LockCase{"single_lock", KESP_FLAG_LOCKING, {wait_call(ctx_sem), signal_call(ctx_sem)}},
                    LockCase{"client_locks", KESP_FLAG_LOCKING | KESP_FLAG_CLIENT_LOCKS,
                             {wait_call(client_sem), signal_call(client_sem)}},
                    LockCase{"owned_clients", KESP_FLAG_LOCKING | KESP_FLAG_OWNED_CLIENTS, {}}),
    [](const testing::TestParamInfo<LockCase> &info) { return std::string(info.param.name); });

} // namespace
