// buddy_realloc, buddy_calloc and buddy_alloc_aligned on both allocator
// kinds: exact addresses and free lists for each kind of resize, what bad
// input gets, and a seeded random sequence under buddy_check. The static
// cases use the 4096-byte reference area of test_sbuddy_ops.cpp:
//
//   order 0: 0x101B0 0x10FE0   order 1: 0x10FC0   order 2: 0x101C0 0x10F80
//   order 3: 0x10F00   order 4: 0x10E00   order 5: 0x10200 0x10C00
//   order 6: 0x10400 0x10800   (largest_size 2048, no block of it)

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "case_names.h"
#include "ebuddy_support.h"

namespace {

constexpr uintptr_t kOrigin = 0x10000;
using Lists = std::vector<std::vector<uintptr_t>>; // orders 0 .. 6, head to tail

struct ResizeCase {
    const char *name;
    std::vector<uint64_t> setup; // allocations first; the last one is resized
    uint64_t offset;             // into that block
    uint64_t size;
    uintptr_t expect;            // reference address, 0 for null
    Lists lists;
};

const ResizeCase resize_cases[] = {
    {"shrink gives the upper halves to the list fronts", {1024}, 0, 100, 0x10400,
     {{0x101B0, 0x10FE0}, {0x10FC0}, {0x101C0, 0x10F80}, {0x10480, 0x10F00}, {0x10500, 0x10E00},
      {0x10600, 0x10200, 0x10C00}, {0x10800}}},
    {"an interior address resizes its block", {1024}, 700, 100, 0x10400,
     {{0x101B0, 0x10FE0}, {0x10FC0}, {0x101C0, 0x10F80}, {0x10480, 0x10F00}, {0x10500, 0x10E00},
      {0x10600, 0x10200, 0x10C00}, {0x10800}}},
    {"the same order changes nothing", {100}, 0, 128, 0x10F00,
     {{0x101B0, 0x10FE0}, {0x10FC0}, {0x101C0, 0x10F80}, {}, {0x10E00}, {0x10200, 0x10C00}, {0x10400, 0x10800}}},
    {"growth absorbs two free buddies in place", {16, 16, 32, 64, 64, 20}, 0, 100, 0x10F00,
     {{}, {}, {}, {}, {0x10E00}, {0x10200, 0x10C00}, {0x10400, 0x10800}}},
    {"growth past a buddy in use moves, the old block merges", {16, 16, 32, 64, 64, 20}, 0, 256, 0x10E00,
     {{}, {}, {}, {0x10F00}, {}, {0x10200, 0x10C00}, {0x10400, 0x10800}}},
    {"an unaligned block moves from an interior address", {16}, 5, 32, 0x10FC0,
     {{0x101B0, 0x10FE0}, {}, {0x101C0, 0x10F80}, {0x10F00}, {0x10E00}, {0x10200, 0x10C00}, {0x10400, 0x10800}}},
    {"a size 0 releases", {1024}, 3, 0, 0,
     {{0x101B0, 0x10FE0}, {0x10FC0}, {0x101C0, 0x10F80}, {0x10F00}, {0x10E00}, {0x10200, 0x10C00},
      {0x10400, 0x10800}}},
};

class StaticResize : public testing::TestWithParam<ResizeCase> {
protected:
    StaticResize() : arena_(4096, kOrigin), h_(buddy_init(arena_.data(), 4096, 16)) {}
    uintptr_t at(uintptr_t ref) const { return ref == 0 ? 0 : arena_.addr() - kOrigin + ref; }
    Lists lists() const
    {
        Lists out;
        for (unsigned k = 0; k < 7; ++k) {
            out.push_back(free_list(h_, k));
            for (uintptr_t &a : out.back())
                a = a - at(kOrigin) + kOrigin;
        }
        return out;
    }
    Arena arena_;
    buddy_allocator *h_;
};

TEST_P(StaticResize, ExactAddressAndLists)
{
    const ResizeCase &c = GetParam();
    uintptr_t last = 0;
    for (uint64_t s : c.setup)
        last = addr_of(buddy_alloc(h_, s));
    ASSERT_NE(last, 0u);
    const uint64_t old_bytes = buddy_msize(h_, ptr_at(last));
    stamp_pattern(ptr_at(last), old_bytes, 7);
    const uintptr_t got = addr_of(buddy_realloc(h_, ptr_at(last + c.offset), c.size));
    EXPECT_EQ(got, at(c.expect));
    EXPECT_EQ(lists(), c.lists);
    EXPECT_EQ(buddy_check(h_), BUDDY_CHECK_OK);
    if (got != 0) {
        EXPECT_EQ(buddy_msize(h_, ptr_at(got)), std::bit_ceil(std::max<uint64_t>(c.size, 16)));
        EXPECT_TRUE(pattern_intact(ptr_at(got), std::min(old_bytes, c.size), 7));
    }
}

INSTANTIATE_TEST_SUITE_P(Reference, StaticResize, testing::ValuesIn(resize_cases), CaseName());

TEST(StaticResizeRefused, OldBlockAndAreaUntouched)
{
    Arena arena(4096, kOrigin);
    buddy_allocator *h = buddy_init(arena.data(), 4096, 16);
    void *p = buddy_alloc(h, 1024);
    void *freed = buddy_alloc(h, 64);
    buddy_free(h, freed);
    stamp_pattern(p, 1024, 3);
    const auto before = arena.snapshot();
    // No 2048 block exists although 2048 is the largest size; the rest exceed
    // it; the addresses lie in no live block.
    for (uint64_t size : {uint64_t{2048}, uint64_t{2049}, (uint64_t{1} << 63) + 1, ~uint64_t{0}})
        EXPECT_EQ(buddy_realloc(h, p, size), nullptr) << size;
    uint8_t foreign[64];
    for (void *bad : {freed, static_cast<void *>(foreign), static_cast<void *>(h),
                      ptr_at(addr_of(p) + 1024)})
        for (uint64_t size : {uint64_t{0}, uint64_t{16}, uint64_t{3000}})
            EXPECT_EQ(buddy_realloc(h, bad, size), nullptr);
    EXPECT_EQ(arena.snapshot(), before);
    EXPECT_TRUE(pattern_intact(p, 1024, 3));
}

TEST(StaticResizeNull, ANullAddressAllocates)
{
    Arena arena(4096, kOrigin);
    buddy_allocator *h = buddy_init(arena.data(), 4096, 16);
    EXPECT_EQ(addr_of(buddy_realloc(h, nullptr, 100)), arena.addr() - kOrigin + 0x10F00);
    EXPECT_EQ(addr_of(buddy_realloc(h, nullptr, 0)), arena.addr() - kOrigin + 0x101B0); // as buddy_alloc(h, 0)
    EXPECT_EQ(buddy_realloc(h, nullptr, 4096), nullptr);
}

// The top order: an 8192-byte area at 0 has one 4096-byte block at +4096.
TEST(StaticResizeTop, GrowsToTheTopOrderAndShrinksBack)
{
    Arena arena(8192, 0);
    buddy_allocator *h = buddy_init(arena.data(), 8192, 16);
    ASSERT_EQ(buddy_get_largest_size(h), 4096u);
    const uintptr_t p = addr_of(buddy_alloc(h, 4096));
    ASSERT_EQ(p, arena.addr() + 4096);
    stamp_pattern(ptr_at(p), 16, 9);
    // Down to 16: one free half per order, each at the front of its list.
    EXPECT_EQ(addr_of(buddy_realloc(h, ptr_at(p), 1)), p);
    for (unsigned k = 0; k < 8; ++k) {
        const auto l = free_list(h, k);
        ASSERT_FALSE(l.empty()) << k;
        EXPECT_EQ(l.front(), p + (uint64_t{16} << k)) << k;
    }
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
    // Back up to the top order, absorbing all eight halves.
    EXPECT_EQ(addr_of(buddy_realloc(h, ptr_at(p), 4096)), p);
    EXPECT_EQ(buddy_msize(h, ptr_at(p)), 4096u);
    EXPECT_EQ(buddy_realloc(h, ptr_at(p), 4097), nullptr);
    EXPECT_TRUE(pattern_intact(ptr_at(p), 16, 9));
    EXPECT_EQ(addr_of(buddy_realloc(h, ptr_at(p), 1)), p);
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
    buddy_free(h, ptr_at(p));
    EXPECT_EQ(free_list(h, 8), std::vector<uintptr_t>{p});
}

// Extendable heap of HeapFixture: the embedded region's free blocks are
// E+0x380 (128), E+0x400, E+0x800 and E+0x1000 (4096).
class ExtendableResize : public HeapFixture {};

TEST_F(ExtendableResize, GrowsInPlaceWithinItsRegion)
{
    make(4, 0);
    const uintptr_t p = addr_of(buddy_alloc(h, 16));
    ASSERT_EQ(p, E + 0x380);
    EXPECT_EQ(addr_of(buddy_realloc(h, ptr_at(p), 64)), p);
    EXPECT_EQ(live_counts(h), (std::vector<uint64_t>{2}));
    EXPECT_EQ(buddy_msize(h, ptr_at(p)), 64u);
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
    EXPECT_TRUE(src.calls.empty());
}

TEST_F(ExtendableResize, AMoveGrowsTheHeap)
{
    make(4, 0);
    const uintptr_t p = addr_of(buddy_alloc(h, 1000));
    ASSERT_EQ(p, E + 0x400);
    stamp_pattern(ptr_at(p), 1024, 5);
    src.next.push_back(w.at(World::home + World::MiB));
    const uintptr_t q = addr_of(buddy_realloc(h, ptr_at(p + 10), 5000));
    EXPECT_EQ(q, w.at(World::home + World::MiB) + 0x2000);
    EXPECT_EQ(src.alloc_sizes(), std::vector<uint64_t>{16384});
    EXPECT_EQ(live_counts(h), (std::vector<uint64_t>{1, 1}));
    EXPECT_TRUE(pattern_intact(ptr_at(q), 1024, 5));
    EXPECT_EQ(buddy_msize(h, ptr_at(p)), 0u);
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
}

TEST_F(ExtendableResize, AMoveGivesAnEmptiedRegionBackUnderRelease)
{
    make(4, BUDDY_EXPAND_RELEASE);
    const uintptr_t r = w.at(World::home + World::MiB);
    const uintptr_t p = grow_at(World::home + World::MiB);
    ASSERT_EQ(p, r + 0x2000);
    // Shrinking stays in the region and keeps its count.
    EXPECT_EQ(addr_of(buddy_realloc(h, ptr_at(p), 100)), p);
    EXPECT_EQ(live_counts(h), (std::vector<uint64_t>{1, 1}));
    stamp_pattern(ptr_at(p), 128, 6);
    // 16384 is above every region's largest size: the heap grows by 2 x 16384,
    // and a 32768-byte region 4096 bytes below a 1 MiB boundary serves it at
    // that boundary.
    const uintptr_t r2 = w.at(World::home + 2 * World::MiB - 0x1000);
    src.next.push_back(r2);
    const uintptr_t q = addr_of(buddy_realloc(h, ptr_at(p), 16384));
    EXPECT_EQ(q, r2 + 0x1000);
    EXPECT_EQ(src.alloc_sizes(), (std::vector<uint64_t>{16384, 32768}));
    EXPECT_EQ(src.freed(), std::vector<uintptr_t>{r});
    EXPECT_EQ(region_starts(h), (std::vector<uintptr_t>{ebuddy_of(h).own_start, r2}));
    EXPECT_EQ(live_counts(h), (std::vector<uint64_t>{1, 1}));
    EXPECT_TRUE(pattern_intact(ptr_at(q), 128, 6));
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
}

TEST_F(ExtendableResize, RefusedGrowthLeavesTheBlock)
{
    make(4, 0);
    const uintptr_t p = addr_of(buddy_alloc(h, 1000));
    stamp_pattern(ptr_at(p), 1024, 4);
    EXPECT_EQ(buddy_realloc(h, ptr_at(p), 5000), nullptr); // the source refuses
    EXPECT_EQ(buddy_msize(h, ptr_at(p)), 1024u);
    EXPECT_TRUE(pattern_intact(ptr_at(p), 1024, 4));
    EXPECT_EQ(buddy_realloc(h, ptr_at(w.at(0)), 16), nullptr); // in no region
    EXPECT_EQ(live_counts(h), (std::vector<uint64_t>{2}));
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
}

TEST(Calloc, OverflowIsRefusedAndTheBytesAreZero)
{
    Arena arena(1 << 16);
    buddy_allocator *h = buddy_init(arena.data(), arena.size(), 16);
    // Hidden from the compiler, which would warn about a constant product.
    volatile uint64_t big = uint64_t{1} << 33, bigger = uint64_t{1} << 31;
    EXPECT_EQ(buddy_calloc(h, big, bigger), nullptr);
    EXPECT_EQ(buddy_calloc(h, bigger, big), nullptr);
    void *dirty = buddy_alloc(h, 4096);
    std::memset(dirty, 0xAB, 4096);
    buddy_free(h, dirty);
    auto *p = static_cast<uint8_t *>(buddy_calloc(h, 100, 40));
    ASSERT_EQ(p, dirty);
    EXPECT_TRUE(std::all_of(p, p + 4000, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(buddy_msize(h, p), 4096u);
    volatile uint64_t zero = 0;
    EXPECT_EQ(buddy_msize(h, buddy_calloc(h, zero, 5)), 16u);
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
}

TEST(AllocAligned, EveryPowerOfTwoUpToTheLargest)
{
    Arena arena(1 << 16, 0);
    buddy_allocator *h = buddy_init(arena.data(), arena.size(), 16);
    const uint64_t largest = buddy_get_largest_size(h);
    for (uint64_t a = 1; a <= largest; a <<= 1) {
        for (uint64_t size : {uint64_t{1}, a, a + 1}) {
            void *p = buddy_alloc_aligned(h, size, a);
            if (size > largest) {
                EXPECT_EQ(p, nullptr);
                continue;
            }
            ASSERT_NE(p, nullptr) << a << " " << size;
            EXPECT_EQ(addr_of(p) % a, 0u);
            EXPECT_EQ(buddy_msize(h, p), std::bit_ceil(std::max({size, a, uint64_t{16}})));
            buddy_free(h, p);
        }
    }
    EXPECT_EQ(buddy_alloc_aligned(h, 1, largest << 1), nullptr);
    const auto before = arena.snapshot();
    for (uint64_t a : {uint64_t{0}, uint64_t{3}, uint64_t{48}, (uint64_t{1} << 63) + 1, ~uint64_t{0}})
        EXPECT_EQ(buddy_alloc_aligned(h, 16, a), nullptr) << a;
    EXPECT_EQ(arena.snapshot(), before);
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
}

// The malloc attribute says a result aliases no other pointer; it must not
// let the compiler fold an integer comparison with the caller's own area,
// which holds every block.
alignas(1 << 16) uint8_t own_area[1 << 16];

TEST(MallocAttribute, ResultsCompareInsideTheCallersArea)
{
    buddy_allocator *h = buddy_init(own_area, sizeof own_area, 16);
    const uintptr_t lo = reinterpret_cast<uintptr_t>(own_area);
    const uintptr_t hi = lo + sizeof own_area;
    const uintptr_t a = reinterpret_cast<uintptr_t>(buddy_alloc_aligned(h, 1, 32768));
    EXPECT_EQ(a, lo + 32768); // the upper half of the area
    const uintptr_t b = reinterpret_cast<uintptr_t>(buddy_calloc(h, 4, 4));
    const uintptr_t c = reinterpret_cast<uintptr_t>(buddy_alloc(h, 64));
    EXPECT_TRUE(b >= lo && b < hi);
    EXPECT_TRUE(c >= lo && c < hi);
}

// Alloc, free, realloc, calloc and aligned allocations at random, on a
// static and an extendable heap: buddy_check after every step, contents kept
// up to the smaller size, sizes and free bytes as the model says.
void random_sequence(buddy_allocator *h, uint32_t seed, const std::function<uint64_t()> &total)
{
    std::mt19937_64 rng(seed);
    std::map<uintptr_t, std::pair<uint64_t, uint64_t>> live; // block -> bytes, tag
    uint64_t tag = 1;
    const auto enter = [&](void *p, uint64_t request) {
        const uint64_t bytes = std::bit_ceil(std::max<uint64_t>(request, 16));
        ASSERT_EQ(buddy_msize(h, p), bytes) << request;
        stamp_pattern(p, bytes, tag);
        live[addr_of(p)] = {bytes, tag++};
    };
    for (int step = 0; step < 3000; ++step) {
        const uint64_t request = rng() % 3 == 0 ? rng() % 6000 : rng() % 300;
        const int op = static_cast<int>(rng() % 6);
        if (op <= 1 || live.empty()) {
            const uint64_t alignment = uint64_t{1} << (rng() % 12);
            void *p = op == 0 ? buddy_calloc(h, 1, request) : buddy_alloc_aligned(h, request, alignment);
            if (p != nullptr) {
                if (op != 0) {
                    ASSERT_EQ(addr_of(p) % alignment, 0u);
                }
                enter(p, op != 0 ? std::max(request, alignment) : request);
            }
        } else {
            auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
            const auto [a, block] = *it;
            ASSERT_TRUE(pattern_intact(ptr_at(a), block.first, block.second));
            if (op == 2) {
                live.erase(it);
                buddy_free(h, ptr_at(a + rng() % block.first));
            } else {
                void *p = buddy_realloc(h, ptr_at(a + rng() % block.first), request + 1);
                if (p == nullptr) {
                    ASSERT_EQ(buddy_msize(h, ptr_at(a)), block.first);
                } else {
                    live.erase(it);
                    const uint64_t bytes = std::bit_ceil(std::max<uint64_t>(request + 1, 16));
                    ASSERT_TRUE(pattern_intact(p, std::min(bytes, block.first), block.second));
                    ASSERT_EQ(buddy_msize(h, p), bytes);
                    stamp_pattern(p, bytes, block.second);
                    live[addr_of(p)] = {bytes, block.second};
                }
            }
        }
        ASSERT_EQ(buddy_check(h), BUDDY_CHECK_OK) << step;
        uint64_t used = 0;
        for (const auto &[a, block] : live)
            used += block.first;
        ASSERT_EQ(buddy_get_total_free(h), total() - used) << step;
    }
}

TEST(ResizeRandom, StaticHeap)
{
    Arena arena(1 << 16, 0x230);
    buddy_allocator *h = buddy_init(arena.data(), arena.size(), 16);
    random_sequence(h, 11, [h] { return buddy_get_total_size(h); });
}

TEST(ResizeRandom, ExtendableHeapThatGrowsAndGivesBack)
{
    World w;
    RegionSource src;
    uint64_t next = 0;
    src.provider = [&](uint64_t size) { return size > World::MiB / 2 ? 0 : w.at((next++ % 30) * World::MiB + 8); };
    buddy_allocator *h = src.create(w.ptr(World::home), 16384, 16, 8, BUDDY_EXPAND_RELEASE);
    ASSERT_NE(h, nullptr);
    src.on_free = [&](uintptr_t) {};
    random_sequence(h, 12, [h] { return buddy_get_total_size(h); });
}

} // namespace
