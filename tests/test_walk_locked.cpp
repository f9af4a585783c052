// kesp_walk_context on a locking context, over the fake platform: one wait
// before the walk and one signal after, and a failed wait visits nothing.
#include <gtest/gtest.h>

#include "test_kesp_support.h"
#include "fake_platform.h"

namespace {

TEST(ContextWalkLocked, WalksUnderOneHoldingAndRefusesWithoutTheLock)
{
    SKIP_IN_CHECKED_BUILD();
    platform.reset();
    Arena arena(1 << 20);
    kesp_context *context = kesp_create_context(arena.data(), arena.size(), 64, 4096, KESP_FLAG_LOCKING);
    ASSERT_NE(context, nullptr);
    kesp_client *c = kesp_create_client(context);
    ASSERT_NE(c, nullptr);
    const auto count = [](void *ctx, const kesp_walk_entry *) {
        ++*static_cast<int *>(ctx);
        return 0;
    };
    platform.calls.clear();
    int visited = 0;
    EXPECT_EQ(kesp_walk_context(context, count, &visited), 0);
    EXPECT_GT(visited, 2);
    const uint64_t sem = platform.create_result;
    EXPECT_EQ(platform.calls, (std::vector<sl_call>{wait_call(sem), signal_call(sem)}));

    platform.calls.clear();
    platform.wait_results = {1};
    visited = 0;
    EXPECT_EQ(kesp_walk_context(context, count, &visited), -1);
    EXPECT_EQ(visited, 0);
    EXPECT_EQ(platform.calls, (std::vector<sl_call>{wait_call(sem)}));
    kesp_delete_client(c);
    kesp_delete_context(context);
}

} // namespace
