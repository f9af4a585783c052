// The two client locking modes against the recording fake platform: which
// semaphores each call waits on and signals, in which order, and what each
// call does when any one of its waits fails.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "kesp.h"
#include "layout.h"
#include "locked_context.h"
#include "reports.h"
#include "test_kesp_support.h"

namespace {

// A call sequence written as words: wC / sC wait on and signal the context's
// semaphore, wA / sA the first client's, wB / sB the second's, nX creates
// one, dX deletes one; D is the third client's (the one with options).
std::vector<sl_call> calls(const std::string &script)
{
    std::vector<sl_call> out;
    std::istringstream words(script);
    std::string w;
    while (words >> w) {
        const uint64_t h = w[1] == 'C' ? ctx_sem : w[1] == 'A' ? first_sem : w[1] == 'D' ? third_sem : second_sem;
        switch (w[0]) {
        case 'w': out.push_back(wait_call(h)); break;
        case 's': out.push_back(signal_call(h)); break;
        case 'n': out.push_back(create_call(1)); break;
        case 'd': out.push_back(remove_call(h)); break;
        default: ADD_FAILURE() << "bad script word " << w;
        }
    }
    return out;
}

int waits_in(const std::vector<sl_call> &seq)
{
    int n = 0;
    for (const sl_call &c : seq)
        n += c.fn == sl_fn::wait;
    return n;
}

int count_blocks(void *ctx, const kesp_walk_entry *)
{
    ++*static_cast<int *>(ctx);
    return 0;
}

int count_heap_blocks(void *ctx, const buddy_walk_entry *)
{
    ++*static_cast<int *>(ctx);
    return 0;
}

struct Operation {
    std::string name;
    std::function<uint64_t()> run; // the result as a number; 0 for none
    std::string client_locks;      // the calls with KESP_FLAG_CLIENT_LOCKS
    std::string owned;             // the calls with KESP_FLAG_OWNED_CLIENTS
};

// The locked context in one of the two client modes, with a third client
// made with options.
class ModeOperations : public ::testing::TestWithParam<uint32_t>, protected LockedContext {
protected:
    void SetUp() override
    {
    SKIP_IN_CHECKED_BUILD();
        ASSERT_NO_FATAL_FAILURE(open(GetParam()));
        // Growth six times the request: its least region is smaller, so a
        // refused growth is asked for once more.
        const kesp_client_options options{sizeof(kesp_client_options),
                                          KESP_CLIENT_EXPANSION_GIVEN | BUDDY_EXPAND_POW2 | BUDDY_EXPAND_LARGE |
                                              BUDDY_EXPAND_FALLBACK,
                                          0, 0, 0, 0};
        configured = kesp_create_client_with(context, &options);
        ASSERT_NE(configured, nullptr);
        ASSERT_NO_FATAL_FAILURE(hand_out_blocks());
    }

    bool client_locks() const { return GetParam() & KESP_FLAG_CLIENT_LOCKS; }

    const std::string &expected(const Operation &op) const { return client_locks() ? op.client_locks : op.owned; }

    std::vector<Operation> operations()
    {
        return {
            {"kesp_alloc", [this] { return addr_of(kesp_alloc(first, 100)); }, "wA sA", ""},
            {"kesp_alloc growing", [this] { return addr_of(kesp_alloc(second, 50000)); }, "wB wC sC sB",
             "wC sC"},
            // With fallback growth a refused growth is asked for again,
            // smaller: after a failed wait that second ask must not wait.
            {"kesp_alloc growing with options", [this] { return addr_of(kesp_alloc(configured, 50000)); },
             "wD wC sC sD", "wC sC"},
            {"kesp_free", [this] { return kesp_free(first, small), uint64_t{0}; }, "wA sA", ""},
            {"kesp_realloc in place", [this] { return addr_of(kesp_realloc(first, small, 50)); }, "wA sA", ""},
            {"kesp_calloc", [this] { return addr_of(kesp_calloc(first, 10, 10)); }, "wA sA", ""},
            {"kesp_alloc_aligned", [this] { return addr_of(kesp_alloc_aligned(first, 10, 64)); }, "wA sA", ""},
            {"kesp_get_size", [this] { return kesp_get_size(first, large); }, "wA sA", ""},
            {"kesp_test_address", [this] { return addr_of(kesp_test_address(first, large)); }, "wA sA", ""},
            {"kesp_get_client_working_size", [this] { return kesp_get_client_working_size(first); }, "wA sA",
             ""},
            {"kesp_get_client_usage", [this] { return kesp_get_client_usage(first); }, "wA sA", ""},
            {"kesp_walk_client",
             [this] {
                 int n = 0;
                 const int r = kesp_walk_client(first, count_heap_blocks, &n);
                 return r == 0 ? static_cast<uint64_t>(n) : 0;
             },
             "wA sA", ""},
            {"kesp_trim_client", [this] { return kesp_trim_client(first); }, "wA wC sC sA", "wC sC"},
            {"kesp_get_free_size", [this] { return kesp_get_free_size(context); }, "wC sC", "wC sC"},
            {"kesp_populate_free_size", [this] { return kesp_populate_free_size(context); }, "wC sC", "wC sC"},
            {"kesp_walk_context",
             [this] {
                 int n = 0;
                 const int r = kesp_walk_context(context, count_blocks, &n);
                 return r == 0 ? static_cast<uint64_t>(n) : 0;
             },
             "wC sC", "wC sC"},
            {"kesp_get_size_in_context",
             [this] { return kesp_get_size_in_context(context, static_cast<char *>(large) + 9); }, "wC sC",
             "wC sC"},
            // Every lock, each client's in list order and then the context's;
            // given back latest first. Owned clients have none of their own.
            {"kesp_hold_context and kesp_release_context",
             [this] { return hold_and_release(context); },
             "wA wB wD wC sC sD sB sA", "wC sC"},
            {"kesp_create_client", [this] { return addr_of(kesp_create_client(context)); }, "wC nX sC",
             "wC sC"},
            // Last: the operations above use the client it deletes.
            {"kesp_delete_client", [this] { return kesp_delete_client(second), uint64_t{0}; }, "wB wC sC dB",
             "wC sC"},
        };
    }

    kesp_client *configured = nullptr;
};

TEST_P(ModeOperations, CreationTakesTheContextSemaphoreAndOnePerClientWithClientLocks)
{
    platform.reset();
    platform.create_results = {ctx_sem, first_sem};
    Arena other(area_size);
    kesp_context *c = context_with(other.data(), area_size, 16, granule, GetParam());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(kesp_get_accepted_flags(c), KESP_FLAG_LOCKING | GetParam());
    EXPECT_EQ(platform.calls, calls("nC"));
    platform.calls.clear();
    kesp_client *client = kesp_create_client(c);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(platform.calls, calls(client_locks() ? "wC nA sC" : "wC sC"));
    // Every record is the long one, its heap 80 bytes in.
    EXPECT_EQ(addr_of(client->heap) - addr_of(client), 80u);
}

TEST_P(ModeOperations, EachCallTakesItsLocksClientFirst)
{
    for (const Operation &op : operations()) {
        platform.calls.clear();
        op.run();
        EXPECT_EQ(platform.calls, calls(expected(op))) << op.name;
    }
}

// For every call and each of its waits in turn: that wait fails, the call
// returns its failure value, nothing in the area changes, the failed lock is
// not signalled and the locks taken before it are given back.
TEST_P(ModeOperations, AnyFailedWaitChangesNothing)
{
    for (const Operation &op : operations()) {
        const std::vector<sl_call> full = calls(expected(op));
        for (int failing = 0; failing < waits_in(full); ++failing) {
            const std::vector<uint8_t> before = arena.snapshot();
            platform.calls.clear();
            platform.wait_results.assign(static_cast<size_t>(failing), 0);
            platform.wait_results.push_back(1);
            ReportLog log;
            EXPECT_EQ(op.run(), 0u) << op.name << ", wait " << failing;
            // One report, naming the call the program made.
            ASSERT_EQ(log.entries.size(), 1u) << op.name << ", wait " << failing;
            EXPECT_EQ(log.entries[0].reason, KESP_REASON_LOCK_FAILED) << op.name;
            EXPECT_EQ(log.entries[0].function, op.name.substr(0, op.name.find(' '))) << op.name;
            EXPECT_TRUE(arena.snapshot() == before) << op.name << ", wait " << failing << " wrote to the area";
            // The waits up to the failing one, then the signals of the
            // locks held, latest first.
            std::vector<sl_call> want;
            std::vector<uint64_t> held;
            for (const sl_call &c : full) {
                if (c.fn != sl_fn::wait)
                    continue;
                want.push_back(c);
                if (static_cast<int>(held.size()) == failing)
                    break;
                held.push_back(c.handle);
            }
            for (auto h = held.rbegin(); h != held.rend(); ++h)
                want.push_back(signal_call(*h));
            EXPECT_EQ(platform.calls, want) << op.name << ", wait " << failing;
            platform.wait_results.clear();
        }
    }
    EXPECT_EQ(client_list(context), (std::vector<kesp_client *>{first, second, configured}));
    EXPECT_EQ(kesp_get_size(first, small), 128u);
}

TEST_P(ModeOperations, AClientWhoseSemaphoreCannotBeCreatedIsNotCreated)
{
    if (!client_locks())
        GTEST_SKIP() << "owned clients have no semaphore";
    const uint64_t free_before = kesp_get_free_size(context);
    platform.calls.clear();
    platform.create_results.clear();
    platform.create_result = 0;
    EXPECT_EQ(kesp_create_client(context), nullptr);
    const kesp_client_options defaults{sizeof(kesp_client_options), 0, 0, 0, 0, 0};
    EXPECT_EQ(kesp_create_client_with(context, &defaults), nullptr);
    EXPECT_EQ(platform.calls, calls("wC nX sC wC nX sC"));
    EXPECT_EQ(kesp_get_free_size(context), free_before);
    EXPECT_EQ(client_list(context), (std::vector<kesp_client *>{first, second, configured}));
}

// Deleting the context forgets its clients, but not their semaphores: those
// go back to the platform, the clients' first, then the context's.
TEST_P(ModeOperations, DeletingTheContextDeletesEverySemaphore)
{
    kesp_delete_context(context);
    EXPECT_EQ(platform.calls, calls(client_locks() ? "dA dB dD dC" : "dC"));
}

// A client with options gives an emptied region back at the release itself:
// the release takes the context lock inside the client's, before the
// region leaves the heap's table, and only for that release.
TEST_P(ModeOperations, AReleaseThatEmptiesARegionTakesTheContextLockFirst)
{
    const kesp_client_options options{sizeof(kesp_client_options), 0, 0, 0, 0, 0};
    kesp_client *third = kesp_create_client_with(context, &options);
    ASSERT_NE(third, nullptr);
    void *a = kesp_alloc(third, 20000);
    void *b = kesp_alloc(third, 10000); // the same growth region, below the first
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const uint64_t free_before = kesp_get_free_size(context);
    const uint64_t own = client_locks() ? fourth_sem : 0;
    const auto with_client = [&](std::vector<sl_call> inner) {
        if (own == 0)
            return inner;
        inner.insert(inner.begin(), wait_call(own));
        inner.push_back(signal_call(own));
        return inner;
    };
    platform.calls.clear();
    kesp_free(third, a);
    EXPECT_EQ(platform.calls, with_client({})) << "the region still holds a block";
    // When the release asks for the context lock, the region is still in
    // the heap's table: no one reading the table under the context lock can
    // see it change.
    const auto *heap = reinterpret_cast<const ebuddy *>(third->heap);
    const uint64_t regions = heap->region_count;
    uint64_t regions_at_wait = 0;
    platform.on_wait = [&](uint64_t h) {
        if (h == ctx_sem)
            regions_at_wait = heap->region_count;
    };
    platform.calls.clear();
    kesp_free(third, b);
    platform.on_wait = nullptr;
    EXPECT_EQ(platform.calls, with_client({wait_call(ctx_sem), signal_call(ctx_sem)}));
    EXPECT_EQ(regions_at_wait, regions);
    EXPECT_EQ(heap->region_count, regions - 1);
    EXPECT_GT(kesp_get_free_size(context), free_before);
    EXPECT_EQ(kesp_get_client_usage(third), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeOperations, ::testing::Values(KESP_FLAG_CLIENT_LOCKS, KESP_FLAG_OWNED_CLIENTS),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                             return info.param == KESP_FLAG_CLIENT_LOCKS ? std::string("ClientLocks")
                                                                         : std::string("OwnedClients");
                         });

} // namespace
