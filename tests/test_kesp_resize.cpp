// Resizing, zeroed and aligned allocation through clients: what a client's
// caller sees of the heap's calls, the growth and give-back they cause in
// the context, and what bad input gets.

#include <gtest/gtest.h>

#include <cstring>

#include "arena.h"
#include "kesp.h"
#include "test_kesp_support.h"

namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;

class ClientResize : public ::testing::Test {
protected:
    void SetUp() override
    {
        context = kesp_create_context(arena.data(), 4 * MiB, 16, 4096, 0);
        ASSERT_NE(context, nullptr);
    }

    Arena arena{4 * MiB};
    kesp_context *context = nullptr;
};

TEST_F(ClientResize, InPlaceMovedAndTheEdges)
{
    kesp_client *client = kesp_create_client(context);
    ASSERT_NE(client, nullptr);
    auto *p = static_cast<uint8_t *>(kesp_alloc(client, 100));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i)
        p[i] = static_cast<uint8_t>(i * 7);

    // Shrinking keeps the address and gives the upper half back.
    EXPECT_EQ(kesp_realloc(client, p, 60), p);
    EXPECT_EQ(kesp_get_size(client, p), 64u);
    EXPECT_EQ(kesp_get_client_usage(client), 64u);

    // Growing past the client's own block moves the bytes into a new region.
    const uint64_t free_before = kesp_get_free_size(context);
    auto *q = static_cast<uint8_t *>(kesp_realloc(client, p, 100000));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_LT(kesp_get_free_size(context), free_before) << "the heap grew for it";
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(q[i], static_cast<uint8_t>(i * 7)) << i;
    EXPECT_EQ(kesp_get_size(client, p), 0u) << "the old block is released";
    EXPECT_EQ(kesp_get_client_usage(client), kesp_get_size(client, q));

    // A size nothing can serve: null, the block untouched.
    EXPECT_EQ(kesp_realloc(client, q, 64 * MiB), nullptr);
    EXPECT_EQ(kesp_get_size(client, q), 131072u);
    EXPECT_EQ(q[59], static_cast<uint8_t>(59 * 7));

    // A foreign address: null, nothing changed.
    uint8_t foreign[64];
    const uint64_t usage = kesp_get_client_usage(client);
    EXPECT_EQ(kesp_realloc(client, foreign, 100), nullptr);
    EXPECT_EQ(kesp_get_client_usage(client), usage);

    // Null allocates; size 0 releases.
    void *fresh = kesp_realloc(client, nullptr, 200);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(kesp_get_size(client, fresh), 256u);
    EXPECT_EQ(kesp_realloc(client, fresh, 0), nullptr);
    EXPECT_EQ(kesp_get_size(client, fresh), 0u);
    kesp_free(client, q);
    EXPECT_EQ(kesp_get_client_usage(client), 0u);
    EXPECT_EQ(buddy_check(client->heap), BUDDY_CHECK_OK);
    kesp_delete_client(client);
}

// A client that gives regions back: a move out of a region that held only
// the moved block gives that region back to the context at once.
TEST_F(ClientResize, AMoveThatEmptiesARegionGivesItBack)
{
    kesp_client *client = kesp_create_client_with(context, nullptr);
    ASSERT_NE(client, nullptr);
    const uint64_t fresh = kesp_get_free_size(context);
    void *p = kesp_alloc(client, 5000);
    ASSERT_NE(p, nullptr);
    const uint64_t with_one = kesp_get_free_size(context);
    ASSERT_LT(with_one, fresh);
    void *q = kesp_realloc(client, p, 200000);
    ASSERT_NE(q, nullptr);
    kesp_free(client, q);
    EXPECT_EQ(kesp_get_free_size(context), fresh) << "both regions went back as they emptied";
    kesp_delete_client(client);
}

TEST_F(ClientResize, ZeroedAndAligned)
{
    kesp_client *client = kesp_create_client(context);
    ASSERT_NE(client, nullptr);
    // Dirty a block, give it back, and ask for it zeroed.
    auto *dirty = static_cast<uint8_t *>(kesp_alloc(client, 1000));
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xAB, 1000);
    kesp_free(client, dirty);
    auto *z = static_cast<uint8_t *>(kesp_calloc(client, 10, 100));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(z[i], 0) << i;
    // Through a volatile: the compiler refuses a constant product it can see
    // to be too large, which is the point of the attribute.
    volatile uint64_t count = uint64_t{1} << 33;
    EXPECT_EQ(kesp_calloc(client, count, uint64_t{1} << 31), nullptr) << "the product overflows";
    kesp_free(client, z);

    for (uint64_t alignment = 1; alignment <= 64 * 1024; alignment *= 2) {
        void *a = kesp_alloc_aligned(client, 24, alignment);
        ASSERT_NE(a, nullptr) << alignment;
        EXPECT_EQ(addr_of(a) % alignment, 0u) << alignment;
        kesp_free(client, a);
    }
    for (const uint64_t bad : {uint64_t{0}, uint64_t{3}, uint64_t{48}, uint64_t{4097}})
        EXPECT_EQ(kesp_alloc_aligned(client, 24, bad), nullptr) << bad;
    EXPECT_EQ(kesp_get_client_usage(client), 0u);
    kesp_delete_client(client);
}

} // namespace
