// Several threads share one locking context over the host semaphores, each
// with clients of its own: blocks are stamped with a pattern that is checked
// on release (live blocks never overlap, across clients and threads), lookups
// see exactly the thread's own blocks, and in the end usage and free sizes
// balance. Bounded in steps, not in time.

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <thread>

#include "creation.h"
#include "arena.h"
#include "kesp.h"
#include "test_kesp_support.h"

namespace {

constexpr int thread_count = 4;
constexpr int clients_per_thread = 2;
constexpr uint64_t steps_per_thread = 5000;

// One thread's share of the work: only it touches its clients, so their usage
// is its own to predict while the other threads run. Failures are counted,
// not asserted, since gtest assertions belong on the main thread.
struct Worker {
    kesp_context *context;
    int id;
    std::vector<Tenant> tenants;
    uint64_t faults = 0;
    std::string first_fault;

    void fault(const char *what, uint64_t step)
    {
        if (faults++ == 0)
            first_fault = std::string(what) + " at step " + std::to_string(step) + " of thread " + std::to_string(id);
    }

    void run()
    {
        std::mt19937_64 rng(0x6b6573700000u + static_cast<uint64_t>(id));
        for (int i = 0; i < clients_per_thread; ++i)
            tenants.push_back({kesp_create_client(context), {}});
        for (const Tenant &t : tenants)
            if (t.client == nullptr)
                return fault("client refused", 0);
        uint64_t next_tag = static_cast<uint64_t>(id) << 32;

        for (uint64_t step = 0; step < steps_per_thread; ++step) {
            Tenant &t = tenants[rng() % tenants.size()];
            const unsigned action = rng() % 100;
            if (action < 50) {
                const uint64_t request = (uint64_t{1} << (rng() % 14)) + rng() % 32;
                char *p = static_cast<char *>(kesp_alloc(t.client, request));
                if (p == nullptr)
                    continue;
                const uint64_t size = kesp_get_size(t.client, p);
                if (!std::has_single_bit(size) || size < request || addr_of(p) % size != 0)
                    fault("bad block size or alignment", step);
                t.blocks.push_back({reinterpret_cast<uint64_t *>(p), size, ++next_tag});
                stamp(t.blocks.back());
            } else if (action < 92) {
                if (t.blocks.empty())
                    continue;
                const size_t i = rng() % t.blocks.size();
                const Block b = t.blocks[i];
                if (!intact(b))
                    fault("a live block was overwritten", step);
                char *inside = reinterpret_cast<char *>(b.words) + rng() % b.size;
                if (kesp_test_address(t.client, inside) != inside)
                    fault("a live block is not found", step);
                kesp_free(t.client, b.words);
                t.blocks[i] = t.blocks.back();
                t.blocks.pop_back();
            } else if (action < 96) {
                if (kesp_get_client_usage(t.client) != t.in_use())
                    fault("usage differs from the blocks in use", step);
                // Read-only sweeps over the whole context, racing the others.
                if (kesp_populate_free_size(context) < kesp_get_free_size(context) / 2)
                    fault("populated free size implausible", step);
            } else {
                for (const Block &b : t.blocks)
                    if (!intact(b))
                        fault("a block was overwritten before deletion", step);
                kesp_delete_client(t.client);
                t = {kesp_create_client(context), {}};
                if (t.client == nullptr)
                    return fault("client refused", step);
            }
        }
        for (const Tenant &tenant : tenants)
            if (kesp_get_client_usage(tenant.client) != tenant.in_use())
                fault("usage differs at the end", steps_per_thread);
    }
};

TEST(ManagerThreaded, ClientsOfOneLockingContextInManyThreads)
{
    for (const uint32_t flags : {KESP_FLAG_LOCKING, KESP_FLAG_LOCKING | KESP_FLAG_CONSERVATIVE}) {
        SCOPED_TRACE(flags);
        constexpr uint64_t area_size = uint64_t{8} << 20;
        Arena arena(area_size);
        kesp_context *context = context_with(arena.data(), area_size, 16, 4096, flags);
        ASSERT_NE(context, nullptr) << "the host layer gives a semaphore";
        ASSERT_EQ(kesp_get_accepted_flags(context), flags);
        const uint64_t total = kesp_get_total_size(context);

        std::vector<Worker> workers;
        for (int i = 0; i < thread_count; ++i)
            workers.push_back({context, i, {}, 0, {}});
        std::vector<std::thread> threads;
        for (Worker &w : workers)
            threads.emplace_back(&Worker::run, &w);
        for (std::thread &t : threads)
            t.join();

        uint64_t heaps_free = 0;
        size_t clients = 0;
        for (const Worker &w : workers) {
            EXPECT_EQ(w.faults, 0u) << w.first_fault;
            for (const Tenant &t : w.tenants) {
                ASSERT_NE(t.client, nullptr);
                EXPECT_EQ(kesp_get_client_usage(t.client), t.in_use());
                heaps_free += kesp_get_client_working_size(t.client) - t.in_use();
                ++clients;
            }
        }
        EXPECT_EQ(client_list(context).size(), clients);
        EXPECT_EQ(kesp_populate_free_size(context), kesp_get_free_size(context) + heaps_free);
        EXPECT_EQ(buddy_check(context->static_buddy), BUDDY_CHECK_OK);

        for (Worker &w : workers)
            for (Tenant &t : w.tenants) {
                for (const Block &b : t.blocks) {
                    EXPECT_TRUE(intact(b)) << "block " << b.tag;
                    kesp_free(t.client, b.words);
                }
                EXPECT_EQ(kesp_get_client_usage(t.client), 0u);
                kesp_delete_client(t.client);
            }
        EXPECT_TRUE(client_list(context).empty());
        EXPECT_EQ(kesp_get_free_size(context), total);
        EXPECT_EQ(kesp_populate_free_size(context), total);
        kesp_delete_context(context);
    }
}

} // namespace
