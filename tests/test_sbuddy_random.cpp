// Long seeded sequences of allocations, releases, lookups and bad releases on
// a static buddy, held against a model of the live blocks after every step.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <random>
#include <set>

#include "arena.h"

namespace {

// `max_request` scales the request sizes but does not cap them: the draw below can reach twice its
// largest power of two.
struct Scenario {
    const char *name;
    uint64_t size;
    uintptr_t low_bits;
    uint64_t smallest;
    uint64_t max_request;
    int steps;
};

void PrintTo(const Scenario &c, std::ostream *os) { *os << c.name; }

class RandomSequence : public testing::TestWithParam<Scenario> {};

// The model must agree before the next step starts, so fatal assertions end the run at the first
// difference and the step number locates it.
TEST_P(RandomSequence, MatchesTheModelAfterEveryStep)
{
    const Scenario &sc = GetParam();
    Arena arena(sc.size, sc.low_bits);
    buddy_allocator *h = buddy_init(arena.data(), sc.size, sc.smallest);
    ASSERT_NE(h, nullptr);
    const sbuddy &b = sbuddy_of(h);
    std::vector<std::set<uintptr_t>> initial;
    // Kept as sets, because the order within a list depends on the order of releases while the
    // blocks themselves must come back the same.
    for (unsigned k = 0; k < b.order_count; ++k) {
        const auto l = free_list(h, k);
        initial.emplace_back(l.begin(), l.end());
    }

    // Seeding from the name gives each scenario its own sequence. std::hash promises equal values
    // only within one run of a program, so another standard library may produce other sequences.
    std::mt19937_64 rng(std::hash<std::string>{}(sc.name));
    LiveBlocks live;
    std::vector<uintptr_t> released; // recently released starts, for double releases
    // Yields 0 to n - 1; n must not be 0, since it is the divisor.
    const auto pick = [&](uint64_t n) { return rng() % n; };

    for (int step = 0; step < sc.steps; ++step) {
        // Of 100 draws, 50 allocate, 35 release, 10 look up and 5 try a bad release; with nothing
        // live the step allocates whatever was drawn.
        const unsigned op = static_cast<unsigned>(pick(100));
        if (op < 50 || live.blocks.empty()) {
            // Log-uniform request sizes, with the edge sizes mixed in.
            uint64_t req = std::bit_floor(sc.max_request) >> pick(std::bit_width(sc.max_request));
            req += pick(req + 1);
            if (pick(50) == 0)
                req = pick(2) ? 0 : b.largest_size + 1;
            // The block size expected: with a smallest size of 16, requests of 0 and 17 give 16
            // and 32. 0 here marks a request above the largest size, which must be refused.
            const uint64_t block = req <= b.largest_size
                                       ? std::bit_ceil(std::max(req, b.smallest_size))
                                       : 0;
            // Read before the allocation, which changes the answer. One free block at least this
            // large is enough, as it can be split; the sum of smaller ones is not.
            const bool can = block != 0 && buddy_get_largest_free(h) >= block;
            const uintptr_t got = reinterpret_cast<uintptr_t>(buddy_alloc(h, req));
            ASSERT_EQ(got != 0, can) << "step " << step << " request " << req;
            if (got != 0) {
                ASSERT_EQ(got % block, 0u);
                ASSERT_GE(got, b.base);
                ASSERT_LE(got + block, b.base + b.total_size);
                ASSERT_EQ(buddy_msize(h, reinterpret_cast<void *>(got)), block);
                ASSERT_TRUE(live.add(got, block)) << "overlaps a live block at step " << step;
            }
        } else if (op < 85) {
            // Release a live block through its start or any byte inside it.
            auto it = std::next(live.blocks.begin(), static_cast<long>(pick(live.blocks.size())));
            // Copied out first, because the entry leaves the model before the block is released
            // and checked.
            const uintptr_t start = it->first;
            const uint64_t block = it->second.size;
            ASSERT_TRUE(live.remove(it)) << "block overwritten at step " << step;
            const uintptr_t through = pick(2) ? start : start + pick(block);
            buddy_free(h, reinterpret_cast<void *>(through));
            ASSERT_EQ(buddy_msize(h, reinterpret_cast<void *>(start)), 0u);
            released.push_back(start);
        } else if (op < 95) {
            // Lookup from anywhere in the area agrees with the model.
            const uintptr_t addr = arena.addr() + pick(sc.size);
            const auto it = live.holding(addr);
            const uint64_t want = it == live.blocks.end() ? 0 : it->second.size;
            ASSERT_EQ(buddy_msize(h, reinterpret_cast<void *>(addr)), want) << std::hex << addr;
        } else {
            // A release of an address in no live block changes nothing: a
            // double release, free memory, the bookkeeping, null.
            uintptr_t addr;
            switch (pick(4)) {
            case 0:
                addr = released.empty() ? 0 : released[pick(released.size())];
                break;
            case 1:
                addr = arena.addr() + pick(sc.size);
                break;
            case 2:
                // Picks a byte from the handle up to the start of the block area.
                addr = reinterpret_cast<uintptr_t>(h) + pick(b.base - reinterpret_cast<uintptr_t>(h));
                break;
            default:
                addr = 0;
            }
            // An old start may have been served again, and a random address may hit a live block.
            // Releasing either would be valid, so the step is dropped before it touches the heap.
            if (live.holding(addr) != live.blocks.end())
                continue;
            const auto before = arena.snapshot();
            buddy_free(h, reinterpret_cast<void *>(addr));
            ASSERT_EQ(arena.snapshot(), before) << "bogus release changed the area at step " << step;
        }
        ASSERT_EQ(buddy_check(h), BUDDY_CHECK_OK) << "step " << step;
        // The model counts whole blocks, not requested bytes: a 17-byte request served by a
        // 32-byte block takes 32 from the free total.
        ASSERT_EQ(buddy_get_total_free(h), b.total_size - live.bytes()) << "step " << step;
    }

    // The entries stay in the model during this loop, so its iterators remain valid while the heap
    // is emptied.
    for (const auto &[start, info] : live.blocks) {
        ASSERT_TRUE(live.intact(start, info));
        buddy_free(h, reinterpret_cast<void *>(start));
    }
    ASSERT_EQ(buddy_check(h), BUDDY_CHECK_OK);
    EXPECT_EQ(buddy_get_total_free(h), b.total_size);
    for (unsigned k = 0; k < b.order_count; ++k) {
        const auto l = free_list(h, k);
        EXPECT_EQ(std::set<uintptr_t>(l.begin(), l.end()), initial[k]) << "order " << k;
    }
}

// The first two `low_bits` values are not multiples of their row's smallest block, 0x3000 is; the
// first size is not a multiple of 16 either.
const Scenario kScenarios[] = {
    {"small_units", 64 * 1024 + 123, 0x10008, 16, 2048, 6000},
    {"odd_placement", 200 * 1024, 0x7777, 64, 32 * 1024, 4000},
    {"pages", 4 * 1024 * 1024, 0x3000, 4096, 1024 * 1024, 3000},
};

// The scenario name becomes the test name's suffix, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Seeded, RandomSequence, testing::ValuesIn(kScenarios),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
