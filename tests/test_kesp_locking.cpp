// Locking contexts against the recording fake platform: the semaphore a
// context creates and deletes, the wait and signal around every locked
// operation, and what each one does when its wait fails.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "kesp.h"
#include "locked_context.h"
#include "reports.h"
#include "test_kesp_support.h"

namespace {

constexpr uint64_t sem = 0x5e3a0001; // the fake's handle when not told one

TEST(LockingContextCreation, CreatesOneSemaphoreAndTakesNoLock)
{
    SKIP_IN_CHECKED_BUILD();
    Arena arena(area_size);
    platform.reset();
    kesp_context *context = kesp_create_context(arena.data(), area_size, 16, granule, 0xFFFFFFE3u);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(platform.calls, std::vector<sl_call>{create_call(1)});
    EXPECT_EQ(kesp_get_accepted_flags(context), KESP_FLAG_LOCKING | KESP_FLAG_CONSERVATIVE);
    EXPECT_EQ(context->sem, sem);
    EXPECT_EQ(context->flags, 3u);
    EXPECT_EQ(kesp_get_total_size(context), 1044480u);
    EXPECT_EQ(platform.calls.size(), 1u) << "fixed fields are read without the lock";
}

// Bits 2 and up are dropped before anything looks at them: no client mode
// and no semaphore come from them, only from bit 0.
TEST(LockingContextCreation, TheSeedFunctionMakesASemaphoreForBitZeroAlone)
{
    SKIP_IN_CHECKED_BUILD();
    struct Case {
        uint32_t asked, accepted;
        bool semaphore;
    };
    const Case cases[] = {{0x4, 0, false},        {0x8, 0, false},        {0x1C, 0, false},
                          {0x5, 1, true},         {0xFFFFFFFFu, 3, true}, {0xFFFFFFFEu, 2, false},
                          {0xFFFFFFFDu, 1, true}, {0x80000000u, 0, false}};
    for (const Case &c : cases) {
        Arena arena(area_size);
        platform.reset();
        kesp_context *context = kesp_create_context(arena.data(), area_size, 16, granule, c.asked);
        ASSERT_NE(context, nullptr) << std::hex << c.asked;
        EXPECT_EQ(kesp_get_accepted_flags(context), c.accepted) << std::hex << c.asked;
        EXPECT_EQ(platform.calls.size(), c.semaphore ? 1u : 0u) << std::hex << c.asked;
        EXPECT_EQ(context->sem, c.semaphore ? sem : 0u) << std::hex << c.asked;
        EXPECT_EQ(context->client_hdr_size, KESP_CLIENT_RECORD_BYTES) << std::hex << c.asked;
        kesp_delete_context(context);
    }
}

// The options function reports every bit it accepted; a client mode brings
// the context lock with it.
TEST(LockingContextCreation, TheOptionsFunctionKeepsTheClientModes)
{
    SKIP_IN_CHECKED_BUILD();
    struct Case {
        uint32_t asked, accepted;
    };
    const Case cases[] = {{KESP_FLAG_LOCKING, 1},
                          {KESP_FLAG_CLIENT_LOCKS, 5},
                          {KESP_FLAG_OWNED_CLIENTS, 9},
                          {KESP_FLAG_CLIENT_LOCKS | KESP_FLAG_OWNED_CLIENTS, 5},
                          {31, 23}};
    for (const Case &c : cases) {
        Arena arena(area_size);
        platform.reset();
        const kesp_context_options o{sizeof o, 16, granule, c.asked, 0};
        kesp_context *context = kesp_create_context_with(arena.data(), area_size, &o);
        ASSERT_NE(context, nullptr) << c.asked;
        EXPECT_EQ(kesp_get_accepted_flags(context), c.accepted) << c.asked;
        EXPECT_EQ(platform.calls, std::vector<sl_call>{create_call(1)}) << c.asked;
        kesp_delete_context(context);
    }
}

TEST(LockingContextCreation, FailsWhenThePlatformHasNoSemaphore)
{
    for (const uint64_t result : {~uint64_t{0}, uint64_t{0}}) {
        Arena arena(area_size);
        platform.reset();
        platform.create_result = result;
        EXPECT_EQ(kesp_create_context(arena.data(), area_size, 16, granule, KESP_FLAG_LOCKING), nullptr);
        EXPECT_EQ(platform.calls, std::vector<sl_call>{create_call(1)});
        // Without the flag the same platform is never asked.
        platform.calls.clear();
        EXPECT_NE(kesp_create_context(arena.data(), area_size, 16, granule, KESP_FLAG_CONSERVATIVE), nullptr);
        EXPECT_TRUE(platform.calls.empty());
    }
}

TEST(LockingContextDeletion, DeletesTheSemaphoreOnceAndZeroesOnlyTheRecord)
{
    SKIP_IN_CHECKED_BUILD();
    for (const uint32_t flags : {KESP_FLAG_LOCKING, 0u}) {
        Arena arena(area_size);
        platform.reset();
        kesp_context *context = kesp_create_context(arena.data(), area_size, 16, granule, flags);
        ASSERT_NE(context, nullptr);
        kesp_client *client = kesp_create_client(context);
        ASSERT_NE(client, nullptr);
        ASSERT_NE(kesp_alloc(client, 50000), nullptr);
        const std::vector<uint8_t> before = arena.snapshot();
        platform.calls.clear();

        kesp_delete_context(context);
        if (flags & KESP_FLAG_LOCKING)
            EXPECT_EQ(platform.calls, std::vector<sl_call>{remove_call(sem)});
        else
            EXPECT_TRUE(platform.calls.empty());
        const uint8_t zero[sizeof(kesp_context)] = {};
        EXPECT_EQ(std::memcmp(context, zero, sizeof zero), 0);
        // Clients are not visited: their records and heaps stay as they were.
        EXPECT_TRUE(same_outside(before, arena.snapshot(), addr_of(context) - arena.addr(), sizeof(kesp_context)));
    }
}

// The locked context with a single lock, from the seed function.
class LockedOperations : public ::testing::Test, protected LockedContext {
protected:
    void SetUp() override
    {
    SKIP_IN_CHECKED_BUILD();
        ASSERT_NO_FATAL_FAILURE(open(KESP_FLAG_LOCKING, true));
        ASSERT_NO_FATAL_FAILURE(hand_out_blocks());
    }

    struct Operation {
        std::string name;
        std::function<uint64_t()> run; // the result as a number; 0 for none
    };

    // Every operation that takes the lock.
    std::vector<Operation> locked_operations()
    {
        return {
            {"kesp_get_free_size", [this] { return kesp_get_free_size(context); }},
            {"kesp_populate_free_size", [this] { return kesp_populate_free_size(context); }},
            {"kesp_get_free_counts", [this] { return kesp_get_free_counts(context, counts, 64); }},
            {"kesp_create_client", [this] { return addr_of(kesp_create_client(context)); }},
            {"kesp_alloc", [this] { return addr_of(kesp_alloc(first, 100)); }},
            {"kesp_alloc growing", [this] { return addr_of(kesp_alloc(second, 50000)); }},
            {"kesp_free", [this] { return kesp_free(first, small), uint64_t{0}; }},
            {"kesp_get_size", [this] { return kesp_get_size(first, large); }},
            {"kesp_test_address", [this] { return addr_of(kesp_test_address(first, static_cast<char *>(large) + 9)); }},
            {"kesp_get_client_working_size", [this] { return kesp_get_client_working_size(first); }},
            {"kesp_get_client_usage", [this] { return kesp_get_client_usage(first); }},
            {"kesp_get_size_in_context",
             [this] { return kesp_get_size_in_context(context, static_cast<char *>(large) + 9); }},
            {"kesp_hold_context and kesp_release_context",
             [this] { return hold_and_release(context); }},
            // Last: the operations above may use the client it deletes.
            {"kesp_delete_client", [this] { return kesp_delete_client(second), uint64_t{0}; }},
        };
    }

    uint64_t counts[64] = {};
};

TEST_F(LockedOperations, EachWaitsWithoutTimeOutThenSignalsOnce)
{
    for (const Operation &op : locked_operations()) {
        platform.calls.clear();
        op.run();
        EXPECT_EQ(platform.calls, (std::vector<sl_call>{wait_call(ctx_sem), signal_call(ctx_sem)})) << op.name;
    }
}

TEST_F(LockedOperations, OthersMakeNoPlatformCall)
{
    EXPECT_EQ(kesp_get_supported_flags(), 3u);
    EXPECT_EQ(kesp_get_supported_option_flags(), 31u);
    EXPECT_EQ(kesp_locking_available(), 1);
    EXPECT_EQ(kesp_get_accepted_flags(context), KESP_FLAG_LOCKING);
    EXPECT_EQ(kesp_get_total_size(context), 1044480u);
    EXPECT_EQ(kesp_get_client_limit(first), 0u);
    EXPECT_EQ(kesp_populate_cached_blocks(first), 0u);
    kesp_purge_client_cache(first);
    EXPECT_TRUE(platform.calls.empty());
}

TEST_F(LockedOperations, AFailedSignalIsIgnored)
{
    platform.signal_results = {1, 0x100000000, ~uint64_t{0}};
    EXPECT_EQ(kesp_get_size(first, large), 16384u);
    void *block = kesp_alloc(second, 100);
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(kesp_test_address(second, block), block);
    EXPECT_EQ(platform.count(sl_fn::signal), 3u);
    // Nothing was retried or left held: the next operation waits once more.
    platform.calls.clear();
    EXPECT_EQ(kesp_get_client_usage(second), 128u);
    EXPECT_EQ(platform.calls, (std::vector<sl_call>{wait_call(ctx_sem), signal_call(ctx_sem)}));
}

// With the wait failing, every locked operation returns its failure value (0
// or null, or nothing), writes nothing anywhere in the area, and does not
// signal. The statuses include one that only a 64-bit test sees.
TEST_F(LockedOperations, AFailedWaitChangesNothingAndDoesNotSignal)
{
    for (const uint64_t status : {uint64_t{1}, uint64_t{0x100000000}}) {
        for (const Operation &op : locked_operations()) {
            const std::vector<uint8_t> before = arena.snapshot();
            platform.calls.clear();
            platform.wait_results = {status};
            ReportLog log;
            EXPECT_EQ(op.run(), 0u) << op.name;
            EXPECT_EQ(platform.calls, std::vector<sl_call>{wait_call(ctx_sem)}) << op.name;
            ASSERT_EQ(log.entries.size(), 1u) << op.name;
            EXPECT_EQ(log.entries[0].reason, KESP_REASON_LOCK_FAILED) << op.name;
            EXPECT_EQ(log.entries[0].function, op.name.substr(0, op.name.find(' '))) << op.name;
            EXPECT_TRUE(arena.snapshot() == before) << op.name << " wrote to the area";
        }
    }
    // The refused deletion left the client listed and usable, and the refused
    // release left the block allocated.
    EXPECT_EQ(client_list(context), (std::vector<kesp_client *>{first, second}));
    EXPECT_EQ(kesp_get_size(first, small), 128u);
    EXPECT_NE(kesp_alloc(second, 100), nullptr);
    kesp_delete_client(second);
    EXPECT_EQ(client_list(context), std::vector<kesp_client *>{first});
}

} // namespace
