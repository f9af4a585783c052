// Creation of an extendable buddy: the header, the table and the embedded
// static buddy it lays out, and the areas it refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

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
    EXPECT_EQ(hd.flags, 15u); // the four seed bits of 0xFF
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

TEST(EbuddyCreate, SupportedFlags)
{
    EXPECT_EQ(buddy_get_supported_expansion_flags(),
              BUDDY_EXPAND_RELEASE | BUDDY_EXPAND_POW2 | BUDDY_EXPAND_LARGE | BUDDY_EXPAND_MONOTONIC);
    EXPECT_EQ(buddy_get_supported_expansion_flags(), 15u);
    EXPECT_EQ(buddy_get_supported_option_flags(), 15u | BUDDY_EXPAND_FALLBACK);
}

// The seed function keeps the low four bits and drops the rest, FALLBACK
// included, so a caller's spare bits never change how its heap grows.
TEST(EbuddyCreate, KeepsTheLowFourFlagBits)
{
    const std::pair<uint32_t, uint32_t> cases[] = {{0xFF, 15},       {0x10, 0},       {0x11, 1},
                                                   {0xFFFFFFF1u, 1}, {0x80000000u, 0}, {0xFFFFFFFFu, 15}};
    for (const auto &[asked, kept] : cases) {
        World w;
        buddy_allocator *h = buddy_init_extendable(w.ptr(World::home), kb8, 16, 4, asked, nullptr, nullptr, nullptr);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(ebuddy_of(h).flags, kept) << std::hex << asked;
    }
}

uint8_t *home(World &w)
{
    return static_cast<uint8_t *>(w.ptr(World::home));
}

buddy_extendable_options options(uint64_t smallest, uint64_t region_max, uint32_t flags, void *cb_ctx)
{
    return buddy_extendable_options{sizeof(buddy_extendable_options), smallest, region_max, flags, 0, cb_ctx,
                                    dummy_alloc, dummy_free};
}

// With the seed's bits the options function leaves the bytes of its seed
// twin; FALLBACK, which only it knows, is kept.
TEST(EbuddyOptions, SeedBitsLeaveTheSameBytesAsTheSeedFunction)
{
    int ctx = 0;
    for (const uint32_t flags : {0u, 5u, 15u}) {
        World w;
        std::memset(home(w), 0xA5, kb8);
        buddy_allocator *seed =
            buddy_init_extendable(home(w), kb8, 32, 6, flags, &ctx, dummy_alloc, dummy_free);
        ASSERT_NE(seed, nullptr);
        const std::vector<uint8_t> expected(home(w), home(w) + kb8);
        std::memset(home(w), 0xA5, kb8);
        const buddy_extendable_options o = options(32, 6, flags, &ctx);
        EXPECT_EQ(buddy_init_extendable_with(home(w), kb8, &o), seed);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), home(w))) << flags;
    }
    World w;
    const buddy_extendable_options o = options(16, 4, 31, &ctx);
    buddy_allocator *h = buddy_init_extendable_with(home(w), kb8, &o);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ebuddy_of(h).flags, 31u);
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
}

TEST(EbuddyOptions, RefusesWhatItDoesNotKnowNamingTheField)
{
    struct Case {
        const char *why;
        buddy_extendable_options o;
        uint64_t tail; // a word past the known record, when size says so
        const char *field;
    };
    const uint64_t known = sizeof(buddy_extendable_options);
    const Case cases[] = {
        {"unknown flag 32", {known, 16, 4, 32, 0, nullptr, nullptr, nullptr}, 0, "flags"},
        {"every flag bit", {known, 16, 4, 0xFFFFFFFFu, 0, nullptr, nullptr, nullptr}, 0, "flags"},
        {"reserved not 0", {known, 16, 4, 0, 7, nullptr, nullptr, nullptr}, 0, "reserved"},
        {"size 8", {8, 16, 4, 0, 0, nullptr, nullptr, nullptr}, 0, "size"},
        {"size one short", {known - 1, 16, 4, 0, 0, nullptr, nullptr, nullptr}, 0, "size"},
        {"size above 4096", {4097, 16, 4, 0, 0, nullptr, nullptr, nullptr}, 0, "size"},
        {"a non-zero unknown tail", {known + 8, 16, 4, 0, 0, nullptr, nullptr, nullptr}, 1, "unknown bytes"},
        {"region_max 0", {known, 16, 0, 0, 0, nullptr, nullptr, nullptr}, 0, "region_max"},
        {"a table past 64 bits", {known, 16, UINT64_MAX / 16, 0, 0, nullptr, nullptr, nullptr}, 0, "region_max"},
        {"smallest 0", {known, 0, 4, 0, 0, nullptr, nullptr, nullptr}, 0, "smallest"},
        {"smallest 48", {known, 48, 4, 0, 0, nullptr, nullptr, nullptr}, 0, "smallest"},
    };
    World w;
    std::memset(home(w), 0xA5, kb8);
    const std::vector<uint8_t> before(home(w), home(w) + kb8);
    for (const Case &c : cases) {
        struct {
            buddy_extendable_options o;
            uint64_t tail;
        } record{c.o, c.tail};
        EXPECT_EQ(buddy_init_extendable_with(home(w), kb8, &record.o), nullptr) << c.why;
        EXPECT_TRUE(std::equal(before.begin(), before.end(), home(w))) << c.why << ": written";
        kesp_diagnostic d;
        kesp_get_last_diagnostic(&d);
        EXPECT_EQ(d.reason, KESP_REASON_BAD_ARGUMENT) << c.why;
        EXPECT_STREQ(d.function, "buddy_init_extendable_with") << c.why;
        EXPECT_EQ(d.argument, 3u) << c.why;
        EXPECT_STREQ(kesp_diagnostic_field_name(&d), c.field) << c.why;
    }
    EXPECT_EQ(buddy_init_extendable_with(home(w), kb8, nullptr), nullptr);
    kesp_diagnostic d;
    kesp_get_last_diagnostic(&d);
    EXPECT_EQ(d.argument, 3u);
    EXPECT_EQ(kesp_diagnostic_field_name(&d), nullptr);
    // A longer record with a zero tail is read.
    struct {
        buddy_extendable_options o;
        uint64_t tail[2];
    } longer{options(16, 4, BUDDY_EXPAND_FALLBACK, nullptr), {0, 0}};
    longer.o.size = sizeof longer;
    EXPECT_NE(buddy_init_extendable_with(home(w), kb8, &longer.o), nullptr);
}

} // namespace
