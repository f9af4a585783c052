// This process links libkesp alone: the platform's semaphore service is
// absent, the library's weak references to it stay null, and the library
// still loads and works, unlocked.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "arena.h"
#include "kesp.h"

namespace {

// RTLD_DEFAULT searches the global scope of the running process, so a null for all four names
// proves the setup that the tests below rely on.
TEST(NoPlatform, TheServiceIsAbsent)
{
    for (const char *name : {"_SL_CreateSemaphore", "_SL_DeleteObject", "_SL_WaitSemaphore", "_SL_SignalSemaphore"})
        EXPECT_EQ(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

TEST(NoPlatform, WrappersReportFailure)
{
    EXPECT_EQ(kesp_semget(1), 0u);
    EXPECT_EQ(kesp_semget(0), 0u);
    EXPECT_EQ(kesp_semwait(0x5e3a0001, 1), -1);
    EXPECT_EQ(kesp_semwait(0x5e3a0001, 0), -1);
    EXPECT_EQ(kesp_semsig(0x5e3a0001), -1);
    // There is no result to compare: the check is that the call returns at all when the service's
    // delete function is null.
    kesp_semdel(0x5e3a0001);
}

TEST(NoPlatform, NoLockingContextButUnlockedOnesWork)
{
    constexpr uint64_t size = uint64_t{1} << 20;
    Arena arena(size);
    // With no semaphore to be had, creation must fail outright instead of handing back a context
    // that silently does not lock.
    EXPECT_EQ(kesp_create_context(arena.data(), size, 16, 4096, KESP_FLAG_LOCKING), nullptr);
    EXPECT_EQ(kesp_create_context(arena.data(), size, 16, 4096, KESP_FLAG_LOCKING | KESP_FLAG_CONSERVATIVE),
              nullptr);

    kesp_context *context = kesp_create_context(arena.data(), size, 16, 4096, 0);
    ASSERT_NE(context, nullptr);
    kesp_client *client = kesp_create_client(context);
    ASSERT_NE(client, nullptr);
    void *block = kesp_alloc(client, 10000);
    ASSERT_NE(block, nullptr);
    // 10000 rounds up to the next power of two, 16384.
    EXPECT_EQ(kesp_get_size(client, block), 16384u);
    kesp_free(client, block);
    kesp_delete_client(client);
    // Free equals total only once the client is deleted too, since its own record and regions come
    // out of the context.
    EXPECT_EQ(kesp_get_free_size(context), kesp_get_total_size(context));
    kesp_delete_context(context);
}

} // namespace
