// The drop-in malloc, linked into this whole test program: gtest, the C++
// library and every test allocate from it. Run once per locking mode (the
// KESP_MALLOC_MODE of each ctest entry).

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kesp_malloc.h"

namespace {

// A value the compiler cannot see through: the family's attributes would
// otherwise let it reject or fold the huge requests below.
template <class T>
T opaque(T value)
{
    asm volatile("" : "+r"(value));
    return value;
}

uintptr_t addr(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

kesp_malloc_stats stats()
{
    kesp_malloc_stats s{};
    EXPECT_EQ(kesp_malloc_get_stats(&s), 0);
    return s;
}

bool in_heap(const void *p)
{
    const kesp_malloc_stats s = stats();
    return addr(p) - addr(s.area) < s.area_bytes;
}

// Every mode serves sizes between the buddy's orders from runs of size
// classes, unless KESP_MALLOC_CLASSES=0, which rounds them up to the order.
bool size_classes()
{
    const char *classes = getenv("KESP_MALLOC_CLASSES");
    return classes == nullptr || std::strcmp(classes, "0") != 0;
}

std::string slurp(const std::string &path)
{
    std::string text;
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

// Output and exit status of `command` run by the shell, stderr included.
struct ShellRun {
    std::string output;
    int status = -1;
};

ShellRun run_shell(const std::string &command)
{
    ShellRun r;
    FILE *f = popen((command + " 2>&1").c_str(), "r");
    if (f == nullptr)
        return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        r.output.append(buf, n);
    r.status = pclose(f);
    return r;
}

// Allocated before main, by a constructor: the heap exists from the first
// allocation on, whenever that is.
const std::string *early = new std::string(100, 'e');

TEST(MallocFamily, ServesFromTheReservationFromBeforeMain)
{
    EXPECT_TRUE(in_heap(early));
    EXPECT_TRUE(in_heap(early->data()));
    void *p = malloc(10);
    EXPECT_TRUE(in_heap(p));
    free(p);
}

TEST(MallocFamily, SizesAndZero)
{
    struct Case {
        size_t asked, usable, in_class; // in_class: with size classes
    };
    const Case cases[] = {{0, 16, 16},          {1, 16, 16},        {16, 16, 16},       {17, 32, 32},
                          {33, 64, 48},         {48, 64, 48},       {49, 64, 64},       {65, 128, 80},
                          {100, 128, 112},      {113, 128, 128},    {4096, 4096, 4096}, {4232, 8192, 5120},
                          {5000, 8192, 5120},   {14336, 16384, 14336}, {14337, 16384, 16384},
                          {1 << 20, 1 << 20, 1 << 20}};
    const bool classes = size_classes();
    // Runs serve small blocks once the heap has taken a region of eight
    // granules; the buddy, before.
    void *grown = malloc(200 * 1024);
    for (const Case &c : cases) {
        void *p = malloc(c.asked);
        ASSERT_NE(p, nullptr) << c.asked;
        EXPECT_EQ(addr(p) % 16, 0u) << c.asked;
        const size_t usable = classes ? c.in_class : c.usable;
        EXPECT_EQ(malloc_usable_size(p), usable) << c.asked;
        std::memset(p, 0xAB, usable);
        free(p);
    }
    // Two zero-byte blocks are two blocks.
    void *a = malloc(0), *b = malloc(0);
    EXPECT_NE(a, b);
    free(a);
    free(b);
    EXPECT_EQ(malloc_usable_size(nullptr), 0u);
    free(nullptr);
    free(grown);
}

TEST(MallocFamily, HugeRequestsFailWithEnomem)
{
    const size_t huge[] = {SIZE_MAX, SIZE_MAX / 2, size_t{1} << 62};
    for (const size_t n : huge) {
        errno = 0;
        EXPECT_EQ(malloc(opaque(n)), nullptr) << n;
        EXPECT_EQ(errno, ENOMEM) << n;
        errno = 0;
        EXPECT_EQ(calloc(1, opaque(n)), nullptr) << n;
        EXPECT_EQ(errno, ENOMEM) << n;
    }
    errno = 0;
    EXPECT_EQ(calloc(opaque(SIZE_MAX / 2), 3), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    // Failed resizes leave the block as it was.
    char *volatile block = static_cast<char *>(malloc(10));
    std::strcpy(block, "kept");
    errno = 0;
    EXPECT_EQ(reallocarray(block, opaque(SIZE_MAX / 2), 3), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    errno = 0;
    EXPECT_EQ(realloc(block, opaque(SIZE_MAX)), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_STREQ(block, "kept");
    free(block);
    void *out = &out;
    EXPECT_EQ(posix_memalign(&out, 64, opaque(SIZE_MAX)), ENOMEM);
    EXPECT_EQ(out, &out);
}

TEST(MallocFamily, CallocClears)
{
    // A block that held other bytes first.
    void *dirty = malloc(4000);
    std::memset(dirty, 0xFF, 4000);
    free(dirty);
    auto *p = static_cast<unsigned char *>(calloc(1000, 4));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4000; ++i)
        ASSERT_EQ(p[i], 0) << i;
    free(p);
    EXPECT_NE(calloc(0, 10), nullptr);
}

TEST(MallocFamily, Alignment)
{
    struct Case {
        size_t alignment;
        int result; // posix_memalign's
    };
    const Case cases[] = {{0, EINVAL},     {1, EINVAL},       {4, EINVAL},  {8, 0},       {24, EINVAL},
                          {16, 0},         {64, 0},           {4096, 0},    {1 << 20, 0}, {size_t{1} << 40, ENOMEM},
                          {SIZE_MAX, EINVAL}};
    for (const Case &c : cases) {
        void *p = nullptr;
        errno = 1234;
        EXPECT_EQ(posix_memalign(&p, c.alignment, 100), c.result) << c.alignment;
        EXPECT_EQ(errno, 1234) << "posix_memalign leaves errno alone";
        if (c.result == 0) {
            EXPECT_EQ(addr(p) % c.alignment, 0u) << c.alignment;
            free(p);
        }
    }
    errno = 0;
    EXPECT_EQ(aligned_alloc(opaque(size_t{48}), 100), nullptr);
    EXPECT_EQ(errno, EINVAL);
    void *a = aligned_alloc(256, 10);
    EXPECT_EQ(addr(a) % 256, 0u);
    free(a);
    // memalign rounds an alignment up to a power of two.
    void *m = memalign(opaque(size_t{48}), 10);
    EXPECT_EQ(addr(m) % 64, 0u);
    free(m);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *v = valloc(1);
    EXPECT_EQ(addr(v) % page, 0u);
    void *pv = pvalloc(0);
    EXPECT_EQ(addr(pv) % page, 0u);
    EXPECT_GE(malloc_usable_size(pv), page);
    free(v);
    free(pv);
}

// Size classes are on in every mode unless KESP_MALLOC_CLASSES=0, which
// leaves every block a power of two.
TEST(MallocFamily, SizeClassesAndTheirSetting)
{
    const ShellRun on = run_shell(std::string("KESP_MALLOC_CLASSES=1 ") + KESP_MALLOC_TEST_SIZES);
    EXPECT_EQ(on.output, "112 5120\n") << on.status;
    const ShellRun off = run_shell(std::string("KESP_MALLOC_CLASSES=0 ") + KESP_MALLOC_TEST_SIZES);
    EXPECT_EQ(off.output, "128 8192\n") << off.status;
    // With no setting at all, as most programs run: owned mode, with classes.
    const ShellRun plain = run_shell(std::string("env -i ") + KESP_MALLOC_TEST_SIZES);
    EXPECT_EQ(plain.output, "112 5120\n") << plain.status;
}

TEST(MallocFamily, Realloc)
{
    // From null: an allocation.
    auto *p = static_cast<char *>(realloc(nullptr, 100));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "kesp", 5);
    // Within the block: the same address.
    EXPECT_EQ(realloc(p, malloc_usable_size(p)), p);
    // Growing keeps the bytes.
    auto *q = static_cast<char *>(realloc(p, 100000));
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q, "kesp");
    EXPECT_GE(malloc_usable_size(q), 100000u);
    // To 0: released, null.
    EXPECT_EQ(realloc(q, 0), nullptr);
}

TEST(MallocFamily, CppOperators)
{
    struct alignas(256) Wide {
        char bytes[256];
    };
    auto *w = new Wide;
    EXPECT_EQ(addr(w) % 256, 0u);
    delete w;
    auto *ws = new Wide[3];
    EXPECT_EQ(addr(ws) % 256, 0u);
    delete[] ws;
    int *i = new int(7);
    EXPECT_TRUE(in_heap(i));
    ::operator delete(i, sizeof *i);
    void *n = ::operator new(opaque(SIZE_MAX / 4), std::nothrow);
    EXPECT_EQ(n, nullptr);
    EXPECT_THROW((void)::operator new(opaque(SIZE_MAX / 4)), std::bad_alloc);
    EXPECT_THROW((void)::operator new[](opaque(SIZE_MAX / 4), std::align_val_t{64}), std::bad_alloc);
    // The new-handler runs until it gives up by uninstalling itself.
    static int handler_calls;
    handler_calls = 0;
    std::set_new_handler([] {
        if (++handler_calls == 3)
            std::set_new_handler(nullptr);
    });
    EXPECT_THROW((void)::operator new(opaque(SIZE_MAX / 4)), std::bad_alloc);
    EXPECT_EQ(handler_calls, 3);
}

// Bytes of this process in memory.
uint64_t resident()
{
    uint64_t size = 0, pages = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu %lu", &size, &pages) != 2)
            pages = 0;
        std::fclose(f);
    }
    return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

constexpr uint64_t MiB = 1 << 20;

// A large block costs the pages it touches and a few of bookkeeping, and
// gives them back when it is released.
TEST(MallocLarge, UntouchedPagesStayOutOfMemory)
{
    (void)malloc_trim(0);
    const uint64_t gib = 1024 * MiB;
    for (const uint64_t bytes : {4 * gib, 8 * gib, 20000 * MiB}) {
        const uint64_t before = resident();
        auto *p = static_cast<unsigned char *>(malloc(opaque(bytes)));
        ASSERT_NE(p, nullptr) << bytes;
        EXPECT_GE(malloc_usable_size(p), bytes);
        std::memset(p, 1, 100 * MiB);
        p[bytes - 1] = 1;
        const uint64_t touched = resident();
        EXPECT_LT(touched, before + 104 * MiB) << bytes;
        EXPECT_GT(touched, before + 96 * MiB) << bytes;
        free(p);
        EXPECT_LT(resident(), before + 4 * MiB) << bytes;
    }
    // calloc's block reads as zero, without being written.
    const uint64_t before = resident();
    auto *z = static_cast<unsigned char *>(calloc(2, 2 * gib));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z[0] | z[gib] | z[4 * gib - 1], 0);
    EXPECT_LT(resident(), before + 4 * MiB);
    free(z);
}

// A released large block is kept for the next request of its size, its
// pages in memory (no new page faults), within a budget, for a bounded
// time: then, or at malloc_trim, its pages go back.
TEST(MallocLarge, ReleasedBlocksAreReusedThenGivenBack)
{
    (void)malloc_trim(0);
    const uint64_t before = resident();
    auto *p = static_cast<unsigned char *>(malloc(20 * MiB));
    ASSERT_NE(p, nullptr);
    std::memset(p, 'p', 20 * MiB);
    free(p);
    EXPECT_GT(resident(), before + 19 * MiB) << "kept";
    auto *q = static_cast<unsigned char *>(malloc(opaque(18 * MiB)));
    EXPECT_EQ(q, p) << "reused";
    EXPECT_EQ(q[18 * MiB - 1], 'p') << "its pages stayed";
    free(q);
    EXPECT_EQ(malloc_trim(0), 1);
    EXPECT_LT(resident(), before + 2 * MiB);

    // Far more than the budget (256 MiB): only the latest stay.
    std::vector<void *> blocks;
    for (int i = 0; i < 40; ++i) {
        blocks.push_back(malloc(8 * MiB));
        std::memset(blocks.back(), 1, 8 * MiB);
    }
    for (void *b : blocks)
        free(b);
    EXPECT_LT(resident(), before + 260 * MiB);
    EXPECT_GT(resident(), before + 200 * MiB);
    // After the delay, the next large call gives the rest back.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    free(malloc(opaque(300 * 1024)));
    EXPECT_LT(resident(), before + 2 * MiB);
}

// Beyond what the reservation holds, a request gets a mapping of its own.
TEST(MallocLarge, BeyondTheReservationAMappingOfItsOwn)
{
    const ShellRun r = run_shell(std::string("KESP_MALLOC_SIZE=64M ") + KESP_MALLOC_TEST_MAPPING);
    EXPECT_EQ(r.status, 0) << r.output;
}

// Under a limit on address space far below the default reservation (and
// below what the heap's tables took at their fixed size), the reservation
// halves until it is granted with its tables, and the program runs as it
// does on the C library's malloc: here two threads allocate, and the exit
// report shows the heap that served them.
TEST(MallocLarge, ALimitOnAddressSpaceGetsASmallerHeap)
{
    const ShellRun r =
        run_shell(std::string("ulimit -v 40000 && KESP_MALLOC_STATS=1 ") + KESP_MALLOC_TEST_PROGRAM);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("kesp_malloc: reserved "), std::string::npos) << r.output;
}

// Blocks of one thread released by another: the owner's client gets them
// back, and its next allocations reuse them. A heap block with client locks
// or one lock at once; in owned mode, and a run's object in every mode, at
// the owner's next allocation. That the mode asked for is the mode in
// effect, though the C++ library allocates before the layer's own
// initializers run.
TEST(MallocThreads, ReleasesFromAnotherThreadReachTheOwner)
{
    const char *mode = getenv("KESP_MALLOC_MODE");
    const bool owned = mode == nullptr || std::strcmp(mode, "owned") == 0;
    struct Case {
        size_t asked, in_class, block; // in_class: its bytes with size classes
    };
    // 200 bytes: 224 in a run of its size class, else the buddy's 256;
    // 4096 the buddy's in every mode.
    for (const Case c : {Case{200, 224, 256}, Case{4096, 4096, 4096}}) {
        const bool at_next = owned || (size_classes() && c.asked == 200);
        constexpr int count = 2000;
        std::vector<void *> blocks(count);
        std::atomic<int> phase{0};
        uint64_t usage_full = 0, usage_released = 0, usage_after = 0;
        std::thread owner([&] {
            // The thread's first small blocks are the buddy's: runs begin
            // once its heap takes a region of eight granules, as it does
            // for a block of 200 KiB.
            void *grown = malloc(200 * 1024);
            for (void *&b : blocks)
                b = malloc(c.asked);
            usage_full = stats().thread_usage;
            phase = 1;
            while (phase != 2)
                std::this_thread::yield();
            usage_released = stats().thread_usage; // no allocation in between
            free(malloc(1));
            free(grown);
            usage_after = stats().thread_usage;
        });
        while (phase != 1)
            std::this_thread::yield();
        for (void *b : blocks)
            free(b);
        phase = 2;
        owner.join();
        EXPECT_GE(usage_full, count * (size_classes() ? c.in_class : c.block)) << c.asked;
        if (at_next)
            EXPECT_GE(usage_released, usage_full) << c.asked << ": released at the owner's next allocation";
        else
            EXPECT_LT(usage_released, usage_full / 10) << mode << ", " << c.asked << ": released at once";
        EXPECT_LT(usage_after, usage_full / 10) << c.asked;
    }
}

// A thread's blocks outlive it; its client goes to the next new thread.
TEST(MallocThreads, AnEndedThreadsBlocksStayAndItsClientIsReused)
{
    // Make sure the threads of earlier tests have retired their clients.
    std::thread([] { free(malloc(1)); }).join();
    const uint64_t clients_before = stats().clients;
    char *kept = nullptr;
    std::thread([&] {
        kept = static_cast<char *>(malloc(1000));
        std::memset(kept, 'k', 1000);
    }).join();
    EXPECT_EQ(stats().clients, clients_before);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(kept[i], 'k');
    EXPECT_EQ(malloc_usable_size(kept), 1024u);
    char *grown = static_cast<char *>(realloc(kept, 5000));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[999], 'k');
    free(grown);
}

// Hundreds of threads at once, each releasing half of its blocks itself and
// handing the other half to its neighbour.
TEST(MallocThreads, HundredsOfThreads)
{
    constexpr int threads = 300, per_thread = 200;
    std::vector<std::vector<void *>> handed(threads);
    std::vector<std::thread> pool;
    std::atomic<int> done{0};
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::vector<void *> mine;
            for (int i = 0; i < per_thread; ++i) {
                void *p = malloc(static_cast<size_t>(16 + (i * 37 + t) % 3000));
                ASSERT_NE(p, nullptr);
                std::memset(p, t & 0xFF, 16);
                (i % 2 ? mine : handed[t]).push_back(p);
            }
            for (void *p : mine)
                free(p);
            ++done;
            while (done != threads)
                std::this_thread::yield();
            for (void *p : handed[(t + 1) % threads]) {
                ASSERT_EQ(*static_cast<unsigned char *>(p), ((t + 1) % threads) & 0xFF);
                free(p);
            }
        });
    for (std::thread &t : pool)
        t.join();
    const kesp_malloc_stats s = stats();
    EXPECT_LE(s.clients, uint64_t{threads} + 8);
    EXPECT_LE(s.running, 1u);
}

// The child of a fork can allocate and release, its parent's blocks
// included, even while another thread of the parent was allocating.
TEST(MallocFork, TheChildAllocatesAndReleases)
{
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop)
            free(malloc(static_cast<size_t>(rand() % 100000)));
    });
    char *before = static_cast<char *>(malloc(300));
    std::strcpy(before, "parent");
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int ok = std::strcmp(before, "parent") == 0;
            free(before);
            std::vector<std::string> v;
            for (int i = 0; i < 10000; ++i)
                v.push_back(std::string(static_cast<size_t>(i % 500), 'c'));
            std::thread t([&] { v.clear(); });
            t.join();
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    stop = true;
    busy.join();
    EXPECT_STREQ(before, "parent");
    free(before);
}

TEST(MallocDlopen, ALoadedLibraryAllocatesFromTheHeap)
{
    void *lib = dlopen(KESP_MALLOC_TEST_PLUGIN, RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();
    using make_fn = char *(*)(size_t);
    auto make = reinterpret_cast<make_fn>(dlsym(lib, "plugin_make"));
    ASSERT_NE(make, nullptr);
    char *s = make(50);
    EXPECT_TRUE(in_heap(s));
    EXPECT_EQ(malloc_usable_size(s), 64u);
    free(s);
    EXPECT_EQ(dlclose(lib), 0);
}

int count_entries(void *ctx, const kesp_walk_entry *)
{
    ++*static_cast<int *>(ctx);
    return 0;
}

// Inside the walk, which holds the heap's context lock: says so, then holds
// it a while.
std::atomic<bool> walking{false};

int hold_the_walk(void *, const kesp_walk_entry *)
{
    if (!walking.exchange(true))
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 0;
}

// A process that started with one thread starts a second, which forks
// before it allocates anything, while the first holds the context lock. The
// fork handlers, which such a process registers only when it starts that
// thread (in glibc's calloc of the thread's TLS, made by the creating
// thread before the new one exists), wait for the lock, so that the child
// finds it free; without them the child's first call that takes it (the
// statistics) would wait for ever. In a fresh process: 0 when the child's
// heap works.
int fork_while_another_thread_holds_the_context()
{
    // The heap, while the process has one thread, and an open run of every
    // class up to 2 KiB: glibc's calloc of the new thread's TLS, whatever
    // its size, is then the common allocation, which the registration must
    // not depend on leaving.
    std::vector<void *> kept{malloc(200 * 1024)};
    for (size_t size = 16; size <= 2048; size += 16)
        kept.push_back(malloc(size));
    int status = -1;
    std::thread forker([&status] {
        while (!walking.load())
            std::this_thread::yield();
        const pid_t child = fork();
        if (child == 0) {
            alarm(5);
            kesp_malloc_stats s{};
            void *p = malloc(100);
            _exit(kesp_malloc_get_stats(&s) == 0 && p != nullptr ? 0 : 1);
        }
        if (child < 0 || waitpid(child, &status, 0) != child)
            status = -1;
    });
    (void)kesp_malloc_walk(hold_the_walk, nullptr);
    forker.join();
    for (void *p : kept)
        free(p);
    std::fprintf(stderr, "child: %s %d\n", WIFEXITED(status) ? "exit" : "signal",
                 WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

TEST(MallocFork, AForkWhileAnotherThreadHoldsTheContextLeavesTheChildAWorkingHeap)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(fork_while_another_thread_holds_the_context()), testing::ExitedWithCode(0), "");
}

TEST(MallocInspect, WalkAndStats)
{
    int entries = 0;
    EXPECT_EQ(kesp_malloc_walk(count_entries, &entries), 0);
    EXPECT_GT(entries, 1);
    const kesp_malloc_stats s = stats();
    EXPECT_GE(s.area_bytes, s.context_bytes);
    EXPECT_LT(s.context_free, s.context_bytes);
    EXPECT_GE(s.clients, 1u);
    EXPECT_GT(s.thread_working, s.thread_usage);
}

// The report at exit, in a child process of its own.
TEST(MallocReport, StatisticsAndMapAtExit)
{
    char dir[] = "/tmp/kesp_malloc_report_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string stats_file = std::string(dir) + "/stats.txt", svg_file = std::string(dir) + "/heap.svg";
    const std::string command = "KESP_MALLOC_STATS=" + stats_file + " KESP_MALLOC_SVG=" + svg_file + " " +
                                KESP_MALLOC_TEST_PROGRAM;
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string text = slurp(stats_file);
    EXPECT_NE(text.find("kesp_malloc: reserved "), std::string::npos) << text;
    EXPECT_NE(text.find("client 0"), std::string::npos) << text;
    EXPECT_NE(text.find("kesp_malloc: 2 clients"), std::string::npos) << text;
    const std::string svg = slurp(svg_file);
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u) << svg.substr(0, 100);
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    std::remove(stats_file.c_str());
    std::remove(svg_file.c_str());
    rmdir(dir);
}

// A program that closes its stderr before it exits still reports there: the
// layer writes through a copy of its own.
TEST(MallocReport, StatisticsReachAStderrTheProgramClosed)
{
    const ShellRun r = run_shell(std::string("KESP_MALLOC_STATS=1 ") + KESP_MALLOC_TEST_PROGRAM + " close-stderr");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("kesp_malloc: reserved "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("kesp_malloc: 2 clients"), std::string::npos) << r.output;
}

// "%p" in the path: each process of a tree writes a file of its own.
TEST(MallocReport, EachProcessWritesItsOwnFile)
{
    char dir[] = "/tmp/kesp_malloc_report_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const ShellRun r = run_shell(std::string("KESP_MALLOC_STATS=") + dir + "/stats.%p.%%.txt " +
                                 KESP_MALLOC_TEST_PROGRAM + " fork");
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::string> pids;
    for (size_t at = r.output.find("pid "); at != std::string::npos; at = r.output.find("pid ", at + 1))
        pids.push_back(r.output.substr(at + 4, r.output.find('\n', at) - at - 4));
    ASSERT_EQ(pids.size(), 2u) << r.output;
    EXPECT_NE(pids[0], pids[1]);
    for (const std::string &pid : pids) {
        const std::string file = std::string(dir) + "/stats." + pid + ".%.txt";
        const std::string text = slurp(file);
        EXPECT_NE(text.find("kesp_malloc: reserved "), std::string::npos) << file << ": " << text;
        std::remove(file.c_str());
    }
    EXPECT_EQ(rmdir(dir), 0) << "files other than one per process";
}

// Pointers that are not the start of a live block, each in a process of
// its own: reported with the call and the pointer, then abort, with
// nothing written for them (the process's other blocks and its heap keep
// working when the report is turned off).
TEST(MallocInvalid, PointersThatAreNoLiveBlockStartAreReported)
{
    struct Case {
        const char *scenario;
        const char *why;
        const char *size = ""; // the program's small blocks: 100 and 200 are objects of runs
        bool runs_only = false;  // a case of size classes alone
    };
    const Case cases[] = {
        // The block waits in its owner's cache or list, or is released (a
        // list that was full): either way a double free.
        {"double-free-other-thread", ""},
        {"double-free-other-thread", "", "100"},
        {"double-free", ""},
        {"double-free", "", "100"},
        {"interior-small", "inside the live block at"},
        {"interior-small", "inside the live block at", "100"},
        {"never-handed-out", "in no live block", "100", true},
        {"interior-large", "inside the live block at"},
        {"stack", "not from this heap"},
        {"mapping", "not from this heap"},
        {"realloc-stack", "not from this heap"},
        {"realloc-interior", "inside the live block at"},
        {"realloc-interior", "inside the live block at", "200"},
        {"usable-size-interior", "inside the live block at"},
        {"usable-size-interior", "inside the live block at", "200"},
        {"wild-other-thread", "in no live block"},
        {"wild-other-thread", "in no live block", "100"},
        {"wild-other-thread-ring-full", "in no live block"},
        {"wild-other-thread-ring-full", "in no live block", "100"},
        {"usable-size-after-free", ""},
        {"usable-size-after-free", "", "100"},
        {"realloc-after-free", ""},
        {"realloc-after-free", "", "100"},
        {"interior-other-thread", "inside the live block at"},
        {"interior-other-thread", "inside the live block at", "100"},
    };
    for (const Case &c : cases) {
        if (c.runs_only && !size_classes())
            continue;
        const std::string program = std::string(KESP_MALLOC_TEST_INVALID) + " " + c.scenario + " " + c.size;
        const ShellRun aborted = run_shell("KESP_MALLOC_INVALID=abort " + program);
        // "pointer 0x... call" first, then the report of that call.
        const size_t at = aborted.output.find("pointer ");
        ASSERT_EQ(at, 0u) << c.scenario << ": " << aborted.output;
        const size_t space = aborted.output.find(' ', 8), end = aborted.output.find('\n');
        const std::string pointer = aborted.output.substr(8, space - 8);
        const std::string call = aborted.output.substr(space + 1, end - space - 1);
        const std::string expected = "kesp_malloc: " + call + "(" + pointer + "): invalid pointer: ";
        EXPECT_NE(aborted.output.find(expected + c.why), std::string::npos)
            << c.scenario << " " << c.size << ": wanted " << expected << c.why << " in\n" << aborted.output;
        if (*c.why == '\0') {
            EXPECT_NE(aborted.output.find("double free"), std::string::npos) << aborted.output;
        }
        EXPECT_TRUE(WIFEXITED(aborted.status) && WEXITSTATUS(aborted.status) == 128 + SIGABRT)
            << c.scenario << ": status " << aborted.status << "\n" << aborted.output;
        EXPECT_EQ(aborted.output.find("survived"), std::string::npos) << c.scenario;

        const ShellRun ignored = run_shell("KESP_MALLOC_INVALID=ignore " + program);
        EXPECT_TRUE(WIFEXITED(ignored.status) && WEXITSTATUS(ignored.status) == 0)
            << c.scenario << " ignored: status " << ignored.status << "\n" << ignored.output;
        EXPECT_EQ(ignored.output.find("kesp_malloc:"), std::string::npos) << c.scenario << ": " << ignored.output;
    }
}

} // namespace
