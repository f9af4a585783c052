// With KESP_MEMCHECK in an AddressSanitizer build, a user's access to a byte
// of an allocator's area that is not handed out is reported: past the size
// asked for, in a free block, after release, through a client's heap as well
// as directly; and the library's own work over the poisoned areas draws no
// report. Built only when KESP_MEMCHECK and ASan are on.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <string>

#include "case_names.h"
#include "kesp.h"

namespace {

alignas(1 << 16) uint8_t area[1 << 16];
alignas(1 << 20) uint8_t context_area[1 << 20];

// ASan's name for an access to memory poisoned by hand.
constexpr const char *reported = "use-after-poison";

// The accesses go through a pointer the compiler cannot follow back to the
// allocation, so that the poisoning is what reports them, not UBSan's check
// of the size that buddy_alloc's alloc_size attribute announces.
uint8_t touch(uint8_t *p)
{
    uint8_t *volatile opaque = p;
    return *static_cast<volatile uint8_t *>(opaque);
}

void scribble(uint8_t *p)
{
    uint8_t *volatile opaque = p;
    *static_cast<volatile uint8_t *>(opaque) = 0x5A;
}

buddy_allocator *fresh_heap()
{
    return buddy_init(area, sizeof area, 16);
}

TEST(MemcheckAsan, TheRequestedBytesAreTheUsersToUse)
{
    buddy_allocator *h = fresh_heap();
    auto *p = static_cast<uint8_t *>(buddy_alloc(h, 100)); // a 128-byte block
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x11, 100);
    EXPECT_EQ(touch(p + 99), 0x11);
    buddy_free(h, p);
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
}

// Each fault on a static buddy that ASan must report, and where it lands.
struct Fault {
    const char *name;
    void (*run)();
};

const Fault faults[] = {
    {"write one past the size asked for",
     [] {
         auto *p = static_cast<uint8_t *>(buddy_alloc(fresh_heap(), 100));
         scribble(p + 100);
     }},
    {"read at the block's end, inside the block",
     [] {
         auto *p = static_cast<uint8_t *>(buddy_alloc(fresh_heap(), 100));
         touch(p + 127);
     }},
    {"read the first byte after release",
     [] {
         buddy_allocator *h = fresh_heap();
         auto *p = static_cast<uint8_t *>(buddy_alloc(h, 64));
         buddy_free(h, p);
         touch(p);
     }},
    {"write into a block after it merged with its buddy",
     [] {
         buddy_allocator *h = fresh_heap();
         auto *a = static_cast<uint8_t *>(buddy_alloc(h, 64));
         auto *b = static_cast<uint8_t *>(buddy_alloc(h, 64));
         buddy_free(h, b);
         buddy_free(h, a);
         scribble(b + 8);
     }},
    {"write into a free block never handed out",
     [] {
         buddy_allocator *h = fresh_heap();
         auto *p = static_cast<uint8_t *>(buddy_alloc(h, 16));
         scribble(p + 4096); // the area's blocks above the first are all free
     }},
    {"read a block that a larger request split off",
     [] {
         auto *p = static_cast<uint8_t *>(buddy_alloc(fresh_heap(), 16));
         touch(p + 16); // the split's upper half, now free
     }},
    {"read past the new size after a shrink in place",
     [] {
         buddy_allocator *h = fresh_heap();
         auto *p = static_cast<uint8_t *>(buddy_realloc(h, buddy_alloc(h, 1000), 100));
         touch(p + 100);
     }},
    {"write into an upper half that a shrink gave back",
     [] {
         buddy_allocator *h = fresh_heap();
         auto *p = static_cast<uint8_t *>(buddy_realloc(h, buddy_alloc(h, 1000), 100));
         scribble(p + 600);
     }},
    {"read past the new size after a growth in place",
     [] {
         buddy_allocator *h = fresh_heap();
         // Shrunk first, so that the buddies above are free.
         auto *p = static_cast<uint8_t *>(buddy_realloc(h, buddy_alloc(h, 1000), 16));
         if (buddy_realloc(h, p, 40) == p)
             touch(p + 40);
     }},
    {"read the old block after a move",
     [] {
         buddy_allocator *h = fresh_heap();
         auto *p = static_cast<uint8_t *>(buddy_alloc(h, 64));
         auto *blocker = buddy_alloc(h, 64); // the buddy above p, so growth moves
         if (blocker != nullptr && buddy_realloc(h, p, 100) != p)
             touch(p);
     }},
    {"read past the size asked for of an aligned block",
     [] {
         auto *p = static_cast<uint8_t *>(buddy_alloc_aligned(fresh_heap(), 10, 4096));
         touch(p + 10);
     }},
    // The bookkeeping: a write running backwards off the first block into
    // the map (whose last bytes lie just below it, past the gap), and one
    // into the header.
    {"write into the block map below the first block",
     [] {
         // 64 KiB in units of 64: orders 0 .. 9, one map byte per unit.
         buddy_allocator *h = buddy_init(area, sizeof area, 64);
         ASSERT_NE(buddy_alloc(h, 64), nullptr);
         const uint64_t units = buddy_get_total_size(h) / 64;
         scribble(area + KESP_BUDDY_HEADER_BYTES + KESP_BUDDY_ORDER_BYTES * 10 + units - 1);
     }},
    {"write into an allocator's header",
     [] {
         buddy_allocator *h = fresh_heap();
         scribble(reinterpret_cast<uint8_t *>(h) + 8);
     }},
};

void PrintTo(const Fault &fault, std::ostream *out)
{
    *out << fault.name;
}

class MemcheckAsanFault : public testing::TestWithParam<Fault> {};

TEST_P(MemcheckAsanFault, IsReported)
{
    EXPECT_DEATH(GetParam().run(), reported);
}

INSTANTIATE_TEST_SUITE_P(StaticBuddy, MemcheckAsanFault, testing::ValuesIn(faults), CaseName());

// Resizes keep the view exact: the bytes kept and the bytes gained are the
// user's, and the library's own copy from a block's unrequested tail draws no
// report.
TEST(MemcheckAsan, ResizedBlocksAreTheUsersUpToTheNewSize)
{
    buddy_allocator *h = fresh_heap();
    auto *p = static_cast<uint8_t *>(buddy_realloc(h, buddy_alloc(h, 1000), 16));
    std::memset(p, 0x44, 16);
    auto *q = static_cast<uint8_t *>(buddy_realloc(h, p, 40));
    ASSERT_EQ(q, p); // in place: the shrink left the buddies above free
    std::memset(q + 16, 0x45, 24);
    EXPECT_EQ(touch(q + 15), 0x44);
    void *blocker = buddy_alloc(h, 64);
    auto *m = static_cast<uint8_t *>(buddy_realloc(h, q, 3000)); // moves, copying all 64 bytes
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m, q);
    EXPECT_EQ(touch(m + 39), 0x45);
    std::memset(m, 0x46, 3000);
    auto *z = static_cast<uint8_t *>(buddy_calloc(h, 3, 7));
    EXPECT_EQ(touch(z + 20), 0);
    buddy_free(h, z);
    buddy_free(h, blocker);
    buddy_free(h, m);
    EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
}

// A client's blocks sit in regions that are themselves blocks of the
// context: the client's view wins inside them.
class MemcheckAsanClient : public testing::Test {
protected:
    kesp_context *ctx = kesp_create_context(context_area, sizeof context_area, 16, 4096, 0);
    kesp_client *client = ctx ? kesp_create_client(ctx) : nullptr;
    void SetUp() override { ASSERT_NE(client, nullptr); }
};

TEST_F(MemcheckAsanClient, OverflowInAGrownRegionIsReported)
{
    auto *p = static_cast<uint8_t *>(kesp_alloc(client, 10000)); // too large for the first block: the heap grows
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x22, 10000);
    EXPECT_DEATH(scribble(p + 10000), reported);
}

// The records a write from a client's block can run into: the context's,
// and a client's with its heap's header right behind it.
TEST_F(MemcheckAsanClient, WritesIntoRecordsAreReported)
{
    kesp_client *next = kesp_create_client(ctx);
    ASSERT_NE(next, nullptr);
    EXPECT_DEATH(scribble(reinterpret_cast<uint8_t *>(next) + 8), reported);
    EXPECT_DEATH(scribble(reinterpret_cast<uint8_t *>(next) + KESP_CLIENT_RECORD_BYTES + 72), reported);
    EXPECT_DEATH(scribble(reinterpret_cast<uint8_t *>(ctx) + 16), reported);
    // The library's own work over them stays unreported.
    void *p = kesp_alloc(next, 10000); // the heap grows
    ASSERT_NE(p, nullptr);
    kesp_free(next, p);
    EXPECT_EQ(kesp_check_context(ctx), KESP_CHECK_OK);
    kesp_delete_client(next);
}

TEST_F(MemcheckAsanClient, UseAfterReleaseIsReported)
{
    auto *p = static_cast<uint8_t *>(kesp_alloc(client, 200));
    ASSERT_NE(p, nullptr);
    kesp_free(client, p);
    EXPECT_DEATH(touch(p + 3), reported);
}

TEST_F(MemcheckAsanClient, ADeletedClientsBlocksAreReported)
{
    auto *p = static_cast<uint8_t *>(kesp_alloc(client, 10000));
    ASSERT_NE(p, nullptr);
    kesp_delete_client(client);
    EXPECT_DEATH(touch(p), reported);
}

// The library's own work over poisoned memory: growth, releases, teardown,
// every statistic and the checker run without a report, and a region given
// back through cb_free is its creator's to use whole.
struct Regions {
    std::map<uintptr_t, uint64_t> out;
    static void *alloc(void *ctx, uint64_t size)
    {
        auto *self = static_cast<Regions *>(ctx);
        uintptr_t at = reinterpret_cast<uintptr_t>(context_area) + 65536 * (1 + self->out.size()) + 8;
        if (size > 65536 - 8)
            return nullptr;
        self->out[at] = size;
        return reinterpret_cast<void *>(at);
    }
    static void free(void *ctx, void *address)
    {
        auto *self = static_cast<Regions *>(ctx);
        const auto it = self->out.find(reinterpret_cast<uintptr_t>(address));
        ASSERT_NE(it, self->out.end());
        std::memset(address, 0x33, it->second); // all of it usable again
        self->out.erase(it);
    }
};

TEST(MemcheckAsan, TheLibrarysOwnWorkIsNotReported)
{
    Regions regions;
    buddy_allocator *h = buddy_init_extendable(area, 8192, 16, 8, BUDDY_EXPAND_RELEASE, &regions, Regions::alloc,
                                               Regions::free);
    ASSERT_NE(h, nullptr);
    constexpr int n = 24;
    void *blocks[n];
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < n; ++i) {
            const auto size = static_cast<size_t>(16 + 97 * i % 1000);
            blocks[i] = buddy_alloc(h, size);
            ASSERT_NE(blocks[i], nullptr);
            std::memset(blocks[i], i, size);
        }
        EXPECT_GT(regions.out.size(), 0u);
        EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
        uint64_t counts[16];
        EXPECT_GT(buddy_get_free_counts(h, counts, 16), 0u);
        EXPECT_LT(buddy_get_total_free(h), buddy_get_total_size(h));
        for (int i = round % 2; i < n; i += 2)
            buddy_free(h, blocks[i]);
        for (int i = 1 - round % 2; i < n; i += 2)
            buddy_free(h, blocks[i]);
        EXPECT_EQ(buddy_check(h), BUDDY_CHECK_OK);
        buddy_deinit(h);
    }
    EXPECT_TRUE(regions.out.empty());
}

} // namespace
