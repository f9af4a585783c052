// kesp_check_context and kesp_check_client in the three locking modes,
// against the recording fake platform: the locks each takes, client first;
// a failed wait at any point returns KESP_CHECK_LOCK, changes nothing and
// gives back what was taken; records are checked before any wait; and in
// the two client modes the context check leaves the inside of a heap to
// the client's own check.

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>

#include "kesp.h"
#include "locked_context.h"
#include "test_kesp_support.h"

namespace {

std::string mode_name(uint32_t flags)
{
    return flags == KESP_FLAG_LOCKING ? "SingleLock" : flags == KESP_FLAG_CLIENT_LOCKS ? "ClientLocks" : "OwnedClients";
}

// The locked context in each mode; `grown` is its first client.
class CheckLocked : public ::testing::TestWithParam<uint32_t>, protected LockedContext {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(open(GetParam()));
        ASSERT_NO_FATAL_FAILURE(hand_out_blocks(20000));
    }

    bool client_modes() const { return GetParam() != KESP_FLAG_LOCKING; }

    // What kesp_check_client(grown) waits on, in order.
    std::vector<uint64_t> client_check_waits() const
    {
        if (GetParam() == KESP_FLAG_CLIENT_LOCKS)
            return {first_sem, ctx_sem};
        return {ctx_sem};
    }

    ebuddy_region &growth_region()
    {
        ebuddy &e = *reinterpret_cast<ebuddy *>(grown->heap);
        for (uint64_t i = 0; i < e.region_count; ++i)
            if (e.regions()[i].start != e.own_start)
                return e.regions()[i];
        ADD_FAILURE() << "no growth region";
        return e.regions()[0];
    }

    const sbuddy &growth_region_buddy() { return sbuddy_of(growth_region().static_buddy); }

    kesp_client *&grown = first;
    kesp_client *&other = second;
    uintptr_t kept_end = 0;
};

INSTANTIATE_TEST_SUITE_P(Modes, CheckLocked,
                         ::testing::Values(KESP_FLAG_LOCKING, KESP_FLAG_CLIENT_LOCKS, KESP_FLAG_OWNED_CLIENTS),
                         [](const ::testing::TestParamInfo<uint32_t> &info) { return mode_name(info.param); });

// The waits given, each signalled after, latest first.
std::vector<sl_call> held_through(const std::vector<uint64_t> &waits)
{
    std::vector<sl_call> out;
    for (const uint64_t h : waits)
        out.push_back(wait_call(h));
    for (auto h = waits.rbegin(); h != waits.rend(); ++h)
        out.push_back(signal_call(*h));
    return out;
}

TEST_P(CheckLocked, HoldsTheContextOrTheClientThenTheContext)
{
    EXPECT_EQ(kesp_check_context(context), KESP_CHECK_OK);
    EXPECT_EQ(platform.calls, held_through({ctx_sem}));
    platform.calls.clear();
    EXPECT_EQ(kesp_check_client(grown), KESP_CHECK_OK);
    EXPECT_EQ(platform.calls, held_through(client_check_waits()));
}

// Each wait of each check fails in turn: KESP_CHECK_LOCK, the area as it
// was, the failed lock not signalled and the one taken before given back.
TEST_P(CheckLocked, AFailedWaitReportsLockAndChangesNothing)
{
    const struct {
        const char *name;
        std::function<int()> check;
        std::vector<uint64_t> waits;
    } checks[] = {
        {"kesp_check_context", [this] { return kesp_check_context(context); }, {ctx_sem}},
        {"kesp_check_client", [this] { return kesp_check_client(grown); }, client_check_waits()},
    };
    for (const auto &c : checks)
        for (size_t failing = 0; failing < c.waits.size(); ++failing) {
            const std::vector<uint8_t> before = arena.snapshot();
            platform.calls.clear();
            platform.wait_results.assign(failing, 0);
            platform.wait_results.push_back(1);
            EXPECT_EQ(c.check(), KESP_CHECK_LOCK) << c.name << ", wait " << failing;
            std::vector<sl_call> want;
            for (size_t i = 0; i <= failing; ++i)
                want.push_back(wait_call(c.waits[i]));
            for (size_t i = failing; i-- > 0;)
                want.push_back(signal_call(c.waits[i]));
            EXPECT_EQ(platform.calls, want) << c.name << ", wait " << failing;
            EXPECT_TRUE(arena.snapshot() == before) << c.name << ", wait " << failing;
            platform.wait_results.clear();
        }
    EXPECT_EQ(kesp_check_context(context), KESP_CHECK_OK);
    EXPECT_EQ(kesp_check_client(grown), KESP_CHECK_OK);
}

// A record whose lock handle is wrong is reported before anything waits on
// that handle.
TEST_P(CheckLocked, RecordsAreCheckedBeforeAnyWait)
{
    context->sem = 0;
    EXPECT_EQ(kesp_check_context(context), KESP_CHECK_RECORD);
    EXPECT_EQ(kesp_check_client(grown), KESP_CHECK_RECORD);
    EXPECT_TRUE(platform.calls.empty());
    context->sem = ctx_sem;

    // Client locks give each client a semaphore, owned clients none; with a
    // single lock the client has the short record, without the field.
    if (!client_modes())
        return;
    auto &own = reinterpret_cast<kesp_client_ext *>(grown)->sem;
    const uint64_t kept = own;
    own = kept == 0 ? 0x5e3a0009 : 0;
    platform.calls.clear();
    EXPECT_EQ(kesp_check_client(grown), KESP_CHECK_CLIENT_RECORD);
    EXPECT_TRUE(platform.calls.empty());
    EXPECT_EQ(kesp_check_context(context), KESP_CHECK_CLIENT_RECORD);
    EXPECT_EQ(platform.calls, held_through({ctx_sem}));
    own = kept;
}

// Damage inside a heap and in what the context lock guards. In the client
// modes a heap's blocks and its call mark are its holder's: the context check
// does not read them, the client's check does; the region table is the
// context lock's and both checks read it.
TEST_P(CheckLocked, TheContextCheckReadsOfAHeapWhatTheModeLetsIt)
{
    const struct {
        const char *name;
        std::function<void()> damage, repair;
        int context_in_single, context_in_client_modes, client;
    } cases[] = {
        {"a heap map byte lost",
         [this] { growth_region_buddy().map[1] ^= BUDDY_MAP_USED; },
         [this] { growth_region_buddy().map[1] ^= BUDDY_MAP_USED; }, KESP_CHECK_CLIENT_HEAP, KESP_CHECK_OK,
         KESP_CHECK_CLIENT_HEAP},
        {"a call left marked in progress",
         [this] { reinterpret_cast<kesp_client_ext *>(grown)->held = client_holds_context; },
         [this] { reinterpret_cast<kesp_client_ext *>(grown)->held = context_not_held; }, KESP_CHECK_CLIENT_RECORD,
         KESP_CHECK_OK, KESP_CHECK_CLIENT_RECORD},
        {"a region past its block",
         [this] {
             ebuddy_region &r = growth_region();
             kept_end = r.end;
             r.end = r.start + std::bit_ceil(r.end - r.start) + 16;
         },
         [this] { growth_region().end = kept_end; },
         KESP_CHECK_OWNERSHIP, KESP_CHECK_OWNERSHIP, KESP_CHECK_OWNERSHIP},
    };
    for (const auto &c : cases) {
        // A client of kesp_create_client with a single lock has the short
        // record, without a mark.
        if (std::string(c.name) == "a call left marked in progress" && !client_modes())
            continue;
        c.damage();
        const std::vector<uint8_t> before = arena.snapshot();
        EXPECT_EQ(kesp_check_context(context), client_modes() ? c.context_in_client_modes : c.context_in_single)
            << c.name;
        EXPECT_EQ(kesp_check_client(grown), c.client) << c.name;
        EXPECT_TRUE(arena.snapshot() == before) << c.name;
        c.repair();
        EXPECT_EQ(kesp_check_context(context), KESP_CHECK_OK) << c.name << ", repaired";
    }
}

} // namespace
