// The integrity checker names the first broken invariant of a static buddy:
// each case corrupts one thing in a healthy allocator (the 4096-byte
// reference area with a few blocks in use) and expects its code.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "arena.h"

namespace {

constexpr uintptr_t kOrigin = 0x10000;

struct Patient {
    Patient() : arena(4096, kOrigin), h(buddy_init(arena.data(), 4096, 16))
    {
        // In use: 0x101B0 (16), 0x10FC0 (16, its buddy 0x10FD0 free), 0x10E00 (256).
        for (uint64_t size : {16, 16, 16, 256})
            used.push_back(reinterpret_cast<uintptr_t>(buddy_alloc(h, size)));
    }
    sbuddy &b() { return *reinterpret_cast<sbuddy *>(h); }
    uintptr_t at(uintptr_t ref) const { return arena.addr() - kOrigin + ref; }
    uint8_t &map(uintptr_t ref) { return b().map[(at(ref) - b().base) >> b().min_shift]; }
    dlist_node *node(uintptr_t ref) { return reinterpret_cast<dlist_node *>(at(ref)); }

    Arena arena;
    buddy_allocator *h;
    std::vector<uintptr_t> used;
};

struct Corruption {
    const char *name;
    std::function<void(Patient &)> apply;
    int code;
};

void PrintTo(const Corruption &c, std::ostream *os) { *os << c.name; }

const Corruption kCorruptions[] = {
    {"healthy", [](Patient &) {}, BUDDY_CHECK_OK},
    {"foreign_table", [](Patient &p) { p.b().head.ops = reinterpret_cast<const buddy_ops *>(&p); },
     BUDDY_CHECK_HANDLE},
    {"unit_size", [](Patient &p) { p.b().smallest_size = 32; }, BUDDY_CHECK_HEADER},
    {"map_address", [](Patient &p) { p.b().map += 1; }, BUDDY_CHECK_HEADER},
    {"order_out_of_range", [](Patient &p) { p.map(0x10400) = 0x7F; }, BUDDY_CHECK_TILING},
    {"block_past_the_end", [](Patient &p) { p.map(0x10FE0) = 4; }, BUDDY_CHECK_TILING},
    // 0x101B0 claiming 32 bytes would start off its own alignment.
    {"misaligned_block", [](Patient &p) { p.map(0x101B0) = 0x81; }, BUDDY_CHECK_ALIGNMENT},
    {"unmarked_unit", [](Patient &p) { p.map(0x10E50) = 0; }, BUDDY_CHECK_MARKS},
    // A 256-byte sub-block of free 0x10400 fully marked as if allocated.
    {"stale_sub_block",
     [](Patient &p) { std::memset(&p.map(0x10500), 0x84, 16); }, BUDDY_CHECK_STALE},
    // 0x10FC0 marked free and listed again beside its free buddy 0x10FD0.
    {"unmerged_buddies",
     [](Patient &p) {
         std::memset(&p.map(0x10FC0), 0, 1);
         dlist_push_front(&p.b().free_lists()[0], p.node(0x10FC0));
     },
     BUDDY_CHECK_BUDDIES},
    {"link_out_of_blocks",
     [](Patient &p) { p.node(0x10400)->next = reinterpret_cast<dlist_node *>(p.b().base - 16); },
     BUDDY_CHECK_LINKS},
    {"broken_back_link", [](Patient &p) { p.node(0x10800)->prev = p.node(0x10800); }, BUDDY_CHECK_LINKS},
    {"cycle_without_head", [](Patient &p) { p.node(0x10800)->next = p.node(0x10400); }, BUDDY_CHECK_LINKS},
    {"free_block_off_its_list", [](Patient &p) { dlist_remove(p.node(0x10C00)); }, BUDDY_CHECK_LISTS},
    {"block_on_the_wrong_list",
     [](Patient &p) {
         dlist_remove(p.node(0x10C00));
         dlist_push_front(&p.b().free_lists()[4], p.node(0x10C00));
     },
     BUDDY_CHECK_LISTS},
    {"allocated_block_listed",
     [](Patient &p) { dlist_push_front(&p.b().free_lists()[4], p.node(0x10E00)); }, BUDDY_CHECK_LISTS},
    // 0x10600 keeps the mark it had as a 512-byte block before it merged
    // into free 0x10400, so as a list entry it looks right on its own: only
    // which blocks the list holds, not how many, shows that 0x10C00 is lost.
    {"stale_unit_listed_for_a_free_block",
     [](Patient &p) {
         p.map(0x10600) = 5;
         dlist_remove(p.node(0x10C00));
         dlist_push_front(&p.b().free_lists()[5], p.node(0x10600));
     },
     BUDDY_CHECK_LISTS},
};

class Checker : public testing::TestWithParam<Corruption> {};

TEST_P(Checker, NamesTheBrokenInvariantAndChangesNothing)
{
    Patient p;
    ASSERT_EQ(p.used[0], p.at(0x101B0));
    ASSERT_EQ(p.used[2], p.at(0x10FC0));
    ASSERT_EQ(p.used[3], p.at(0x10E00));
    GetParam().apply(p);
    const auto before = p.arena.snapshot();
    EXPECT_EQ(buddy_check(p.h), GetParam().code);
    EXPECT_EQ(p.arena.snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Corruptions, Checker, testing::ValuesIn(kCorruptions),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Checker, RefusesANullHandle)
{
    EXPECT_EQ(buddy_check(nullptr), BUDDY_CHECK_HANDLE);
}

} // namespace
