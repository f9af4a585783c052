// A long random workload on one unlocked context with several clients, some
// of them deleted and replaced on the way: every block keeps its own pattern
// until it is released (so no two live blocks overlap), every lookup answers
// for exactly the live blocks, and the sizes balance throughout.

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "creation.h"
#include "arena.h"
#include "kesp.h"
#include "test_kesp_support.h"

namespace {

// Ties three views of the same bytes together: the tenants' own lists, each client's counters and
// the context's totals. A failed ASSERT here leaves only this function, so the caller's loop goes
// on.
void expect_balanced(kesp_context *context, const std::vector<Tenant> &tenants, uint64_t step)
{
    uint64_t heaps_free = 0;
    for (const Tenant &t : tenants) {
        ASSERT_EQ(kesp_get_client_usage(t.client), t.in_use()) << "step " << step;
        heaps_free += kesp_get_client_working_size(t.client) - t.in_use();
    }
    // The populated figure must cover the context's free blocks plus the unused part of every
    // client's heap, which is why every tenant has to be in the list.
    ASSERT_EQ(kesp_populate_free_size(context), kesp_get_free_size(context) + heaps_free) << "step " << step;
    ASSERT_EQ(buddy_check(context->static_buddy), BUDDY_CHECK_OK) << "step " << step;
}

class ManagerRandom : public ::testing::TestWithParam<uint32_t> {};

INSTANTIATE_TEST_SUITE_P(Flags, ManagerRandom, ::testing::Values(0u, KESP_FLAG_CONSERVATIVE),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                             return info.param ? std::string("Conservative") : std::string("Default");
                         });

TEST_P(ManagerRandom, BlocksStayDisjointAndSizesBalance)
{
    constexpr uint64_t area_size = uint64_t{4} << 20;
    constexpr uint64_t steps = 20000;
    Arena arena(area_size);
    kesp_context *context = context_with(arena.data(), area_size, 16, 4096, GetParam());
    ASSERT_NE(context, nullptr);
    const uint64_t total = kesp_get_total_size(context);

    // The seed is fixed for each flag value, so a failing step number can be reproduced by running
    // the same test again.
    std::mt19937_64 rng(0x6b657370u + GetParam());
    std::vector<Tenant> tenants;
    for (int i = 0; i < 5; ++i)
        tenants.push_back({kesp_create_client(context), {}});
    uint64_t next_tag = 1;
    uint64_t refused = 0;

    for (uint64_t step = 0; step < steps; ++step) {
        // The reference stays valid through the step because the vector is never resized in this
        // loop; deleted clients are replaced in their slot.
        Tenant &t = tenants[rng() % tenants.size()];
        // Out of 100: 55 allocate, 40 release, 4 replace the client and 1 checks the balance.
        // Allocations outnumber releases so that the context fills up.
        const unsigned action = rng() % 100;
        if (action < 55) {
            // Sizes spread evenly over the orders: 2^0 .. 2^15 bytes, jittered.
            const uint64_t request = (uint64_t{1} << (rng() % 16)) + rng() % 64;
            char *p = static_cast<char *>(kesp_alloc(t.client, request));
            if (p == nullptr) {
                // Refusal is a normal outcome in a full context, so it is counted and not treated
                // as a failure.
                ++refused;
                continue;
            }
            const uint64_t size = kesp_get_size(t.client, p);
            ASSERT_TRUE(std::has_single_bit(size)) << size;
            ASSERT_GE(size, std::max<uint64_t>(request, 16));
            ASSERT_EQ(addr_of(p) % size, 0u) << "blocks are aligned to their size";
            // The last byte must be recognised as well as the first, which shows that the reported
            // size really belongs to the block.
            ASSERT_EQ(kesp_test_address(t.client, p + size - 1), p + size - 1);
            t.blocks.push_back({reinterpret_cast<uint64_t *>(p), size, next_tag++});
            stamp(t.blocks.back());
        } else if (action < 95) {
            if (t.blocks.empty())
                continue;
            const size_t i = rng() % t.blocks.size();
            const Block b = t.blocks[i];
            ASSERT_TRUE(intact(b)) << "block " << b.tag << " was overwritten";
            // A random interior address must report the size of the whole block, not what remains
            // after it.
            ASSERT_EQ(kesp_get_size(t.client, reinterpret_cast<char *>(b.words) + rng() % b.size), b.size);
            kesp_free(t.client, b.words);
            ASSERT_EQ(kesp_test_address(t.client, b.words), nullptr);
            // The last entry fills the gap, as order does not matter; b is a copy, so it is
            // unaffected.
            t.blocks[i] = t.blocks.back();
            t.blocks.pop_back();
        } else if (action < 99) {
            // Deletion forgets the client's blocks along with its regions.
            for (const Block &b : t.blocks)
                ASSERT_TRUE(intact(b)) << "block " << b.tag << " was overwritten";
            kesp_delete_client(t.client);
            // The block list must be emptied with the client, or later steps would check and free
            // memory that now belongs to others.
            t = {kesp_create_client(context), {}};
            ASSERT_NE(t.client, nullptr);
        } else {
            expect_balanced(context, tenants, step);
        }
    }
    // Without a refusal the run would have tested only the easy case of a context with room to
    // spare.
    EXPECT_GT(refused, 0u) << "the workload never reached the context's limits";
    expect_balanced(context, tenants, steps);

    for (Tenant &t : tenants) {
        // Taken before the releases: these clients keep their emptied regions, so the working size
        // must not move until deletion.
        const uint64_t working = kesp_get_client_working_size(t.client);
        for (const Block &b : t.blocks) {
            ASSERT_TRUE(intact(b)) << "block " << b.tag << " was overwritten";
            kesp_free(t.client, b.words);
        }
        EXPECT_EQ(kesp_get_client_usage(t.client), 0u);
        EXPECT_EQ(kesp_get_client_working_size(t.client), working);
        kesp_delete_client(t.client);
    }
    EXPECT_EQ(kesp_get_free_size(context), total);
    EXPECT_EQ(kesp_populate_free_size(context), total);
    EXPECT_EQ(buddy_check(context->static_buddy), BUDDY_CHECK_OK);
}

} // namespace
