// buddy_check on an extendable buddy: each broken invariant gives its code.
// The random sequences lean on this checker, so each code must really fire.

#include <gtest/gtest.h>

#include <functional>

#include "ebuddy_support.h"

namespace {

// Builds a small three-region heap, damages one field of its bookkeeping by hand and expects
// buddy_check to return the code for that kind of damage. The cases are data: a loop creates a
// fresh heap for each, applies the breakage and compares the code. Two further tests cover a
// region whose smallest block size differs from the heap's, and handles that are no heap.
constexpr uint64_t MiB = World::MiB;

struct Breakage {
    const char *what;
    // Writes straight into the live header or table; the World is passed for cases that need an
    // absolute address.
    std::function<void(ebuddy &e, World &w)> apply;
    int code;
};

// Table: 16 MiB | embedded | 40 MiB, one 8192-byte block in each expansion
// region and a 16-byte one in the embedded region.
TEST(EbuddyCheck, EachBrokenInvariantHasItsCode)
{
    // The first entry is the control: it changes nothing, so a failure there means the setup
    // itself is unsound. The rest index the table by position: 0 is the region at 16 MiB, 1 the
    // embedded one, 2 the region at 40 MiB.
    const Breakage cases[] = {
        {"nothing", [](ebuddy &, World &) {}, BUDDY_CHECK_OK},
        {"current at region_count", [](ebuddy &e, World &) { e.current = e.region_count; }, BUDDY_CHECK_REGIONS},
        {"no entries", [](ebuddy &e, World &) { e.region_count = 0; }, BUDDY_CHECK_REGIONS},
        {"more entries than the table holds", [](ebuddy &e, World &) { e.region_count = e.region_max + 1; },
         BUDDY_CHECK_REGIONS},
        {"region_max disagrees with own_start", [](ebuddy &e, World &) { e.region_max = 5; }, BUDDY_CHECK_REGIONS},
        {"flags above bit 4", [](ebuddy &e, World &) { e.flags |= 32; }, BUDDY_CHECK_REGIONS},
        {"entries out of order",
         [](ebuddy &e, World &) { std::swap(e.regions()[0], e.regions()[2]); }, BUDDY_CHECK_REGIONS},
        {"overlapping entries", [](ebuddy &e, World &w) { e.regions()[2].start = w.at(16 * MiB) + 8192; },
         BUDDY_CHECK_REGIONS},
        {"empty range", [](ebuddy &e, World &) { e.regions()[2].end = e.regions()[2].start; },
         BUDDY_CHECK_REGIONS},
        {"embedded entry missing", [](ebuddy &e, World &) { e.regions()[1].start += 8; }, BUDDY_CHECK_REGIONS},
        {"a region over the allocator's header",
         [](ebuddy &e, World &) { e.regions()[0].end = reinterpret_cast<uintptr_t>(&e) + 8; },
         BUDDY_CHECK_REGIONS},
        {"static buddy not at its region's start",
         [](ebuddy &e, World &) {
             e.regions()[2].static_buddy = reinterpret_cast<buddy_allocator *>(e.regions()[2].start + 16);
         },
         BUDDY_CHECK_REGIONS},
        {"static buddy past its region's end", [](ebuddy &e, World &) { e.regions()[2].end -= 4096; },
         BUDDY_CHECK_REGIONS},
        {"a region's static header broken",
         [](ebuddy &e, World &) {
             // Only this field changes, so the static header contradicts itself and the header
             // code is due, not the one for differing smallest sizes.
             reinterpret_cast<sbuddy *>(e.regions()[2].static_buddy)->min_shift = 5;
         },
         BUDDY_CHECK_HEADER},
        {"a region's block map broken",
         [](ebuddy &e, World &) {
             // A unit inside the 8192-byte block at +0x2000; base is +0x4A0.
             sbuddy *b = reinterpret_cast<sbuddy *>(e.regions()[0].static_buddy);
             // (8192 - 1184) / 16 = 438 is the block's first unit, so this writes unit 441, 48
             // bytes into a block of 512 units.
             b->map[(0x2000 - 0x4A0) / 16 + 3] = 0x80;
         },
         BUDDY_CHECK_MARKS},
        {"expansion live one high", [](ebuddy &e, World &) { e.regions()[2].live += 1; }, BUDDY_CHECK_LIVE},
        {"expansion live 0 with a block in use", [](ebuddy &e, World &) { e.regions()[0].live = 0; },
         BUDDY_CHECK_LIVE},
        {"embedded live without its extra one", [](ebuddy &e, World &) { e.regions()[1].live = 1; },
         BUDDY_CHECK_LIVE},
    };
    for (const Breakage &c : cases) {
        SCOPED_TRACE(c.what);
        // A new heap per case, so that no damage carries over to the next.
        World w;
        RegionSource src;
        buddy_allocator *h = src.create(w.ptr(World::home), 8192, 16, 4, 0);
        ASSERT_NE(h, nullptr);
        ASSERT_NE(buddy_alloc(h, 16), nullptr);
        // 5000 needs an 8192-byte block, which neither the embedded area nor the lower half of a
        // 16384-byte region can give, so each request brings in its own region.
        for (const uint64_t off : {16 * MiB, 40 * MiB}) {
            src.next.push_back(w.at(off));
            ASSERT_EQ(addr_of(buddy_alloc(h, 5000)), w.at(off) + 0x2000);
        }
        // The cases rely on the embedded region being entry 1.
        ASSERT_EQ(ebuddy_of(h).regions()[1].start, ebuddy_of(h).own_start);
        c.apply(ebuddy_of(h), w);
        EXPECT_EQ(buddy_check(h), c.code);
    }
}

// A region whose static buddy is sound on its own but has another smallest
// size, entered by hand into the table's free entry.
TEST(EbuddyCheck, RegionsMustShareTheSmallestSize)
{
    World w;
    RegionSource src;
    buddy_allocator *h = src.create(w.ptr(World::home), 8192, 16, 4, 0);
    ASSERT_NE(h, nullptr);
    const uintptr_t start = w.at(40 * MiB);
    buddy_allocator *odd = buddy_init(ptr_at(start), 16384, 32);
    ASSERT_NE(odd, nullptr);
    ebuddy &e = ebuddy_of(h);
    // Address order holds and a live count of 0 matches the unused buddy, leaving the 32-byte
    // smallest size as the only mismatch with the heap's 16.
    e.regions()[1] = ebuddy_region{start, start + 16384, odd, 0};
    e.region_count = 2;
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_SMALLEST);
}

TEST(EbuddyCheck, NullAndUnknownHandles)
{
    EXPECT_EQ(buddy_check(nullptr), BUDDY_CHECK_HANDLE);
    // Readable, aligned storage, so the refusal comes from its contents and not from a null
    // pointer.
    uint64_t junk[16] = {};
    EXPECT_EQ(buddy_check(reinterpret_cast<buddy_allocator *>(junk)), BUDDY_CHECK_HANDLE);
}

} // namespace
