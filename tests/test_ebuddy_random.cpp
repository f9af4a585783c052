// Seeded random sequences of allocations, releases (good and bogus), lookups,
// trims and teardowns, checked after every step against buddy_check and against a
// model of the live blocks, whose contents are verified on release, and of
// the regions that the callbacks handed out.

#include <gtest/gtest.h>

#include <string>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <random>

#include "ebuddy_support.h"

namespace {

constexpr uint64_t MiB = World::MiB;
constexpr uint64_t initial = 4096;

struct RandomCase {
    uint32_t flags;
    uint64_t smallest;
    uint64_t region_max;
    uint64_t seed;
};

std::ostream &operator<<(std::ostream &os, const RandomCase &c)
{
    return os << "flags " << c.flags << " smallest " << c.smallest << " region_max " << c.region_max << " seed "
              << c.seed;
}

// The expansion size the flags call for, computed independently.
uint64_t expected_expansion(uint32_t flags, uint64_t request, uint64_t last)
{
    const uint64_t m = std::max(initial, request);
    const uint64_t basis = flags & BUDDY_EXPAND_MONOTONIC ? std::max(m, last) : m;
    uint64_t s = flags & BUDDY_EXPAND_LARGE ? 6 * basis + (m <= 0xFFFF ? 0x8000 : m / 2) : 2 * basis;
    return flags & BUDDY_EXPAND_POW2 ? std::bit_ceil(s) : s;
}

// The second ask under BUDDY_EXPAND_FALLBACK: the least region for the
// request, which the sizing tests prove, rounded as the first ask.
uint64_t expected_fallback(uint32_t flags, uint64_t request, uint64_t smallest)
{
    const uint64_t s = buddy_min_area_for_block(request, smallest);
    return flags & BUDDY_EXPAND_POW2 ? std::bit_ceil(s) : s;
}

class EbuddyRandom : public testing::TestWithParam<RandomCase> {
protected:
    World w;
    RegionSource src;
    std::mt19937_64 rng{GetParam().seed};
    buddy_allocator *h = nullptr;
    LiveBlocks live;
    std::map<uintptr_t, uint64_t> regions;   // handed out by cb_alloc, not yet back: start -> size
    std::vector<bool> slot_used = std::vector<bool>(64, false);
    std::vector<uintptr_t> released;         // for double releases; bogus_release skips live ones
    uint64_t request = 0;                    // of the allocation under way
    std::vector<uint64_t> asked;             // cb_alloc sizes of the allocation under way
    uintptr_t second = 0;                    // what the second ask obtained
    uint64_t last_size = initial;
    bool tearing_down = false;
    uint64_t grown = 0;     // regions handed out
    uint64_t given = 0;     // regions back outside teardown
    uint64_t fell_back = 0; // regions from a second ask

    uint64_t pick(uint64_t n) { return rng() % n; }

    // One region per 1 MiB slot, at a random byte offset in a free slot.
    uintptr_t provide(uint64_t size)
    {
        const ebuddy &e = ebuddy_of(h);
        EXPECT_LT(e.region_count, e.region_max) << "asked for a region with the table full";
        // Asked only after every region has failed the request.
        for (const ebuddy_region &r : regions_of(h))
            EXPECT_TRUE(request > buddy_get_largest_size(r.static_buddy) ||
                        buddy_get_largest_free(r.static_buddy) < std::bit_ceil(std::max(request, GetParam().smallest)));
        asked.push_back(size);
        if (asked.size() == 1) {
            EXPECT_EQ(size, expected_expansion(GetParam().flags, request, last_size));
        } else {
            // Once more, for less, after a refusal, and only with the flag.
            EXPECT_EQ(asked.size(), 2u);
            EXPECT_TRUE(GetParam().flags & BUDDY_EXPAND_FALLBACK);
            EXPECT_EQ(size, expected_fallback(GetParam().flags, request, GetParam().smallest));
            EXPECT_LT(size, asked[0]);
        }
        const uint64_t offset = pick(256);
        // With a second ask to come, a third of the first asks are refused.
        const bool fallback = GetParam().flags & BUDDY_EXPAND_FALLBACK;
        if (size > MiB - offset || pick(16) == 0 || (fallback && asked.size() == 1 && pick(3) == 0))
            return 0;
        std::vector<uint64_t> free_slots;
        for (uint64_t s = 1; s < 63; ++s)
            if (s != World::home / MiB && !slot_used[s])
                free_slots.push_back(s);
        if (free_slots.empty())
            return 0;
        const uint64_t slot = free_slots[pick(free_slots.size())];
        slot_used[slot] = true;
        const uintptr_t a = w.at(slot * MiB + offset);
        regions[a] = size;
        last_size = size;
        ++grown;
        if (asked.size() == 2) {
            second = a;
            ++fell_back;
        }
        return a;
    }

    void given_back(uintptr_t a)
    {
        auto it = regions.find(a);
        ASSERT_NE(it, regions.end()) << "cb_free with an address cb_alloc did not hand out";
        if (!tearing_down) {
            // Only an empty region goes back outside teardown.
            EXPECT_TRUE(live.clear(a, a + it->second)) << "region given back with live blocks";
            ++given;
        }
        std::memset(ptr_at(a), 0xDD, it->second);
        slot_used[(a - w.at(0)) / MiB] = false;
        regions.erase(it);
    }

    uint64_t random_request()
    {
        const uint64_t r = pick(100);
        if (r < 70)
            return pick(513);
        if (r < 90)
            return 513 + pick(8192 - 512);
        if (r < 98)
            return 8193 + pick(64 * 1024);
        const uint64_t absurd[] = {UINT64_MAX, uint64_t{1} << 63, (uint64_t{1} << 62) + 1, UINT64_MAX / 6};
        return absurd[pick(std::size(absurd))];
    }

    void allocate()
    {
        request = random_request();
        asked.clear();
        second = 0;
        const size_t calls = src.calls.size();
        void *p = buddy_alloc(h, request);
        ASSERT_EQ(src.calls.size() - calls, asked.size()) << "a cb_free during an allocation";
        // The least region serves the request wherever it was put.
        ASSERT_TRUE(second == 0 || (addr_of(p) >= second && addr_of(p) < second + regions[second]));
        if (p == nullptr)
            return;
        const uintptr_t a = addr_of(p);
        const uint64_t size = buddy_msize(h, p);
        ASSERT_TRUE(std::has_single_bit(size));
        ASSERT_GE(size, std::max(request, GetParam().smallest));
        ASSERT_EQ(a % size, 0u) << "a block is aligned to its own size";
        ASSERT_TRUE(live.add(a, size)) << "handed out a live block's memory";
    }

    void release()
    {
        if (live.blocks.empty())
            return;
        auto it = std::next(live.blocks.begin(), static_cast<long>(pick(live.blocks.size())));
        const uintptr_t a = it->first;
        const uint64_t size = it->second.size;
        ASSERT_TRUE(live.remove(it)) << "contents of a live block changed";
        // Any address inside the block releases it.
        const uint64_t offset = pick(4) == 0 ? pick(size) : 0;
        buddy_free(h, ptr_at(a + offset));
        released.push_back(a);
    }

    void bogus_release()
    {
        const sbuddy &s = sbuddy_of(regions_of(h)[pick(ebuddy_of(h).region_count)].static_buddy);
        uintptr_t a;
        switch (pick(5)) {
        case 0:
            if (released.empty())
                return;
            a = released[pick(released.size())]; // a double release
            break;
        case 1:
            a = addr_of(&s) + pick(72 + 16 * s.order_count + s.unit_count); // header, lists, map
            break;
        case 2:
            a = w.at(pick(64 * MiB)); // anywhere, gaps included
            break;
        case 3:
            a = addr_of(h) + pick(88 + 32 * ebuddy_of(h).region_max);
            break;
        default:
            a = 0;
            break;
        }
        if (live.holding(a) != live.blocks.end())
            return; // a live block: that would be a real release
        const std::vector<uint64_t> counts = live_counts(h);
        const size_t calls = src.calls.size();
        buddy_free(h, ptr_at(a));
        ASSERT_EQ(live_counts(h), counts) << "a release of no block moved a count";
        ASSERT_EQ(src.calls.size(), calls);
    }

    void look_up()
    {
        if (live.blocks.empty())
            return;
        auto it = std::next(live.blocks.begin(), static_cast<long>(pick(live.blocks.size())));
        ASSERT_EQ(buddy_msize(h, ptr_at(it->first + pick(it->second.size))), it->second.size);
    }

    // Exactly the regions without a live block go back, in ascending order.
    void trim()
    {
        std::vector<uintptr_t> expected;
        uint64_t bytes = 0;
        for (const auto &[a, size] : regions) {
            if (live.clear(a, a + size)) {
                expected.push_back(a);
                bytes += size;
            }
        }
        const size_t calls = src.calls.size();
        ASSERT_EQ(buddy_trim(h), bytes);
        std::vector<uintptr_t> got;
        for (size_t i = calls; i < src.calls.size(); ++i)
            got.push_back(src.calls[i].address);
        ASSERT_EQ(got, expected);
    }

    void tear_down()
    {
        std::vector<uintptr_t> expected;
        for (const auto &[a, size] : regions)
            expected.push_back(a);
        const size_t calls = src.calls.size();
        tearing_down = true;
        buddy_deinit(h);
        tearing_down = false;
        std::vector<uintptr_t> got;
        for (size_t i = calls; i < src.calls.size(); ++i)
            got.push_back(src.calls[i].address);
        ASSERT_EQ(got, expected) << "every region, in ascending address order";
        const ebuddy_region &own = ebuddy_of(h).regions()[0];
        ASSERT_EQ(own.start, ebuddy_of(h).own_start);
        for (auto it = live.blocks.begin(); it != live.blocks.end();)
            it = it->first >= own.start && it->first < own.end ? std::next(it) : live.blocks.erase(it);
        released.clear();
    }

    void verify()
    {
        ASSERT_EQ(buddy_check(h), BUDDY_CHECK_OK);
        const ebuddy &e = ebuddy_of(h);
        uint64_t total_live = 0;
        std::vector<uintptr_t> starts;
        for (const ebuddy_region &r : regions_of(h)) {
            total_live += r.live;
            if (r.start != e.own_start)
                starts.push_back(r.start);
        }
        ASSERT_EQ(total_live, live.blocks.size() + 1);
        std::vector<uintptr_t> handed_out;
        for (const auto &[a, size] : regions)
            handed_out.push_back(a);
        ASSERT_EQ(starts, handed_out) << "the table holds exactly the regions not given back";
        ASSERT_EQ(buddy_get_total_free(h) + live.bytes(), buddy_get_total_size(h));
    }
};

TEST_P(EbuddyRandom, SequenceKeepsEveryInvariant)
{
    const RandomCase &c = GetParam();
    src.provider = [this](uint64_t size) { return provide(size); };
    src.on_free = [this](uintptr_t a) { given_back(a); };
    h = src.create(w.ptr(World::home), initial, c.smallest, c.region_max, c.flags);
    ASSERT_NE(h, nullptr);
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        const uint64_t r = pick(1000);
        if (r < 480)
            allocate();
        else if (r < 830)
            release();
        else if (r < 920)
            bogus_release();
        else if (r < 990)
            look_up();
        else if (r < 997)
            trim();
        else
            tear_down();
        if (HasFailure())
            return;
        verify();
        if (HasFailure())
            return;
    }
    // The sequence must have grown the heap and given regions back. Under
    // BUDDY_EXPAND_MONOTONIC the sizes double with each region, so the 1 MiB
    // slots allow only a handful; the other cases grow dozens of times.
    EXPECT_GE(grown, 4u);
    if (GetParam().flags & BUDDY_EXPAND_RELEASE) {
        EXPECT_GE(given, 1u);
    }
    if (GetParam().flags & BUDDY_EXPAND_FALLBACK) {
        EXPECT_GE(fell_back, 4u);
    }
    // Releasing everything returns each region to its first state.
    while (!live.blocks.empty()) {
        const uintptr_t a = live.blocks.begin()->first;
        ASSERT_TRUE(live.remove(live.blocks.begin()));
        buddy_free(h, ptr_at(a));
    }
    verify();
    EXPECT_EQ(buddy_get_total_free(h), buddy_get_total_size(h));
}

// The flags by name, then the seed, which tells the rows apart.
std::string case_name(const testing::TestParamInfo<RandomCase> &info)
{
    static constexpr const char *names[] = {"Release", "Pow2", "Large", "Monotonic", "Fallback"};
    std::string name;
    for (unsigned bit = 0; bit < 5; ++bit)
        if (info.param.flags & (1u << bit))
            name += names[bit];
    return (name.empty() ? std::string("NoFlags") : name) + "_seed" + std::to_string(info.param.seed);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, EbuddyRandom,
    testing::Values(RandomCase{0, 16, 8, 1}, RandomCase{BUDDY_EXPAND_RELEASE, 16, 12, 2},
                    RandomCase{BUDDY_EXPAND_RELEASE | BUDDY_EXPAND_POW2, 32, 6, 3},
                    RandomCase{BUDDY_EXPAND_RELEASE | BUDDY_EXPAND_MONOTONIC, 64, 24, 4},
                    RandomCase{BUDDY_EXPAND_RELEASE | BUDDY_EXPAND_POW2 | BUDDY_EXPAND_LARGE, 16, 10, 5},
                    RandomCase{BUDDY_EXPAND_RELEASE | BUDDY_EXPAND_LARGE, 16, 16, 6},
                    // Large first asks beyond a 1 MiB slot are refused, so
                    // the second ask serves.
                    RandomCase{BUDDY_EXPAND_FALLBACK | BUDDY_EXPAND_LARGE, 16, 12, 7},
                    RandomCase{BUDDY_EXPAND_RELEASE | BUDDY_EXPAND_FALLBACK | BUDDY_EXPAND_POW2 |
                                   BUDDY_EXPAND_LARGE | BUDDY_EXPAND_MONOTONIC,
                               32, 10, 8}),
    case_name);

} // namespace
