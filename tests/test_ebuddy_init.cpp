// Creation of an extendable buddy: the header, the table and the embedded
// static buddy it lays out, and the areas it refuses.

#include <gtest/gtest.h>

#include "ebuddy_support.h"

namespace {

constexpr uint64_t kb8 = 8192;

void *dummy_alloc(void *, uint64_t)
{
    return nullptr;
}
void dummy_free(void *, void *) {}

TEST(EbuddyCreate, LaysOutHeaderTableAndEmbeddedStaticBuddy)
{
    World w;
    int ctx = 0;
    buddy_allocator *h = buddy_init_extendable(w.ptr(World::home), kb8, 16, 4, 0xFF, &ctx, dummy_alloc, dummy_free);
    ASSERT_EQ(addr_of(h), w.at(World::home));
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);

    const uintptr_t e = w.at(World::home);
    const ebuddy &hd = ebuddy_of(h);
    EXPECT_EQ(hd.own_start, e + 88 + 4 * 32);
    EXPECT_EQ(hd.region_count, 1u);
    EXPECT_EQ(hd.region_max, 4u);
    EXPECT_EQ(hd.current, 0u);
    EXPECT_EQ(hd.initial_size, kb8);
    EXPECT_EQ(hd.last_size, kb8);
    EXPECT_EQ(hd.flags, 31u);
    EXPECT_EQ(hd.cb_ctx, &ctx);
    EXPECT_EQ(hd.cb_alloc, &dummy_alloc);
    EXPECT_EQ(hd.cb_free, &dummy_free);

    const ebuddy_region &r = hd.regions()[0];
    EXPECT_EQ(r.start, e + 216);
    EXPECT_EQ(r.end, e + kb8);
    EXPECT_EQ(r.live, 1u);
    // buddy_init over own_start (8 modulo 16) and the 7976 bytes left puts
    // its header 8 bytes in; 456 units of 16 bytes end exactly at the end.
    ASSERT_EQ(addr_of(r.static_buddy), e + 224);
    const sbuddy &s = sbuddy_of(r.static_buddy);
    EXPECT_EQ(s.smallest_size, 16u);
    EXPECT_EQ(s.largest_size, 4096u);
    EXPECT_EQ(s.order_count, 9u);
    EXPECT_EQ(s.unit_count, 456u);
    EXPECT_EQ(addr_of(s.map), e + 440);
    EXPECT_EQ(s.base, e + 0x380);
    EXPECT_EQ(s.total_size, 7296u);
    const std::vector<std::pair<unsigned, uintptr_t>> blocks = {
        {3, e + 0x380}, {6, e + 0x400}, {7, e + 0x800}, {8, e + 0x1000}};
    for (unsigned k = 0; k < 9; ++k) {
        std::vector<uintptr_t> want;
        for (const auto &[order, a] : blocks)
            if (order == k)
                want.push_back(a);
        EXPECT_EQ(free_list(r.static_buddy, k), want) << "order " << k;
    }
    // Every dispatch function answers for the new handle.
    EXPECT_EQ(buddy_get_smallest_size(h), 16u);
    EXPECT_EQ(buddy_get_largest_size(h), 4096u);
    EXPECT_EQ(buddy_get_total_size(h), 7296u);
    EXPECT_EQ(buddy_get_total_free(h), 7296u);
    EXPECT_EQ(buddy_get_largest_free(h), 4096u);
}

TEST(EbuddyCreate, UnalignedAreaMovesHeaderButKeepsEndAndInitialSize)
{
    World w;
    RegionSource src;
    buddy_allocator *h = src.create(w.ptr(World::home + 5), kb8, 16, 2, 0);
    ASSERT_EQ(addr_of(h), w.at(World::home + 16));
    const ebuddy &hd = ebuddy_of(h);
    EXPECT_EQ(hd.own_start, w.at(World::home + 16 + 88 + 64));
    EXPECT_EQ(hd.regions()[0].start, hd.own_start);
    EXPECT_EQ(hd.regions()[0].end, w.at(World::home + 5 + kb8));
    EXPECT_EQ(hd.initial_size, kb8);
    EXPECT_EQ(hd.last_size, kb8);
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
    EXPECT_TRUE(src.calls.empty());
}

struct Refusal {
    const char *what;
    uint64_t offset; // from the start of a 16-aligned arena
    uint64_t size;
    uint64_t smallest;
    uint64_t region_max;
    bool writes_header; // only a failed embedded static buddy leaves bytes behind
};

TEST(EbuddyCreate, RefusesAreasThatCannotHoldIt)
{
    const Refusal cases[] = {
        {"region_max 0", 0, kb8, 16, 0, false},
        {"below the header", 0, 87, 16, 1, false},
        {"below header and table", 0, 88 + 32 * 4 - 1, 16, 4, false},
        {"table so large it wraps", 0, kb8, 16, (UINT64_MAX >> 5) + 1, false},
        {"header plus table wraps", 0, kb8, 16, (UINT64_MAX - 88) / 32 + 1, false},
        {"alignment skips more than size", 15, 0, 16, 1, false},
        {"area end wraps", 0, UINT64_MAX, 16, 1, false},
        {"no room for a static buddy", 0, 88 + 32 * 4, 16, 4, true},
        {"smallest 0", 0, kb8, 0, 4, true},
        {"smallest 24", 0, kb8, 24, 4, true},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.what);
        Arena a(16384);
        RegionSource src;
        const std::vector<uint8_t> before = a.snapshot();
        EXPECT_EQ(src.create(a.data() + c.offset, c.size, c.smallest, c.region_max, 0), nullptr);
        EXPECT_TRUE(src.calls.empty());
        if (c.writes_header)
            EXPECT_NE(a.snapshot(), before);
        else
            EXPECT_EQ(a.snapshot(), before);
    }
}

TEST(EbuddyCreate, RefusesNullAndWrappingAreasWithoutTouchingThem)
{
    RegionSource src;
    EXPECT_EQ(src.create(nullptr, kb8, 16, 4, 0), nullptr);
    // A write to either would fault: nothing is mapped there.
    EXPECT_EQ(src.create(ptr_at(UINTPTR_MAX - 100), 200, 16, 1, 0), nullptr);
    EXPECT_EQ(src.create(ptr_at(16), UINT64_MAX - 8, 16, 1, 0), nullptr);
    EXPECT_TRUE(src.calls.empty());
}

TEST(EbuddyCreate, SmallestBelowSixteenIsRaisedInEveryRegion)
{
    World w;
    RegionSource src;
    buddy_allocator *h = src.create(w.ptr(World::home), kb8, 8, 4, 0);
    ASSERT_NE(h, nullptr);
    src.next.push_back(w.at(40 * World::MiB));
    ASSERT_NE(buddy_alloc(h, 5000), nullptr);
    ASSERT_EQ(ebuddy_of(h).region_count, 2u);
    for (const ebuddy_region &r : regions_of(h))
        EXPECT_EQ(sbuddy_of(r.static_buddy).smallest_size, 16u);
    EXPECT_EQ(buddy_get_smallest_size(h), 16u);
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
}

TEST(EbuddyCreate, SupportedFlagsAreTheFiveExpansionBits)
{
    EXPECT_EQ(buddy_get_supported_expansion_flags(), BUDDY_EXPAND_RELEASE | BUDDY_EXPAND_POW2 | BUDDY_EXPAND_LARGE |
                                                         BUDDY_EXPAND_MONOTONIC | BUDDY_EXPAND_FALLBACK);
    EXPECT_EQ(buddy_get_supported_expansion_flags(), 31u);
}

} // namespace
