// The host platform layer: counting semaphores with a maximum, non-blocking
// and blocking waits, and their use through the wrappers by a locking context.

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "creation.h"
#include "arena.h"
#include "creation.h"
#include "kesp.h"
#include "manager.h"

namespace {

constexpr uint64_t failed = ~uint64_t{0};
constexpr uint64_t no_wait = 0;
constexpr uint64_t no_limit = ~uint64_t{0};

TEST(HostSemaphore, CountsUnitsBetweenZeroAndTheMaximum)
{
    const uint64_t sem = _SL_CreateSemaphore(0, 2, 3, 0);
    ASSERT_NE(sem, failed);
    ASSERT_NE(sem, 0u);
    EXPECT_EQ(_SL_WaitSemaphore(sem, 1, no_wait), 0u);
    EXPECT_EQ(_SL_WaitSemaphore(sem, 1, no_limit), 0u);
    EXPECT_NE(_SL_WaitSemaphore(sem, 1, no_wait), 0u) << "no unit left";
    EXPECT_NE(_SL_WaitSemaphore(sem, 1, 1), 0u) << "none within 1 ms either";
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(_SL_SignalSemaphore(sem, 1), 0u) << i;
    EXPECT_NE(_SL_SignalSemaphore(sem, 1), 0u) << "past the maximum";
    EXPECT_NE(_SL_WaitSemaphore(sem, 4, no_wait), 0u) << "more than the maximum";
    EXPECT_EQ(_SL_WaitSemaphore(sem, 3, no_wait), 0u);
    EXPECT_NE(_SL_WaitSemaphore(sem, 1, no_wait), 0u);
    EXPECT_EQ(_SL_SignalSemaphore(sem, 2), 0u);
    EXPECT_NE(_SL_WaitSemaphore(sem, 3, no_wait), 0u) << "a wait takes all its units or none";
    EXPECT_EQ(_SL_WaitSemaphore(sem, 2, no_wait), 0u);
    EXPECT_EQ(_SL_DeleteObject(sem, 0x80000000u), 0u);
}

TEST(HostSemaphore, RefusesBadArguments)
{
    struct Creation {
        int32_t initial;
        int32_t maximum;
    };
    for (const Creation c : {Creation{-1, 1}, Creation{0, 0}, Creation{2, 1}, Creation{0, -1}})
        EXPECT_EQ(_SL_CreateSemaphore(0, c.initial, c.maximum, 0), failed) << c.initial << " of " << c.maximum;

    const uint64_t sem = _SL_CreateSemaphore(0, 1, 1, 0);
    ASSERT_NE(sem, failed);
    for (const int32_t count : {0, -1, 2}) {
        EXPECT_NE(_SL_WaitSemaphore(sem, count, no_wait), 0u) << count;
        EXPECT_NE(_SL_SignalSemaphore(sem, count), 0u) << count;
    }
    for (const uint64_t bad : {uint64_t{0}, failed, sem + 8}) {
        EXPECT_NE(_SL_WaitSemaphore(bad, 1, no_wait), 0u);
        EXPECT_NE(_SL_SignalSemaphore(bad, 1), 0u);
        EXPECT_NE(_SL_DeleteObject(bad, 0x80000000u), 0u);
    }
    // The refusals took and gave nothing.
    EXPECT_EQ(_SL_WaitSemaphore(sem, 1, no_wait), 0u);
    EXPECT_NE(_SL_WaitSemaphore(sem, 1, no_wait), 0u);
    EXPECT_EQ(_SL_DeleteObject(sem, 0x80000000u), 0u);
}

// A deleted semaphore's handle is refused by every call, however often it
// comes back, and so is it once its object serves a later semaphore: that
// one works under its own handle alone.
TEST(HostSemaphore, RefusesADeletedHandle)
{
    const uint64_t stale = kesp_semget(1);
    ASSERT_NE(stale, 0u);
    kesp_semdel(stale);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(kesp_semwait(stale, 0), -1) << round;
        EXPECT_EQ(kesp_semsig(stale), -1) << round;
        EXPECT_NE(_SL_DeleteObject(stale, 0x80000000u), 0u) << round;
        kesp_semdel(stale);
    }
    std::vector<uint64_t> later;
    for (int i = 0; i < 4; ++i) {
        later.push_back(kesp_semget(1));
        ASSERT_NE(later.back(), 0u);
        EXPECT_NE(later.back(), stale);
    }
    EXPECT_EQ(later[0] & ((uint64_t{1} << 48) - 1), stale & ((uint64_t{1} << 48) - 1))
        << "the first creation after a deletion reuses its object";
    EXPECT_EQ(kesp_semwait(stale, 0), -1);
    EXPECT_EQ(kesp_semsig(stale), -1);
    kesp_semdel(stale);
    for (const uint64_t sem : later) {
        EXPECT_EQ(kesp_semwait(sem, 0), 0) << "the later semaphore kept its unit";
        EXPECT_EQ(kesp_semsig(sem), 0);
        kesp_semdel(sem);
    }
}

// Without contention, wait and signal stay out of the kernel: a child process
// in which every futex call is fatal takes and gives units many times over.
TEST(HostSemaphore, UncontendedWaitAndSignalMakeNoSystemCall)
{
    const uint64_t sem = _SL_CreateSemaphore(0, 1, 2, 0);
    ASSERT_NE(sem, failed);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        sock_filter rules[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_futex, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program = {static_cast<unsigned short>(sizeof rules / sizeof rules[0]), rules};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
            _exit(2);
        for (int i = 0; i < 1000; ++i) {
            if (_SL_WaitSemaphore(sem, 1, no_limit) != 0 || _SL_WaitSemaphore(sem, 1, no_wait) == 0 ||
                _SL_SignalSemaphore(sem, 1) != 0 || kesp_semwait(sem, 1) != 0 || kesp_semsig(sem) != 0)
                _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status) << " (SIGSYS: a futex call)";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(_SL_DeleteObject(sem, 0), 0u);
}

TEST(HostSemaphore, ServesTheWrappersAndALockingContext)
{
    const uint64_t sem = kesp_semget(1);
    ASSERT_NE(sem, 0u);
    EXPECT_EQ(kesp_semwait(sem, 0), 0);
    EXPECT_EQ(kesp_semwait(sem, 0), -1) << "the lock is held";
    EXPECT_EQ(kesp_semsig(sem), 0);
    EXPECT_EQ(kesp_semwait(sem, 1), 0);
    EXPECT_EQ(kesp_semsig(sem), 0);
    kesp_semdel(sem);

    constexpr uint64_t size = uint64_t{1} << 20;
    Arena arena(size);
    kesp_context *context = kesp_create_context(arena.data(), size, 16, 4096, KESP_FLAG_LOCKING);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(kesp_get_accepted_flags(context), KESP_FLAG_LOCKING);
    kesp_client *client = kesp_create_client(context);
    ASSERT_NE(client, nullptr);
    void *block = kesp_alloc(client, 100);
    EXPECT_EQ(kesp_get_size(client, block), 128u);
    kesp_free(client, block);
    kesp_delete_client(client);
    // Each operation gave the lock back: it is free now.
    const uint64_t context_sem = *reinterpret_cast<const uint64_t *>(context);
    EXPECT_EQ(kesp_semwait(context_sem, 0), 0);
    EXPECT_EQ(kesp_semsig(context_sem), 0);
    kesp_delete_context(context);
}

// A deleted client's handle is stale in every mode, with options or
// without: kesp_check_client says so (KESP_CHECK_OWNERSHIP) without waiting
// on the semaphore that deletion gave back or reading the heap, and the
// context it left is sound.
TEST(HostSemaphore, ADeletedClientIsReportedStaleInEveryMode)
{
    constexpr uint64_t size = uint64_t{1} << 20;
    kesp_client_options options{};
    options.size = sizeof options;
    for (const uint32_t flags : {0u, uint32_t{KESP_FLAG_LOCKING}, uint32_t{KESP_FLAG_CLIENT_LOCKS},
                                 uint32_t{KESP_FLAG_OWNED_CLIENTS}})
        for (const bool with_options : {false, true}) {
            Arena arena(size);
            kesp_context *context = context_with(arena.data(), size, 16, 4096, flags);
            ASSERT_NE(context, nullptr) << flags;
            ASSERT_EQ(kesp_get_accepted_flags(context), flags == 0 ? 0 : flags | KESP_FLAG_LOCKING);
            kesp_client *keep = kesp_create_client(context);
            kesp_client *gone = with_options ? kesp_create_client_with(context, &options) : kesp_create_client(context);
            ASSERT_NE(keep, nullptr);
            ASSERT_NE(gone, nullptr);
            ASSERT_NE(kesp_alloc(gone, 100), nullptr);
            ASSERT_NE(kesp_alloc(gone, 20000), nullptr) << "a growth region";
            ASSERT_EQ(kesp_check_client(gone), KESP_CHECK_OK);
            kesp_delete_client(gone);
            EXPECT_EQ(kesp_check_client(gone), KESP_CHECK_OWNERSHIP) << "flags " << flags << ", options " << with_options;
            EXPECT_EQ(kesp_check_client(keep), KESP_CHECK_OK);
            EXPECT_EQ(kesp_check_context(context), KESP_CHECK_OK);
            // A long record says it was deleted: a second deletion is refused
            // and the context stays sound. (The checked build's own check
            // finds the stale handle first and counts it as a failure.)
#ifndef KESP_TEST_CHECKED
            if (has_ext_record(gone)) {
                kesp_delete_client(gone);
                kesp_diagnostic d{};
                kesp_get_last_diagnostic(&d);
                EXPECT_EQ(d.reason, KESP_REASON_NOT_LIVE);
                EXPECT_STREQ(d.function, "kesp_delete_client");
                EXPECT_EQ(kesp_check_context(context), KESP_CHECK_OK);
            }
#endif
            kesp_delete_client(keep);
            kesp_delete_context(context);
            EXPECT_EQ(kesp_check_context(context), KESP_CHECK_RECORD) << "the record is zero";
        }
}

TEST(HostSemaphoreThreaded, ABlockedWaitReturnsOnlyAfterASignal)
{
    const uint64_t sem = _SL_CreateSemaphore(0, 0, 1, 0);
    ASSERT_NE(sem, failed);
    std::atomic<bool> through{false};
    std::atomic<uint64_t> status{1};
    std::thread waiter([&] {
        status = _SL_WaitSemaphore(sem, 1, no_limit);
        through = true;
    });
    // Whether or not the waiter is asleep yet, it cannot be through: there is no unit.
    EXPECT_FALSE(through.load());
    EXPECT_EQ(_SL_SignalSemaphore(sem, 1), 0u);
    waiter.join();
    EXPECT_TRUE(through.load());
    EXPECT_EQ(status.load(), 0u);
    EXPECT_NE(_SL_WaitSemaphore(sem, 1, no_wait), 0u) << "the waiter took the unit";
    EXPECT_EQ(_SL_DeleteObject(sem, 0), 0u);
}

// Sleepers that want different numbers of units are all served once enough
// units have come, one at a time: no wake-up is lost on the way.
TEST(HostSemaphoreThreaded, WaitersForSeveralUnitsAreServed)
{
    const uint64_t sem = _SL_CreateSemaphore(0, 0, 100, 0);
    ASSERT_NE(sem, failed);
    const int32_t wants[] = {3, 1, 2, 1, 4};
    std::vector<std::thread> waiters;
    for (const int32_t n : wants)
        waiters.emplace_back([sem, n] { EXPECT_EQ(_SL_WaitSemaphore(sem, n, no_limit), 0u); });
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(_SL_SignalSemaphore(sem, 1), 0u);
    for (std::thread &t : waiters)
        t.join();
    EXPECT_NE(_SL_WaitSemaphore(sem, 1, no_wait), 0u) << "every unit was taken";
    EXPECT_EQ(_SL_DeleteObject(sem, 0), 0u);
}

// Whether thread `tid` of this process sleeps in a futex wait on `word`. The
// kernel names the system call in /proc/<tid>/syscall only while the thread is
// off its processor and not runnable, and futex_wait queues the thread on the
// word before it gets there: a line naming futex and `word` proves a sleeper
// that only a wake-up of that word brings back, past any spin in user space.
bool asleep_on(pid_t tid, uint64_t word)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string nr, arg;
    if (!(in >> nr >> arg) || nr != std::to_string(SYS_futex))
        return false;
    return std::stoull(arg, nullptr, 16) == word;
}

// Polls `ready` every millisecond for at most ten seconds: long enough for a
// loaded machine, so that giving up means the state never comes.
template <typename Ready>
bool within_bound(Ready ready)
{
    for (int i = 0; i < 10000; ++i) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ready();
}

struct Sleeper {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> through{false};
    std::atomic<uint64_t> status{~uint64_t{0}};
    std::thread thread;

    void start(uint64_t sem, int32_t units)
    {
        thread = std::thread([this, sem, units] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            status = _SL_WaitSemaphore(sem, units, no_limit);
            through = true;
        });
    }
    // The futex word is the object's count, at the handle's address part.
    bool asleep(uint64_t sem) const { return tid != 0 && asleep_on(tid, sem & ((uint64_t{1} << 48) - 1)); }
};

// A sleeper that wants three units goes to sleep first, one that wants one
// after it, so it is the first the kernel wakes. Each unit is signalled on its
// own: the first can serve only the later sleeper, which must get it although
// the sleeper woken first cannot use it; the greedy one gets through with the
// fourth unit and no earlier, holding exactly its three.
TEST(HostSemaphoreThreaded, AUnitGoesToTheSleeperItServesBehindAGreedyOne)
{
    const std::string own = "/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/syscall";
    if (!std::ifstream(own).good())
        GTEST_SKIP() << "no " << own << " to see sleepers by";
    const uint64_t sem = _SL_CreateSemaphore(0, 0, 100, 0);
    ASSERT_NE(sem, failed);
    Sleeper greedy, single;
    greedy.start(sem, 3);
    ASSERT_TRUE(within_bound([&] { return greedy.asleep(sem); })) << "the greedy waiter never slept";
    single.start(sem, 1);
    ASSERT_TRUE(within_bound([&] { return single.asleep(sem); })) << "the single waiter never slept";

    EXPECT_EQ(_SL_SignalSemaphore(sem, 1), 0u);
    EXPECT_TRUE(within_bound([&] { return single.through.load(); })) << "the unit never reached its sleeper";
    for (int unit = 2; unit <= 4; ++unit) {
        EXPECT_TRUE(within_bound([&] { return greedy.asleep(sem); })) << "unit " << unit;
        EXPECT_FALSE(greedy.through.load()) << "through after " << unit - 1 << " units";
        EXPECT_EQ(_SL_SignalSemaphore(sem, 1), 0u);
    }
    EXPECT_TRUE(within_bound([&] { return greedy.through.load(); })) << "three units never woke it";

    // Let a waiter that is still stuck go, so that the threads can be joined.
    for (Sleeper *s : {&single, &greedy})
        while (!s->through && _SL_SignalSemaphore(sem, 3) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    greedy.thread.join();
    single.thread.join();
    EXPECT_EQ(single.status.load(), 0u);
    EXPECT_EQ(greedy.status.load(), 0u);
    EXPECT_NE(_SL_WaitSemaphore(sem, 1, no_wait), 0u) << "four units came and four were taken";
    EXPECT_EQ(_SL_DeleteObject(sem, 0), 0u);
}

// A semaphore of one unit as a lock: increments of a plain counter under it
// are never lost, and the sanitizer sees each holder's writes ordered before
// the next holder's reads.
TEST(HostSemaphoreThreaded, OneUnitExcludes)
{
    const uint64_t sem = kesp_semget(1);
    ASSERT_NE(sem, 0u);
    constexpr int threads = 4;
    constexpr int rounds = 20000;
    uint64_t counter = 0;
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                ASSERT_EQ(kesp_semwait(sem, 1), 0);
                ++counter;
                ASSERT_EQ(kesp_semsig(sem), 0);
            }
        });
    for (std::thread &t : workers)
        t.join();
    EXPECT_EQ(counter, uint64_t{threads} * rounds);
    kesp_semdel(sem);
}

} // namespace
