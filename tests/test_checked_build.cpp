// The checked build (KESP_CHECKED) catching what no call refuses: a second
// kesp_delete_client on a stale handle, whose block another client had
// taken over in between. The stale call deletes that client; the checks
// around its owner's next call find it gone.

#include <gtest/gtest.h>

#include "arena.h"
#include "kesp.h"
#include "reports.h"

namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;

struct StaleHandle {
    Arena arena{MiB};
    kesp_context *context = kesp_create_context(arena.data(), MiB, 16, 4096, 0);
    kesp_client *stale = nullptr;
    kesp_client *reborn = nullptr;

    StaleHandle()
    {
        stale = kesp_create_client(context);
        kesp_delete_client(stale);
        reborn = kesp_create_client(context); // takes the same block back
    }
};

TEST(CheckedBuild, CatchesAStaleDoubleDeleteAtTheOwnersNextCall)
{
    StaleHandle w;
    ASSERT_EQ(w.reborn, w.stale);
    ReportLog log(1); // go on after the report
    kesp_delete_client(w.stale);
    EXPECT_TRUE(log.entries.empty()) << "the stale call itself met a consistent context";
    void *block = kesp_alloc(w.reborn, 100);
    (void)block;
    ASSERT_FALSE(log.entries.empty());
    EXPECT_EQ(log.entries[0].reason, KESP_REASON_CORRUPTION);
    EXPECT_EQ(log.entries[0].function, "kesp_alloc");
    EXPECT_EQ(log.entries[0].object, w.reborn);
    EXPECT_EQ(log.entries[0].check, KESP_CHECK_OWNERSHIP);
}

TEST(CheckedBuild, WithoutAHookABrokenInvariantEndsTheProcess)
{
    StaleHandle w;
    kesp_delete_client(w.stale);
    EXPECT_DEATH(
        {
            kesp_set_diagnostic_hook(nullptr, nullptr);
            void *block = kesp_alloc(w.reborn, 100);
    (void)block;
        },
        "");
}

} // namespace
