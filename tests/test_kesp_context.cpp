// Contexts without locking: refusals, record placement and fields, sizes.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "arena.h"
#include "kesp.h"
#include "test_kesp_support.h"

namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;

void fill(Arena &arena)
{
    std::memset(arena.data(), 0xA5, arena.size());
}

// What a caller sees of a new context, field by field.
void expect_fresh_record(kesp_context *context, uint64_t client_min_block, uint64_t granule, uint32_t flags)
{
    EXPECT_EQ(context->sem, 0u);
    EXPECT_EQ(context->flags, flags);
    EXPECT_EQ(addr_of(context->static_buddy), addr_of(context) + sizeof(kesp_context));
    EXPECT_EQ(context->granule, granule);
    EXPECT_EQ(context->client_min_block, client_min_block);
    EXPECT_EQ(context->total_size, buddy_get_total_size(context->static_buddy));
    EXPECT_EQ(context->client_chunk, granule);
    EXPECT_EQ(context->client_hdr_size, 32u);
    EXPECT_EQ(context->clients.next, &context->clients);
    EXPECT_EQ(context->clients.prev, &context->clients);
    EXPECT_EQ(buddy_get_smallest_size(context->static_buddy), granule);
    EXPECT_EQ(kesp_get_free_size(context), context->total_size);
    EXPECT_EQ(kesp_populate_free_size(context), context->total_size);
    uint64_t from_context[64], from_buddy[64];
    const uint64_t orders = kesp_get_free_counts(context, from_context, 64);
    EXPECT_EQ(orders, buddy_get_free_counts(context->static_buddy, from_buddy, 64));
    EXPECT_EQ(std::vector<uint64_t>(from_context, from_context + 64), std::vector<uint64_t>(from_buddy, from_buddy + 64));
}

TEST(ContextCreation, SupportedFlags)
{
    EXPECT_EQ(kesp_get_supported_flags(),
              KESP_FLAG_LOCKING | KESP_FLAG_CONSERVATIVE | KESP_FLAG_CLIENT_LOCKS | KESP_FLAG_OWNED_CLIENTS);
}

TEST(ContextCreation, RefusesBadArgumentsWithoutWriting)
{
    Arena arena(MiB);
    fill(arena);
    const std::vector<uint8_t> before = arena.snapshot();
    // Sizes that reach the end of the address space, from the arena's start.
    const uint64_t to_top = UINTPTR_MAX - arena.addr();
    struct Case {
        const char *why;
        bool null_area;
        uint64_t size;
        uint64_t client_min_block;
        uint64_t granule;
    };
    const Case cases[] = {
        {"null area", true, MiB, 16, 4096},
        {"size 0", false, 0, 16, 1024},
        {"size 63", false, 63, 16, 1024},
        {"one byte short of 2 granules + 80", false, 2127, 16, 1024},
        {"granule 1023", false, MiB, 16, 1023},
        {"granule 512", false, MiB, 16, 512},
        {"granule 0", false, MiB, 16, 0},
        {"granule 3072", false, MiB, 16, 3072},
        {"client_min_block 15", false, MiB, 15, 4096},
        {"client_min_block 8", false, MiB, 8, 4096},
        {"client_min_block 0", false, MiB, 0, 4096},
        {"client_min_block 24", false, MiB, 24, 4096},
        {"client_min_block above granule", false, MiB, 2048, 1024},
        {"area + size wraps to 0", false, to_top + 1, 16, 1024},
        {"area + size wraps past 0", false, UINT64_MAX, 16, 1024},
        {"2 * granule + 80 wraps", false, to_top, 16, uint64_t{1} << 63},
    };
    for (const Case &c : cases) {
        void *area = c.null_area ? nullptr : arena.data();
        EXPECT_EQ(kesp_create_context(area, c.size, c.client_min_block, c.granule, 0), nullptr) << c.why;
        EXPECT_TRUE(arena.snapshot() == before) << c.why << ": the area was written";
    }
    // An area that would end past the top of memory is refused before any byte is touched.
    EXPECT_EQ(kesp_create_context(reinterpret_cast<void *>(UINTPTR_MAX - 4095), 8192, 16, 1024, 0), nullptr);
}

// 2 * granule + 80 bytes is the least accepted: one block of one granule.
TEST(ContextCreation, SmallestAreaHoldsOneGranule)
{
    for (const uint64_t client_min_block : {uint64_t{16}, uint64_t{1024}}) {
        Arena arena(4096, 0, 1024);
        kesp_context *context = kesp_create_context(arena.data(), 2128, client_min_block, 1024, 0);
        ASSERT_NE(context, nullptr) << client_min_block;
        EXPECT_EQ(context, reinterpret_cast<kesp_context *>(arena.data()));
        EXPECT_EQ(kesp_get_total_size(context), 1024u);
        expect_fresh_record(context, client_min_block, 1024, 0);
        EXPECT_EQ(kesp_create_context(arena.data(), 2127, client_min_block, 1024, 0), nullptr);
    }
}

// The record goes to the first multiple of 64 at or above the area, the bytes
// skipped on the way are not written, and the static buddy follows the record.
TEST(ContextCreation, RecordAtTheFirst64ByteBoundary)
{
    struct Case {
        uintptr_t low_bits; // of the area address, modulo 4096
        uint64_t total;     // 0: not worked out here
    };
    // 255 blocks of 4096 whether the area starts on a page or one byte past.
    const Case cases[] = {{0, 1044480}, {1, 1044480}, {8, 0}, {63, 0}, {64, 0}, {65, 0}, {4095, 0}};
    for (const Case &c : cases) {
        Arena arena(MiB, c.low_bits, 4096);
        fill(arena);
        kesp_context *context = kesp_create_context(arena.data(), MiB, 16, 4096, 0);
        ASSERT_NE(context, nullptr) << c.low_bits;
        const uintptr_t expected = (arena.addr() + 63) & ~uintptr_t{63};
        EXPECT_EQ(addr_of(context), expected) << c.low_bits;
        for (uintptr_t a = arena.addr(); a < expected; ++a)
            EXPECT_EQ(*reinterpret_cast<const uint8_t *>(a), 0xA5) << "skipped byte written, low bits " << c.low_bits;
        if (c.total != 0) {
            EXPECT_EQ(kesp_get_total_size(context), c.total) << c.low_bits;
        }
        // Every block ends inside the area.
        const sbuddy &b = sbuddy_of(context->static_buddy);
        EXPECT_LE(b.base + b.total_size, arena.addr() + MiB);
        expect_fresh_record(context, 16, 4096, 0);
    }
}

TEST(ContextCreation, KeepsOnlyTheConservativeFlagWithoutLocking)
{
    struct Case {
        uint32_t asked;
        uint32_t accepted;
    };
    const Case cases[] = {{0, 0}, {2, 2}, {16, 0}, {18, 2}, {0x80000000u, 0}, {0xFFFFFFF2u, 2}};
    for (const Case &c : cases) {
        Arena arena(MiB);
        kesp_context *context = kesp_create_context(arena.data(), MiB, 16, 4096, c.asked);
        ASSERT_NE(context, nullptr) << std::hex << c.asked;
        EXPECT_EQ(kesp_get_accepted_flags(context), c.accepted) << std::hex << c.asked;
        expect_fresh_record(context, 16, 4096, c.accepted);
    }
    // Either client mode needs the context's semaphore, which this process
    // cannot have.
    for (const uint32_t asked : {4u, 8u, 12u, 0xFFFFFFFEu}) {
        Arena arena(MiB);
        EXPECT_EQ(kesp_create_context(arena.data(), MiB, 16, 4096, asked), nullptr) << std::hex << asked;
    }
}

TEST(ContextDeletion, ZeroesTheRecordOnly)
{
    Arena arena(MiB, 1, 4096);
    fill(arena);
    kesp_context *context = kesp_create_context(arena.data(), MiB, 16, 4096, KESP_FLAG_CONSERVATIVE);
    ASSERT_NE(context, nullptr);
    const std::vector<uint8_t> before = arena.snapshot();
    kesp_delete_context(context);
    const uint8_t zero[sizeof(kesp_context)] = {};
    EXPECT_EQ(std::memcmp(context, zero, sizeof zero), 0);
    EXPECT_TRUE(same_outside(before, arena.snapshot(), addr_of(context) - arena.addr(), sizeof(kesp_context)));
}

} // namespace
