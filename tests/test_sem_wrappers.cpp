// The semaphore wrappers against the recording fake platform: exactly which
// arguments reach the platform, and how its answers come back.

#include <gtest/gtest.h>

#include <climits>

#include "kesp.h"
#include "fake_platform.h"

namespace {

// Each test follows one path: reset the shared fake platform, set the answers it should give, call
// a wrapper, then compare both the return value and the whole list of recorded calls. Comparing
// the whole list means an extra, missing or reordered platform call fails too.
class SemWrappers : public ::testing::Test {
protected:
    void SetUp() override { platform.reset(); }
};

// The 64-bit -1: the platform's failure value on creation, and the time-out expected for a nonzero
// wait flag.
constexpr uint64_t all_ones = ~uint64_t{0};

TEST_F(SemWrappers, CreationPassesTheCountAndHidesThePlatformFailureValue)
{
    struct Case {
        uint64_t platform_result;
        uint64_t expected;
    };
    const Case cases[] = {
        {all_ones, 0},                                  // the platform's failure value
        {0, 0},                                         // reads as failure to every caller anyway
        {1, 1},
        {0x5e3a0001, 0x5e3a0001},
        {0xFFFFFFFF, 0xFFFFFFFF},                       // only the full 64-bit -1 is failure
        {0xFFFFFFFFFFFFFFFE, 0xFFFFFFFFFFFFFFFE},
        {0x8000000000000000, 0x8000000000000000},
    };
    for (const Case &c : cases) {
        // SetUp resets once per test, not per case; without this, calls from earlier cases would
        // still be in the list compared below.
        platform.reset();
        platform.create_result = c.platform_result;
        EXPECT_EQ(kesp_semget(1), c.expected) << std::hex << c.platform_result;
        EXPECT_EQ(platform.calls, std::vector<sl_call>{create_call(1)});
    }

    // Zero, negative and extreme counts must arrive unchanged, so a wrapper that clamped or
    // rejected a count would fail here.
    for (const int32_t count : {0, 1, 2, -1, 0x7FFFFFE, 0x7FFFFFF, INT32_MIN, INT32_MAX}) {
        platform.reset();
        kesp_semget(count);
        EXPECT_EQ(platform.calls, std::vector<sl_call>{create_call(count)}) << count;
    }
}

TEST_F(SemWrappers, DeletionPassesTheHandleAndBit31)
{
    // 0x100000000 has 32 zero low bits, so a handle cut to 32 bits would arrive as 0 and fail the
    // comparison.
    for (const uint64_t handle : {uint64_t{0x5e3a0001}, uint64_t{0}, all_ones, uint64_t{0x100000000}}) {
        platform.reset();
        kesp_semdel(handle);
        EXPECT_EQ(platform.calls, std::vector<sl_call>{remove_call(handle)});
    }
}

TEST_F(SemWrappers, WaitTakesOneUnitWithATimeOutFromTheFlag)
{
    struct Case {
        int32_t flag;
        uint64_t timeout;
    };
    // The flag acts as a truth value: 0 gives time-out 0, while 2, -1 and INT32_MIN give the same
    // time-out as 1. A test for `== 1` or `> 0` would fail.
    const Case cases[] = {
        {0, 0}, {1, all_ones}, {2, all_ones}, {-1, all_ones}, {INT32_MIN, all_ones}, {INT32_MAX, all_ones},
    };
    for (const Case &c : cases)
        for (const uint64_t handle : {uint64_t{0x5e3a0001}, uint64_t{0}, all_ones}) {
            platform.reset();
            EXPECT_EQ(kesp_semwait(handle, c.flag), 0);
            EXPECT_EQ(platform.calls, std::vector<sl_call>{wait_call(handle, c.timeout)}) << c.flag;
        }
}

TEST_F(SemWrappers, SignalGivesOneUnitBack)
{
    // Handles 0 and all ones still have to reach the platform; the wrapper does not filter them.
    for (const uint64_t handle : {uint64_t{0x5e3a0001}, uint64_t{0}, all_ones}) {
        platform.reset();
        EXPECT_EQ(kesp_semsig(handle), 0);
        EXPECT_EQ(platform.calls, std::vector<sl_call>{signal_call(handle)});
    }
}

// All 64 bits of a status count: one with only high bits set is a failure.
TEST_F(SemWrappers, EveryNonZeroStatusIsFailure)
{
    struct Case {
        uint64_t status;
        int32_t expected;
    };
    // Cut to 32 bits, 0x100000000 would become 0 and look like success. Status 1 expects -1, so
    // the platform's code is not passed through.
    const Case cases[] = {
        {0, 0},
        {1, -1},
        {0x100000000, -1},
        {0xFFFFFFFF00000000, -1},
        {0x80000000, -1},
        {0xFFFFFFFF, -1},
        {all_ones, -1},
    };
    for (const Case &c : cases) {
        platform.reset();
        // Two wait answers for the two waits below, one for the signal.
        platform.wait_results = {c.status, c.status};
        platform.signal_results = {c.status};
        EXPECT_EQ(kesp_semwait(7, 1), c.expected) << std::hex << c.status;
        EXPECT_EQ(kesp_semwait(7, 0), c.expected) << std::hex << c.status;
        EXPECT_EQ(kesp_semsig(7), c.expected) << std::hex << c.status;
        EXPECT_EQ(platform.calls, (std::vector<sl_call>{wait_call(7), wait_call(7, 0), signal_call(7)}));
    }
}

} // namespace
