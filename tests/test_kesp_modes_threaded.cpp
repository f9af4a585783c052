// Sixteen threads on one context in each client locking mode, over the host
// semaphores: clients created and deleted, blocks allocated and released with
// their patterns checked, heaps growing and giving regions back, context
// walks and statistics, all at once. With client locks the threads also
// share one client. Bounded in steps, not in time.

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <random>
#include <thread>

#include "creation.h"
#include "arena.h"
#include "kesp.h"
#include "test_kesp_support.h"

namespace {

constexpr int thread_count = 16;
constexpr uint64_t steps_per_thread = 2500;
constexpr uint64_t area_size = uint64_t{64} << 20;

// A tenant that is recreated as it was made: with options (regions go back
// once empty) or not.
struct ModeTenant : Tenant {
    bool configured;
};

kesp_client *new_client(kesp_context *context, bool configured)
{
    if (!configured)
        return kesp_create_client(context);
    kesp_client_options options{};
    options.size = sizeof options;
    return kesp_create_client_with(context, &options);
}

// What a context walk must show while clients change under it: the blocks of
// the context tile it, and every allocated one belongs to a live client,
// even while a heap is growing or giving a region back.
struct WalkTally {
    uint64_t bytes = 0;
    uint64_t unowned = 0;
};

int tally(void *ctx, const kesp_walk_entry *e)
{
    WalkTally *t = static_cast<WalkTally *>(ctx);
    if (e->kind <= KESP_WALK_UNOWNED)
        t->bytes += e->size;
    t->unowned += e->kind == KESP_WALK_UNOWNED;
    return 0;
}

struct Worker {
    kesp_context *context;
    kesp_client *shared; // used by every thread (client locks only), or null
    int id;
    std::vector<ModeTenant> tenants;
    std::vector<Block> shared_blocks;
    uint64_t faults = 0;
    std::string first_fault;

    void fault(const char *what, uint64_t step)
    {
        if (faults++ == 0)
            first_fault = std::string(what) + " at step " + std::to_string(step) + " of thread " + std::to_string(id);
    }

    void alloc_into(kesp_client *client, std::vector<Block> &blocks, uint64_t request, uint64_t tag, uint64_t step)
    {
        char *p = static_cast<char *>(kesp_alloc(client, request));
        if (p == nullptr)
            return;
        const uint64_t size = kesp_get_size(client, p);
        if (!std::has_single_bit(size) || size < request || addr_of(p) % size != 0)
            fault("bad block size or alignment", step);
        blocks.push_back({reinterpret_cast<uint64_t *>(p), size, tag});
        stamp(blocks.back());
    }

    void release_from(kesp_client *client, std::vector<Block> &blocks, size_t i, uint64_t step)
    {
        const Block b = blocks[i];
        if (!intact(b))
            fault("a live block was overwritten", step);
        if (kesp_test_address(client, reinterpret_cast<char *>(b.words) + b.size - 1) == nullptr)
            fault("a live block is not found", step);
        kesp_free(client, b.words);
        blocks[i] = blocks.back();
        blocks.pop_back();
    }

    void run()
    {
        std::mt19937_64 rng(0x6b6573706d6f6400u + static_cast<uint64_t>(id));
        tenants.push_back({{new_client(context, false), {}}, false});
        tenants.push_back({{new_client(context, true), {}}, true});
        for (const Tenant &t : tenants)
            if (t.client == nullptr)
                return fault("client refused", 0);
        uint64_t next_tag = static_cast<uint64_t>(id) << 32;

        for (uint64_t step = 0; step < steps_per_thread; ++step) {
            const bool use_shared = shared != nullptr && rng() % 4 == 0;
            ModeTenant &t = tenants[rng() % tenants.size()];
            kesp_client *client = use_shared ? shared : t.client;
            std::vector<Block> &blocks = use_shared ? shared_blocks : t.blocks;
            const unsigned action = rng() % 100;
            if (action < 48) {
                alloc_into(client, blocks, (uint64_t{1} << (rng() % 16)) + rng() % 32, ++next_tag, step);
            } else if (action < 90) {
                if (!blocks.empty())
                    release_from(client, blocks, rng() % blocks.size(), step);
            } else if (action < 93) {
                if (!use_shared && kesp_get_client_usage(t.client) != t.in_use())
                    fault("usage differs from the blocks in use", step);
                if (kesp_get_client_working_size(client) < kesp_get_client_usage(client))
                    fault("working size below usage", step);
            } else if (action < 96) {
                WalkTally w;
                if (kesp_walk_context(context, tally, &w) != 0 || w.bytes != kesp_get_total_size(context))
                    fault("the context walk does not tile the context", step);
                if (w.unowned != 0)
                    fault("an allocated block of the context has no owner", step);
                // Client heaps are not read here: what is counted is the
                // context's own free blocks, never more than it has.
                if (kesp_populate_free_size(context) > kesp_get_total_size(context))
                    fault("free size above the total", step);
            } else if (action < 98) {
                const uint64_t before = kesp_get_client_working_size(t.client);
                const uint64_t given = kesp_trim_client(t.client);
                if (before - kesp_get_client_working_size(t.client) > given)
                    fault("trim lowered the working size by more than it gave back", step);
                if (kesp_get_client_usage(t.client) != t.in_use())
                    fault("trim changed the usage", step);
            } else {
                for (const Block &b : t.blocks)
                    if (!intact(b))
                        fault("a block was overwritten before deletion", step);
                kesp_delete_client(t.client);
                t = {{new_client(context, t.configured), {}}, t.configured};
                if (t.client == nullptr)
                    return fault("client refused", step);
            }
        }
        for (const ModeTenant &tenant : tenants)
            if (kesp_get_client_usage(tenant.client) != tenant.in_use())
                fault("usage differs at the end", steps_per_thread);
    }
};

class ManagerModesThreaded : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ManagerModesThreaded, SixteenThreadsOnOneContext)
{
    SKIP_SLOW_IN_CHECKED_BUILD();
    Arena arena(area_size);
    kesp_context *context = context_with(arena.data(), area_size, 16, 4096, GetParam());
    ASSERT_NE(context, nullptr) << "the host layer gives a semaphore";
    ASSERT_EQ(kesp_get_accepted_flags(context), KESP_FLAG_LOCKING | GetParam());
    const uint64_t total = kesp_get_total_size(context);
    kesp_client *shared = (GetParam() & KESP_FLAG_CLIENT_LOCKS) ? kesp_create_client(context) : nullptr;

    std::vector<Worker> workers;
    for (int i = 0; i < thread_count; ++i)
        workers.push_back({context, shared, i, {}, {}, 0, {}});
    std::vector<std::thread> threads;
    for (Worker &w : workers)
        threads.emplace_back(&Worker::run, &w);
    for (std::thread &t : threads)
        t.join();

    for (const Worker &w : workers)
        EXPECT_EQ(w.faults, 0u) << w.first_fault;
    EXPECT_EQ(buddy_check(context->static_buddy), BUDDY_CHECK_OK);
    for (Worker &w : workers) {
        for (ModeTenant &t : w.tenants) {
            ASSERT_NE(t.client, nullptr);
            EXPECT_EQ(buddy_check(t.client->heap), BUDDY_CHECK_OK);
            for (const Block &b : t.blocks) {
                EXPECT_TRUE(intact(b)) << "block " << b.tag;
                kesp_free(t.client, b.words);
            }
            EXPECT_EQ(kesp_get_client_usage(t.client), 0u);
            kesp_delete_client(t.client);
        }
        for (const Block &b : w.shared_blocks) {
            EXPECT_TRUE(intact(b)) << "shared block " << b.tag;
            kesp_free(shared, b.words);
        }
    }
    if (shared != nullptr) {
        EXPECT_EQ(kesp_get_client_usage(shared), 0u);
        kesp_delete_client(shared);
    }
    EXPECT_TRUE(client_list(context).empty());
    EXPECT_EQ(kesp_get_free_size(context), total);
    kesp_delete_context(context);
}

// Another thread looks up the sizes of the owner's blocks, one in the
// client's own block and one in a growth region, while the owner allocates
// and releases beside them without the context lock: the lookup reads
// nothing that the owner's calls write.
TEST_P(ManagerModesThreaded, SizeInContextWhileTheOwnerAllocates)
{
    // Each lookup would check the whole context under its lock while the
    // owner allocates: minutes of checks, and no race left for TSan to see.
    SKIP_IN_CHECKED_BUILD();
    Arena arena(area_size);
    kesp_context *context = context_with(arena.data(), area_size, 16, 4096, GetParam());
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(kesp_get_accepted_flags(context), KESP_FLAG_LOCKING | GetParam());
    kesp_client *client = kesp_create_client(context);
    ASSERT_NE(client, nullptr);
    void *own = kesp_alloc(client, 100);
    void *grown = kesp_alloc(client, 20000);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(grown, nullptr);
    ASSERT_LT(addr_of(own) - addr_of(client), 4096u) << "in the client's own block";
    ASSERT_GE(addr_of(grown) - addr_of(client), 4096u) << "in a growth region";

    constexpr int rounds = 20000;
    std::atomic<bool> done{false};
    uint64_t wrong = 0;
    std::thread reader([&] {
        while (!done.load(std::memory_order_relaxed))
            wrong += kesp_get_size_in_context(context, static_cast<char *>(own) + 5) != 128 ||
                     kesp_get_size_in_context(context, static_cast<char *>(grown) + 7) != 32768;
    });
    for (int r = 0; r < rounds; ++r) {
        // Alternately from the growth region and the client's own block, so
        // the search moves between them.
        void *big = kesp_alloc(client, 2048);
        void *small = kesp_alloc(client, 16);
        ASSERT_NE(big, nullptr);
        ASSERT_NE(small, nullptr);
        kesp_free(client, small);
        kesp_free(client, big);
    }
    done = true;
    reader.join();
    EXPECT_EQ(wrong, 0u);
    kesp_free(client, grown);
    kesp_free(client, own);
    kesp_delete_client(client);
    kesp_delete_context(context);
}

INSTANTIATE_TEST_SUITE_P(Modes, ManagerModesThreaded,
                         ::testing::Values(KESP_FLAG_CLIENT_LOCKS, KESP_FLAG_OWNED_CLIENTS),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                             return info.param == KESP_FLAG_CLIENT_LOCKS ? std::string("ClientLocks")
                                                                         : std::string("OwnedClients");
                         });

} // namespace
