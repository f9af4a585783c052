// Clients without locking: where their records and heaps go, the client list,
// allocation and growth through the context, lookups and statistics.

#include <gtest/gtest.h>

#include <cstring>

#include "creation.h"
#include "arena.h"
#include "kesp.h"
#include "test_kesp_support.h"

namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;

// A context over 1 MiB at a multiple of 1 MiB, granule 4096, client blocks
// from 16 bytes. Its static buddy's blocks are then fixed: one block of each
// size from 4096 (at +4096) to 524288 (at +524288).
class Clients : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override
    {
        context = context_with(arena.data(), MiB, 16, granule, GetParam());
        ASSERT_NE(context, nullptr);
        initial_free = kesp_get_free_size(context);
        ASSERT_EQ(initial_free, 1044480u);
    }

    kesp_client *create()
    {
        kesp_client *client = kesp_create_client(context);
        EXPECT_NE(client, nullptr);
        return client;
    }

    bool conservative() const { return GetParam() & KESP_FLAG_CONSERVATIVE; }

    static constexpr uint64_t granule = 4096;
    Arena arena{MiB};
    kesp_context *context = nullptr;
    uint64_t initial_free = 0;
};

INSTANTIATE_TEST_SUITE_P(Flags, Clients, ::testing::Values(0u, KESP_FLAG_CONSERVATIVE),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                             return info.param ? std::string("Conservative") : std::string("Default");
                         });

// Bytes of blocks in a fresh client's embedded region: the heap's bookkeeping
// (88 + 32 per table entry) and the region's own static buddy header and map
// come off the 4064 bytes behind the record.
uint64_t embedded_total(bool conservative)
{
    return conservative ? 2800 : 3104;
}

TEST_P(Clients, TakeOneGranuleEachWithTheHeapBehindTheRecord)
{
    const uintptr_t base = arena.addr();
    // The static buddy hands out its 4096-byte block first, then splits the
    // 8192-byte one, lower half first.
    const uintptr_t expected[] = {base + 4096, base + 8192, base + 12288};
    uint64_t free_size = initial_free;
    for (const uintptr_t where : expected) {
        kesp_client *client = create();
        ASSERT_EQ(addr_of(client), where);
        EXPECT_EQ(where % granule, 0u);
        EXPECT_EQ(client->context, context);
        EXPECT_EQ(addr_of(client->heap), where + 32);
        free_size -= granule;
        EXPECT_EQ(kesp_get_free_size(context), free_size);
        EXPECT_EQ(kesp_get_client_usage(client), 0u);
        EXPECT_EQ(kesp_get_client_working_size(client), embedded_total(conservative()));
        EXPECT_EQ(buddy_get_smallest_size(client->heap), 16u);
    }
}

TEST_P(Clients, ListKeepsCreationOrderThroughDeletion)
{
    using list = std::vector<kesp_client *>;
    EXPECT_EQ(client_list(context), list{});
    kesp_client *a = create();
    kesp_client *b = create();
    EXPECT_EQ(client_list(context), (list{a, b}));
    kesp_client *c = create();
    EXPECT_EQ(client_list(context), (list{a, b, c}));
    kesp_delete_client(a);
    EXPECT_EQ(client_list(context), (list{b, c}));
    kesp_client *d = create();
    EXPECT_EQ(d, a) << "the freed granule is the next one handed out";
    EXPECT_EQ(client_list(context), (list{b, c, d}));
    kesp_delete_client(c);
    EXPECT_EQ(client_list(context), (list{b, d}));
    kesp_delete_client(d);
    kesp_delete_client(b);
    EXPECT_EQ(client_list(context), list{});
    EXPECT_EQ(kesp_get_free_size(context), initial_free);
}

TEST_P(Clients, HundredBytesTakeABlockOf128)
{
    kesp_client *client = create();
    char *block = static_cast<char *>(kesp_alloc(client, 100));
    ASSERT_NE(block, nullptr);
    // From the embedded region, inside the client's own granule.
    EXPECT_GT(addr_of(block), addr_of(client));
    EXPECT_LT(addr_of(block) + 128, addr_of(client) + granule);
    EXPECT_EQ(addr_of(block) % 128, 0u);
    for (const size_t offset : {0, 1, 64, 127})
        EXPECT_EQ(kesp_get_size(client, block + offset), 128u) << offset;
    EXPECT_EQ(kesp_get_size(client, block + 128), 0u);
    EXPECT_EQ(kesp_get_size(client, block - 1), 0u);
    EXPECT_EQ(kesp_get_client_usage(client), 128u);
    EXPECT_EQ(kesp_get_free_size(context), initial_free - granule) << "no growth";
    kesp_free(client, block + 77); // any address inside the block releases it
    EXPECT_EQ(kesp_get_client_usage(client), 0u);
    EXPECT_EQ(kesp_get_size(client, block), 0u);
}

// Default heaps grow by 6x the request plus slack, rounded up to a power of
// two: 131072 bytes, in which a 16384-byte block fits. Conservative heaps
// grow by twice the request, 32768 bytes, whose static buddy has no block
// above 8192 (its bookkeeping takes the start, so the upper 16384 bytes are
// not a whole block): the request fails and the empty region stays.
TEST_P(Clients, TenThousandBytesGrowTheHeapOnce)
{
    kesp_client *client = create();
    const uint64_t before = kesp_get_free_size(context);
    const uint64_t working = kesp_get_client_working_size(client);
    void *block = kesp_alloc(client, 10000);
    if (!conservative()) {
        // The region is the context's 131072-byte block; the request gets the
        // region's first 16384-byte block, at its second 16 KiB.
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(addr_of(block), arena.addr() + 131072 + 16384);
        EXPECT_EQ(kesp_get_size(client, block), 16384u);
        EXPECT_EQ(kesp_get_free_size(context), before - 131072);
        EXPECT_EQ(kesp_get_client_working_size(client), working + 123088);
        EXPECT_EQ(kesp_get_client_usage(client), 16384u);
    } else {
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(kesp_get_free_size(context), before - 32768);
        EXPECT_EQ(kesp_get_client_working_size(client), working + 30592);
        EXPECT_EQ(kesp_get_client_usage(client), 0u);
        // The empty region serves what fits in it.
        void *small = kesp_alloc(client, 8192);
        ASSERT_NE(small, nullptr);
        EXPECT_EQ(kesp_get_free_size(context), before - 32768);
    }
    kesp_delete_client(client);
    EXPECT_EQ(kesp_get_free_size(context), initial_free);
}

// Each failed conservative request adds one empty region until the table's 24
// entries are used; then requests fail without touching the context, while
// requests that the regions can serve still succeed. (Default heaps grow by
// factors of 8: no area outlasts their table.)
TEST(ConservativeClients, TableFillsUp)
{
    Arena arena(MiB);
    kesp_context *context = kesp_create_context(arena.data(), MiB, 16, 4096, KESP_FLAG_CONSERVATIVE);
    ASSERT_NE(context, nullptr);
    const uint64_t initial_free = kesp_get_free_size(context);
    kesp_client *client = kesp_create_client(context);
    ASSERT_NE(client, nullptr);
    uint64_t free_size = kesp_get_free_size(context);
    for (int region = 1; region <= 23; ++region) {
        EXPECT_EQ(kesp_alloc(client, 10000), nullptr) << region;
        free_size -= 32768;
        ASSERT_EQ(kesp_get_free_size(context), free_size) << "expansion region " << region;
    }
    const std::vector<uint8_t> before = arena.snapshot();
    EXPECT_EQ(kesp_alloc(client, 10000), nullptr);
    EXPECT_EQ(kesp_alloc(client, 16384), nullptr);
    EXPECT_TRUE(arena.snapshot() == before) << "a full table still changed something";
    EXPECT_EQ(kesp_get_client_working_size(client), embedded_total(true) + 23 * 30592);
    void *block = kesp_alloc(client, 8000);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(kesp_get_size(client, block), 8192u);
    EXPECT_EQ(kesp_get_free_size(context), free_size);
    kesp_delete_client(client);
    EXPECT_EQ(kesp_get_free_size(context), initial_free);
}

// The context's free space is the only limit on growth.
TEST_P(Clients, ContextRunningOutRefusesClientsAndGrowth)
{
    std::vector<kesp_client *> clients;
    while (kesp_client *client = kesp_create_client(context))
        clients.push_back(client);
    EXPECT_EQ(clients.size(), 255u);
    EXPECT_EQ(kesp_get_free_size(context), 0u);
    const uint64_t working = kesp_get_client_working_size(clients[0]);
    EXPECT_EQ(kesp_alloc(clients[0], 5000), nullptr);
    EXPECT_EQ(kesp_get_client_working_size(clients[0]), working);
    EXPECT_NE(kesp_alloc(clients[0], 100), nullptr) << "the embedded region still serves";
    kesp_delete_client(clients[7]);
    EXPECT_EQ(kesp_get_free_size(context), granule);
    EXPECT_EQ(kesp_create_client(context), clients[7]);
    for (kesp_client *client : clients)
        kesp_delete_client(client);
    EXPECT_EQ(kesp_get_free_size(context), initial_free);
}

TEST_P(Clients, FreeingEverythingKeepsTheRegionsAndDeletionReturnsThem)
{
    kesp_client *keep = create();
    kesp_client *client = create();
    const uint64_t before_client = initial_free - granule;
    std::vector<void *> blocks;
    // 1024-byte blocks: the embedded region has one, so the heap grows.
    for (int i = 0; i < 40; ++i) {
        void *block = kesp_alloc(client, 1000);
        ASSERT_NE(block, nullptr) << i;
        blocks.push_back(block);
    }
    const uint64_t working = kesp_get_client_working_size(client);
    EXPECT_GT(working, embedded_total(conservative()) + 39 * 1024) << "the heap grew";
    EXPECT_EQ(kesp_get_client_usage(client), 40u * 1024);
    // Free space seen by the context: its own, plus what is free in each heap.
    const uint64_t heap_free = working - kesp_get_client_usage(client);
    const uint64_t keep_free = kesp_get_client_working_size(keep);
    EXPECT_EQ(kesp_populate_free_size(context), kesp_get_free_size(context) + heap_free + keep_free);

    for (size_t i = 0; i < blocks.size(); i += 2)
        kesp_free(client, blocks[i]);
    for (size_t i = 1; i < blocks.size(); i += 2)
        kesp_free(client, blocks[i]);
    EXPECT_EQ(kesp_get_client_usage(client), 0u);
    EXPECT_EQ(kesp_get_client_working_size(client), working);
    EXPECT_EQ(kesp_populate_free_size(context), kesp_get_free_size(context) + working + keep_free);

    kesp_delete_client(client);
    EXPECT_EQ(kesp_get_free_size(context), before_client);
    EXPECT_EQ(kesp_populate_free_size(context), before_client + keep_free);
    EXPECT_EQ(buddy_check(context->static_buddy), BUDDY_CHECK_OK);
    kesp_delete_client(keep);
    EXPECT_EQ(kesp_get_free_size(context), initial_free);
    EXPECT_EQ(buddy_check(context->static_buddy), BUDDY_CHECK_OK);
}

TEST_P(Clients, TestAddressAnswersOnlyForTheClientsOwnBlocks)
{
    kesp_client *a = create();
    kesp_client *b = create();
    char *mine = static_cast<char *>(kesp_alloc(a, 100));
    char *grown = static_cast<char *>(kesp_alloc(a, 6000)); // from an expansion region
    char *theirs = static_cast<char *>(kesp_alloc(b, 100));
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(grown, nullptr);
    ASSERT_NE(theirs, nullptr);
    ASSERT_GE(kesp_get_size(a, grown), 8192u);
    // Interior addresses come back unchanged, not moved to the block start.
    for (const size_t offset : {0, 1, 99, 127})
        EXPECT_EQ(kesp_test_address(a, mine + offset), mine + offset) << offset;
    for (const size_t offset : {0, 17, 5999, 8191})
        EXPECT_EQ(kesp_test_address(a, grown + offset), grown + offset) << offset;
    EXPECT_EQ(kesp_test_address(a, mine + 128), nullptr) << "the free buddy";
    EXPECT_EQ(kesp_test_address(a, theirs), nullptr);
    EXPECT_EQ(kesp_test_address(a, theirs + 5), nullptr);
    EXPECT_EQ(kesp_get_size(a, theirs), 0u);
    EXPECT_EQ(kesp_test_address(b, mine), nullptr);
    EXPECT_EQ(kesp_test_address(b, grown + 1), nullptr);
    EXPECT_EQ(kesp_test_address(b, theirs + 64), theirs + 64);
    // Bookkeeping and foreign memory are no blocks.
    EXPECT_EQ(kesp_test_address(a, a), nullptr);
    EXPECT_EQ(kesp_test_address(a, reinterpret_cast<char *>(a->heap) + 40), nullptr);
    EXPECT_EQ(kesp_test_address(a, context), nullptr);
    EXPECT_EQ(kesp_test_address(a, nullptr), nullptr);
    kesp_free(a, mine);
    EXPECT_EQ(kesp_test_address(a, mine + 1), nullptr);
    // A release through the wrong client changes nothing.
    kesp_free(a, theirs);
    EXPECT_EQ(kesp_test_address(b, theirs), theirs);
    EXPECT_EQ(kesp_get_client_usage(b), 128u);
}

TEST_P(Clients, ConstantAnswersTouchNothing)
{
    kesp_client *client = create();
    ASSERT_NE(kesp_alloc(client, 100), nullptr);
    const std::vector<uint8_t> before = arena.snapshot();
    EXPECT_EQ(kesp_get_client_limit(client), 0u);
    EXPECT_EQ(kesp_populate_cached_blocks(client), 0u);
    kesp_purge_client_cache(client);
    // They read no argument at all.
    EXPECT_EQ(kesp_get_client_limit(nullptr), 0u);
    EXPECT_EQ(kesp_populate_cached_blocks(nullptr), 0u);
    kesp_purge_client_cache(nullptr);
    EXPECT_TRUE(arena.snapshot() == before);
}

// A granule that leaves no room for one smallest client block behind the
// heap's bookkeeping gives a client whose embedded region is empty: it holds
// nothing, and the first allocation grows the heap.
TEST(ClientsWithEmptyEmbeddedRegion, GrowOnTheFirstAllocation)
{
    struct Case {
        uint64_t granule;
        uint64_t client_min_block;
        uint32_t flags;
        uint64_t first_region; // bytes taken from the context by the first allocation
    };
    const Case cases[] = {
        {1024, 1024, 0, 65536},
        {1024, 128, KESP_FLAG_CONSERVATIVE, 2048},
        {1024, 256, KESP_FLAG_CONSERVATIVE, 2048},
        {2048, 2048, 0, 65536},
        {4096, 4096, 0, 65536},
        {4096, 4096, KESP_FLAG_CONSERVATIVE, 8192},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "granule " << c.granule << ", client_min_block " << c.client_min_block
                                          << ", flags " << c.flags);
        Arena arena(MiB);
        kesp_context *context = context_with(arena.data(), MiB, c.client_min_block, c.granule, c.flags);
        ASSERT_NE(context, nullptr);
        const uint64_t initial = kesp_get_free_size(context);
        kesp_client *client = kesp_create_client(context);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(kesp_get_free_size(context), initial - c.granule);
        EXPECT_EQ(kesp_get_client_working_size(client), 0u);
        void *block = kesp_alloc(client, 1);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(kesp_get_size(client, block), c.client_min_block);
        EXPECT_EQ(kesp_get_client_usage(client), c.client_min_block);
        EXPECT_EQ(kesp_get_free_size(context), initial - c.granule - c.first_region);
        kesp_delete_client(client);
        EXPECT_EQ(kesp_get_free_size(context), initial);
    }
}

} // namespace
