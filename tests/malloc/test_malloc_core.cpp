// The malloc layer's process heap driven directly (layer::allocate and
// layer::release, not the exported names), so that it runs in every build,
// ThreadSanitizer's included: threads that hand blocks to each other, end
// and are replaced, in the locking mode of the ctest entry
// (KESP_MALLOC_MODE); and a heap whose area the system would not have
// placed so, in a process of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <alloca.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "layer.h"
#include "remote_ring.h"
#include "runs.h"
#include "thread_cache.h"
#include "live_blocks.h"

namespace {

// Runs of size classes, in every mode unless KESP_MALLOC_CLASSES=0.
bool size_classes()
{
    const char *classes = std::getenv("KESP_MALLOC_CLASSES");
    return classes == nullptr || std::strcmp(classes, "0") != 0;
}

// A thread's first small blocks are the buddy's; runs begin once its heap
// takes a region of more than four granules, as it does for a block of this
// size (twice it, rounded up: eight granules).
constexpr size_t past_small_heap = 200 * 1024;

struct Totals {
    uint64_t usage = 0;
    uint64_t unread = 0;
};

Totals heap_totals()
{
    Totals t;
    layer::visit_clients(
        [](void *ctx, const layer::client_figures &f) {
            Totals *k = static_cast<Totals *>(ctx);
            k->usage += f.usage;
            k->unread += !f.readable;
        },
        &t);
    return t;
}

// A client's figures as another thread reads them (usage and working size
// UINT64_MAX when no client has that index).
layer::client_figures figures_of_client(uint32_t index)
{
    struct Find {
        uint32_t index;
        layer::client_figures found{UINT32_MAX, false, false, UINT64_MAX, UINT64_MAX};
    } find{index};
    layer::visit_clients(
        [](void *ctx, const layer::client_figures &f) {
            Find *k = static_cast<Find *>(ctx);
            if (f.index == k->index)
                k->found = f;
        },
        &find);
    return find.found;
}

// A mailbox per thread: blocks another thread allocated, for this one to
// check and release.
struct Mailbox {
    std::mutex lock;
    std::vector<std::pair<void *, uint64_t>> blocks; // block, tag
};

TEST(MallocCoreThreaded, BlocksCrossThreadsThatEndAndAreReplaced)
{
    constexpr int generations = 6, threads = 8, rounds = 3000;
    std::vector<Mailbox> boxes(threads);
    std::atomic<uint64_t> tags{1};
    std::atomic<int> bad{0};
    for (int g = 0; g < generations; ++g) {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t, g] {
                std::vector<std::pair<void *, uint64_t>> mine;
                uint64_t seed = static_cast<uint64_t>(t * 7919 + g * 104729 + 1);
                for (int r = 0; r < rounds; ++r) {
                    seed = seed * 6364136223846793005u + 1442695040888963407u;
                    const size_t size = 16 + (seed >> 40) % 4000;
                    void *p = layer::allocate(size);
                    if (p == nullptr) {
                        ++bad;
                        continue;
                    }
                    const uint64_t tag = tags++;
                    stamp_pattern(p, size & ~size_t{7}, tag);
                    if (seed & 1) {
                        Mailbox &to = boxes[(t + 1 + (seed >> 8) % (threads - 1)) % threads];
                        const std::lock_guard<std::mutex> hold(to.lock);
                        to.blocks.emplace_back(p, tag);
                    } else {
                        mine.emplace_back(p, tag);
                    }
                    if (mine.size() > 64) {
                        auto [q, qtag] = mine.front();
                        mine.erase(mine.begin());
                        if (!pattern_intact(q, 16, qtag))
                            ++bad;
                        layer::release(q);
                    }
                    if (r % 16 == 0) {
                        std::vector<std::pair<void *, uint64_t>> taken;
                        {
                            const std::lock_guard<std::mutex> hold(boxes[t].lock);
                            taken.swap(boxes[t].blocks);
                        }
                        for (auto [q, qtag] : taken) {
                            if (!pattern_intact(q, 16, qtag))
                                ++bad;
                            layer::release(q);
                        }
                    }
                }
                for (auto [q, qtag] : mine) {
                    if (!pattern_intact(q, 16, qtag))
                        ++bad;
                    layer::release(q);
                }
            });
        for (std::thread &th : pool)
            th.join();
    }
    // What is left in the mailboxes goes back from here, to clients whose
    // threads have all ended.
    for (Mailbox &b : boxes)
        for (auto [q, qtag] : b.blocks) {
            if (!pattern_intact(q, 16, qtag))
                ++bad;
            layer::release(q);
        }
    EXPECT_EQ(bad.load(), 0);
    const Totals t = heap_totals();
    EXPECT_EQ(t.unread, 0u);
    // Every block went back: all that is in use is what this thread holds.
    layer::client_figures mine{};
    const uint64_t own = layer::thread_figures(&mine) ? mine.usage : 0;
    EXPECT_EQ(t.usage, own);
    std::fprintf(stderr, "clients after %d generations of %d threads: %u\n", generations, threads,
                 layer::visit_clients([](void *, const layer::client_figures &) {}, nullptr));
}

// A heap whose area starts half a granule past a multiple of it (as a
// reservation may: the system promises a multiple of the page, and under
// valgrind gives no more), filled by two threads that hold clients at the
// same time, so that their heaps' first blocks are neighbours in the
// context. Then another thread measures, moves and releases every block.
// Returns the number of faults found, each said on stderr.
int neighbours_on_a_heap_off_the_granule()
{
    constexpr uint64_t granule = 64 * 1024, bytes = 64 * 1024 * 1024;
    constexpr int per_thread = 150; // 150 KiB each: a client's first block of the context and more
    constexpr size_t size = 1000;
    void *m = mmap(nullptr, bytes + 2 * granule, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return std::fprintf(stderr, "no mapping\n"), 1;
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(m) + granule - 1) & ~(granule - 1);
    if (!layer::set_up_over(reinterpret_cast<void *>(aligned + granule / 2), bytes))
        return std::fprintf(stderr, "the heap was set up already, or cannot be over this area\n"), 1;
    static std::atomic<int> refused{0};
    kesp_set_diagnostic_hook(
        [](void *, const kesp_diagnostic *d) {
            refused += d->reason == KESP_REASON_NOT_LIVE;
            return 1;
        },
        nullptr);

    std::vector<void *> blocks[2];
    std::atomic<int> filled{0};
    auto fill = [&](int t) {
        while (filled.load() != t)
            std::this_thread::yield();
        for (int i = 0; i < per_thread; ++i) {
            void *p = layer::allocate(size);
            if (p != nullptr)
                stamp_pattern(p, size & ~size_t{7}, static_cast<uint64_t>(t * per_thread + i + 1));
            blocks[t].push_back(p);
        }
        ++filled;
        // Holding the client until the other thread has its own.
        while (filled.load() != 2)
            std::this_thread::yield();
    };
    std::thread first(fill, 0), second(fill, 1);
    first.join();
    second.join();

    int faults = 0;
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < per_thread; ++i) {
            void *p = blocks[t][static_cast<size_t>(i)];
            if (p == nullptr) {
                ++faults;
                continue;
            }
            if (layer::usable_size(p) != 1024) {
                std::fprintf(stderr, "block %p: %zu bytes\n", p, layer::usable_size(p));
                ++faults;
            }
            // Larger than the block: moved, the bytes copied, the old block
            // released to its owner.
            void *q = layer::reallocate(p, 3 * size);
            if (q == nullptr || !pattern_intact(q, size & ~size_t{7}, static_cast<uint64_t>(t * per_thread + i + 1))) {
                std::fprintf(stderr, "block %p moved to %p without its bytes\n", p, q);
                ++faults;
            }
            layer::release(q);
        }
    if (refused.load() != 0) {
        std::fprintf(stderr, "%d releases refused as no block of the client they went to\n", refused.load());
        ++faults;
    }
    const Totals left = heap_totals();
    if (left.usage != 0 || left.unread != 0) {
        std::fprintf(stderr, "%llu bytes still in use, %llu clients unread\n",
                     static_cast<unsigned long long>(left.usage), static_cast<unsigned long long>(left.unread));
        ++faults;
    }
    return faults;
}

TEST(MallocCoreLayout, NeighbouringClientsOnAHeapOffTheGranule)
{
    // A fresh process: this binary's other tests set its heap up already.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(neighbours_on_a_heap_off_the_granule()), testing::ExitedWithCode(0), "");
}

TEST(MallocCoreThreaded, SizesOfAnotherThreadsBlocks)
{
    void *p = nullptr;
    std::thread([&] { p = layer::allocate(3000); }).join();
    ASSERT_NE(p, nullptr);
    // 3072 bytes in a run of its size class, where runs are made.
    EXPECT_EQ(layer::usable_size(p), size_classes() ? 3072u : 4096u);
    void *q = layer::reallocate(p, 100000);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(layer::usable_size(q), 131072u);
    layer::release(q);
}

// A thread that asks only for aligned blocks takes back what other threads
// released of its own just the same: its next allocation finds them free.
TEST(MallocCoreThreaded, ReleasesFromOtherThreadsReachAThreadThatAllocatesAligned)
{
    std::vector<void *> handed;
    std::atomic<int> step{0};
    uint64_t after = 0;
    std::thread owner([&] {
        for (int i = 0; i < 64; ++i)
            handed.push_back(layer::allocate_aligned(1000, 64));
        void *kept = layer::allocate_aligned(1000, 64);
        step = 1;
        while (step.load() != 2)
            std::this_thread::yield();
        layer::client_figures f{};
        void *one = layer::allocate_aligned(1000, 64);
        after = layer::thread_figures(&f) ? f.usage : 0;
        layer::release(one);
        layer::release(kept);
    });
    while (step.load() != 1)
        std::this_thread::yield();
    for (void *p : handed) {
        ASSERT_NE(p, nullptr);
        layer::release(p);
    }
    // What is still gathered here for the owner goes now.
    layer::flush_thread_cache();
    step = 2;
    owner.join();
    // In owned mode the 64 blocks wait on the owner's list until it
    // allocates; the other modes release them at once.
    EXPECT_EQ(after, 2 * 1024u);
}

// Bytes of allocated blocks in the heaps of the process heap's clients
// (walked one by one: the context's walk leaves their heaps out in the
// client modes), each client checked on the way.
uint64_t walk_heap()
{
    layer::flush_thread_cache();
    std::vector<kesp_client *> clients;
    EXPECT_EQ(kesp_walk_context(
                  layer::context(),
                  [](void *ctx, const kesp_walk_entry *e) {
                      if (e->kind == KESP_WALK_CLIENT)
                          static_cast<std::vector<kesp_client *> *>(ctx)->push_back(e->client);
                      return 0;
                  },
                  &clients),
              0);
    uint64_t used = 0;
    for (kesp_client *c : clients) {
        EXPECT_EQ(kesp_check_client(c), 0);
        EXPECT_EQ(kesp_walk_client(
                      c,
                      [](void *ctx, const buddy_walk_entry *e) {
                          if (e->type == BUDDY_WALK_USED)
                              *static_cast<uint64_t *>(ctx) += e->size;
                          return 0;
                      },
                      &used),
                  0);
    }
    return used;
}

// The threads' caches of small blocks: bounded while a thread runs, given
// back when it ends; the heap's walk and checker see consistent heaps all
// along, with every cached block an allocated block of its thread's client.
TEST(MallocCoreThreaded, ThreadCachesAreBoundedAndGoBackAtThreadEnd)
{
    ASSERT_NE(layer::allocate(16), nullptr); // the heap, and this thread's client
    // Where runs take the sizes up to 2 KiB, the cache holds the buddy's
    // blocks from 4 KiB on.
    const unsigned low = size_classes() ? 8 : 0, spread = size_classes() ? 4 : 10;
    const uint64_t before = walk_heap();
    constexpr int threads = 4, per_thread = 600;
    std::vector<std::vector<void *>> handed(threads);
    // Per thread: blocks it released of each order.
    std::vector<std::array<uint64_t, layer::thread_cache::orders>> released(threads);
    std::atomic<int> ready{0}, go_on{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::vector<void *> mine;
            for (int i = 0; i < per_thread; ++i) {
                void *p = layer::allocate(static_cast<size_t>(16) << (low + (i + t) % spread));
                ASSERT_NE(p, nullptr);
                (i % 3 == 0 ? handed[t] : mine).push_back(p);
            }
            released[t].fill(0);
            for (void *p : mine) {
                ++released[t][static_cast<size_t>(std::countr_zero(layer::usable_size(p)) - 4)];
                layer::release(p);
            }
            // Of a thousand released blocks of one size, the cache keeps its
            // limit of the order.
            std::vector<void *> small(1000);
            for (void *&p : small)
                p = layer::allocate(static_cast<size_t>(16) << low);
            for (void *p : small)
                layer::release(p);
            released[t][low] += small.size();
            ++ready;
            while (go_on.load() == 0)
                std::this_thread::yield();
        });
    while (ready.load() != threads)
        std::this_thread::yield();
    EXPECT_EQ(kesp_check_context(layer::context()), 0);
    uint64_t handed_bytes = 0;
    for (const auto &v : handed)
        for (void *p : v)
            handed_bytes += layer::usable_size(p);
    // While they run: what they hand over, plus what their caches keep of
    // what they released, at most their bound of each order.
    uint64_t bound = 0;
    for (const auto &r : released)
        for (unsigned k = 0; k < layer::thread_cache::orders; ++k)
            bound += std::min<uint64_t>(r[k], layer::thread_cache::limit(k)) << (k + 4);
    const uint64_t running = walk_heap();
    EXPECT_GE(running, before + handed_bytes);
    EXPECT_LE(running, before + handed_bytes + bound);
    go_on = 1;
    for (std::thread &th : pool)
        th.join();
    EXPECT_EQ(walk_heap(), before + handed_bytes) << "the caches went back at the threads' end";
    for (const auto &v : handed)
        for (void *p : v)
            layer::release(p);
    EXPECT_EQ(walk_heap(), before);
    EXPECT_EQ(kesp_check_context(layer::context()), 0);
}

// Runs of a size class: its objects one after another from the run's
// header on, a run filled before the next is made, a released object the
// next one handed out; the heap's walk sees each run as one block of 64 KiB
// while it holds a live object, and the thread's usage only its objects.
// Emptied, a run goes back at once unless it is its class's last open one,
// which goes at the thread's end. (5000 bytes: a class, 5120, that no other
// test here asks for, so that no run of it is left from an earlier thread.)
TEST(MallocCoreThreaded, RunsOfASizeClass)
{
    if (!size_classes())
        GTEST_SKIP() << "size classes are off";
    ASSERT_NE(layer::allocate(16), nullptr);
    const uint64_t before = walk_heap();
    constexpr uint64_t run = 65536, header = 64, size = 5120, per_run = (run - header) / size; // 12
    std::thread([&] {
        void *grown = layer::allocate(past_small_heap); // runs from here on, if this thread's heap is new
        const uint64_t base = walk_heap();
        std::vector<char *> objects;
        for (uint64_t i = 0; i < 3 * per_run; ++i)
            objects.push_back(static_cast<char *>(layer::allocate(5000)));
        for (uint64_t i = 0; i < objects.size(); ++i) {
            const uintptr_t start = reinterpret_cast<uintptr_t>(objects[i / per_run * per_run]) - header;
            EXPECT_EQ(start % run, 0u) << i;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(objects[i]), start + header + i % per_run * size) << i;
        }
        EXPECT_EQ(layer::usable_size(objects[0]), size);
        layer::client_figures f{};
        ASSERT_TRUE(layer::thread_figures(&f));
        EXPECT_EQ(f.usage, base - before + 3 * per_run * size);
        EXPECT_EQ(walk_heap(), base + 3 * run);

        layer::release(objects[5]);
        layer::release(objects[9]);
        EXPECT_EQ(layer::allocate(5000), objects[9]);
        EXPECT_EQ(layer::allocate(5000), objects[5]);

        for (char *p : objects)
            layer::release(p);
        EXPECT_EQ(walk_heap(), base + run) << "one empty run kept";
        ASSERT_TRUE(layer::thread_figures(&f));
        EXPECT_EQ(f.usage, base - before);
        EXPECT_GE(layer::trim(), run);
        EXPECT_EQ(walk_heap(), base) << "and given back by malloc_trim";
        layer::release(grown);
    }).join();
    EXPECT_EQ(walk_heap(), before);
    EXPECT_EQ(kesp_check_context(layer::context()), 0);
}

// A thread that ends leaves its runs, objects still live in them, to the
// thread that adopts its slot, whose requests of their class fill them
// before any new run is made: those with free objects, and a full one that
// gets an object back meanwhile; the last releases, from another thread,
// give them back to the heap. (6000 bytes: class 6144, asked for by no
// other test here.)
TEST(MallocCoreThreaded, AnEndedThreadsRunsServeTheThreadThatAdoptsItsSlot)
{
    if (!size_classes())
        GTEST_SKIP() << "size classes are off";
    ASSERT_NE(layer::allocate(16), nullptr);
    const uint64_t before = walk_heap();
    constexpr uint64_t run = 65536, per_run = (run - 64) / 6144; // 10
    std::vector<void *> kept;
    std::vector<uintptr_t> runs_left;
    uint32_t first_index = 0, second_index = 1;
    std::thread([&] {
        void *grown = layer::allocate(past_small_heap); // runs from here on, if this thread's heap is new
        std::vector<void *> objects(4 * per_run);
        for (void *&p : objects)
            p = layer::allocate(6000);
        for (uint64_t i = 0; i < objects.size(); ++i) {
            if (i % per_run == 0 || i >= 3 * per_run) { // the fourth run stays full
                kept.push_back(objects[i]);
                if (i % per_run == 0)
                    runs_left.push_back(reinterpret_cast<uintptr_t>(objects[i]) & ~(run - 1));
            } else {
                layer::release(objects[i]);
            }
        }
        layer::release(grown);
        layer::client_figures f{};
        if (layer::thread_figures(&f))
            first_index = f.index;
    }).join();
    const uint64_t left = walk_heap();
    EXPECT_EQ(left, before + 4 * run) << "three runs with one live object each, one full";
    ASSERT_EQ(kept.size(), 3 + per_run);
    layer::release(kept.back()); // into the full one
    kept.pop_back();
    layer::flush_thread_cache(); // this thread's releases to other slots go now
    std::thread([&] {
        std::vector<void *> objects(3 * (per_run - 1) + 1);
        for (void *&p : objects)
            p = layer::allocate(6000);
        layer::client_figures f{};
        if (layer::thread_figures(&f))
            second_index = f.index;
        for (void *p : objects) {
            const uintptr_t in = reinterpret_cast<uintptr_t>(p) & ~(run - 1);
            EXPECT_NE(std::find(runs_left.begin(), runs_left.end(), in), runs_left.end()) << p;
        }
        EXPECT_EQ(walk_heap(), left) << "no new run";
        for (void *p : objects)
            layer::release(p);
    }).join();
    EXPECT_EQ(second_index, first_index) << "the slot the first thread left";
    for (void *p : kept)
        layer::release(p);
    EXPECT_EQ(walk_heap(), before);
    EXPECT_EQ(kesp_check_context(layer::context()), 0);
}

// A fork while another thread holds runs: a thread's lists of runs are its
// own, and may be half-way through a change, so the child never gives that
// thread's slot to a thread of its own, and its releases of the thread's
// objects harm nothing. The thread's lists here: a run of one object, then
// a run that got one of its nine back; the child's thread fills runs of
// its own around them. (7000 bytes: class 7168, asked for
// by no other test here.)
TEST(MallocCoreThreaded, AForkedChildLeavesAnotherThreadsRunsAlone)
{
    if (!size_classes())
        GTEST_SKIP() << "size classes are off";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer starts no thread after a fork of a process with threads";
#endif
    constexpr size_t size = 7000, per_run = (65536 - 64) / 7168; // 9
    // A thread of the system's own: a std::thread's state, on the C
    // library's heap (valgrind's, there), would be a leak of the child's.
    struct Holder {
        std::vector<void *> objects;
        std::atomic<int> phase{0};
    } holding;
    std::vector<void *> &objects = holding.objects;
    std::atomic<int> &phase = holding.phase;
    auto hold = [](void *arg) -> void * {
        Holder &h = *static_cast<Holder *>(arg);
        void *grown = layer::allocate(past_small_heap); // runs from here on, if this thread's heap is new
        for (size_t i = 0; i <= per_run; ++i)
            h.objects.push_back(layer::allocate(size));
        layer::release(h.objects[0]);
        h.phase = 1;
        while (h.phase.load() != 2)
            std::this_thread::yield();
        for (size_t i = 1; i < h.objects.size(); ++i)
            layer::release(h.objects[i]);
        layer::release(grown);
        return nullptr;
    };
    pthread_t holder;
    ASSERT_EQ(pthread_create(&holder, nullptr, hold, &holding), 0);
    while (phase.load() != 1)
        std::this_thread::yield();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 1;
        std::thread([&] {
            // A full run of its own, then the other thread's run of one
            // object emptied, then one of its own back on its list.
            std::vector<void *> mine;
            for (size_t i = 0; i < 3 * per_run; ++i)
                mine.push_back(layer::allocate(size));
            layer::release(objects[per_run]);
            for (size_t i = 0; i < mine.size(); i += 2)
                layer::release(mine[i]);
            for (size_t i = 1; i < per_run; ++i)
                layer::release(objects[i]);
            for (size_t i = 1; i < mine.size(); i += 2)
                layer::release(mine[i]);
            code = kesp_check_context(layer::context()) == 0 ? 0 : 2;
        }).join();
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    phase = 2;
    pthread_join(holder, nullptr);
    EXPECT_EQ(kesp_check_context(layer::context()), 0);
}

// Small blocks with random lifetimes, a quarter of them resized at random
// each time they are drawn: the heap's regions stay within a few times what
// the blocks hold (small blocks move through the cache or their runs
// rather than split and merge the heap's free blocks in place), in every
// mode.
// In a fresh process (a heap that earlier tests grew would hide it): 0
// when so.
int resized_small_blocks()
{
    uint64_t working = 0, held = 0;
    std::thread([&] {
        std::vector<void *> blocks(4096, nullptr);
        std::vector<size_t> sizes(blocks.size(), 0);
        uint64_t seed = 12345;
        auto next = [&] { return (seed = seed * 6364136223846793005u + 1442695040888963407u) >> 33; };
        auto size = [&] {
            const uint64_t r = next();
            return (r & 3) ? 16 + (r >> 2) % 240 : 16 + (r >> 2) % 2033;
        };
        for (int step = 0; step < 2000000; ++step) {
            const uint64_t r = next();
            const size_t at = r % blocks.size();
            if (blocks[at] == nullptr) {
                sizes[at] = size();
                blocks[at] = layer::allocate(sizes[at]);
            } else if ((r >> 12) & 3) {
                layer::release(blocks[at]);
                blocks[at] = nullptr;
                sizes[at] = 0;
            } else {
                sizes[at] = size();
                blocks[at] = layer::reallocate(blocks[at], sizes[at]);
            }
        }
        for (size_t b : sizes)
            held += b;
        layer::client_figures f{};
        if (layer::thread_figures(&f))
            working = f.working;
        for (void *p : blocks)
            layer::release(p);
    }).join();
    std::fprintf(stderr, "%llu bytes held, regions of %llu\n", static_cast<unsigned long long>(held),
                 static_cast<unsigned long long>(working));
    // Resized in place they took 8.8 times what they hold here; in owned
    // mode a run per size class, 64 KiB each, takes more than a heap of
    // under a MiB holds (4.3 times).
    return working < 5 * held ? 0 : 1;
}

TEST(MallocCoreLayout, ResizedSmallBlocksKeepTheHeapSmall)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(resized_small_blocks()), testing::ExitedWithCode(0), "");
}

// The first small blocks of a process are the buddy's (100 bytes: 128, not a
// run's 112), which keeps a short process's heap within its first regions:
// runs begin when the heap takes a region of more than four granules (at
// doubling growth the fourth, of eight, when the heap would hold 15), or
// after a count of requests that found none, whichever comes first. Each in
// a fresh process: 0 when so.
int first_blocks_until_the_heap_grows()
{
    constexpr uint64_t granule = 64 * 1024; // the default
    // The regions' working bytes (their bookkeeping left out) lie within
    // the last granule of the heap's size.
    auto granules = [](uint64_t working) { return (working + granule - 1) / granule; };
    std::vector<void *> blocks;
    bool buddy_while_small = layer::usable_size(layer::allocate(100)) == 128;
    uint64_t largest_small = 0, working_at_runs = 0;
    for (int i = 0; i < 64 && working_at_runs == 0; ++i) {
        blocks.push_back(layer::allocate(65536));
        layer::client_figures f{};
        if (!layer::thread_figures(&f))
            return 2;
        const size_t bytes = layer::usable_size(layer::allocate(100));
        if (bytes == 112)
            working_at_runs = f.working;
        else if (bytes == 128)
            largest_small = f.working;
        else
            buddy_while_small = false;
    }
    std::fprintf(stderr, "100 bytes: 128 up to a heap of %llu granules, 112 from %llu\n",
                 static_cast<unsigned long long>(granules(largest_small)),
                 static_cast<unsigned long long>(granules(working_at_runs)));
    return buddy_while_small && granules(largest_small) == 7 && granules(working_at_runs) == 15 ? 0 : 1;
}

// `count` requests of 100 bytes, each released at once: the usable bytes of
// the last (a run's 112 or the buddy's 128).
size_t usable_after_requests(int count)
{
    size_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        void *p = layer::allocate(100);
        bytes = layer::usable_size(p);
        layer::release(p);
    }
    return bytes;
}

// The requests before runs begin: 65,536 (two counts of 32,768 within a
// second) in a process that has started no thread, 256 in one that has
// (its first thread ended before the count).
int first_blocks_until_a_count(bool threaded, int count)
{
    if (threaded)
        std::thread([] {}).join();
    const size_t first = usable_after_requests(1);
    const size_t last_buddy = usable_after_requests(count - 1);
    const size_t next = usable_after_requests(1);
    std::fprintf(stderr, "first %zu bytes, request %d: %zu, request %d: %zu\n", first, count, last_buddy, count + 1,
                 next);
    return first == 128 && last_buddy == 128 && next == 112 ? 0 : 1;
}

// In a process without threads runs begin after two counts of 32,768
// requests, the second ending within a second of the first: 40,000
// requests (the first count ends), a pause of more than a second, 25,536
// more and the second count ends too late, so that the next 32,768 are the
// buddy's too; the next one, within the second, is a run's.
int first_blocks_across_a_pause()
{
    const size_t before_pause = usable_after_requests(40000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const size_t after_pause = usable_after_requests(65536 - 40000);
    const size_t counted_again = usable_after_requests(32768);
    const size_t next = usable_after_requests(1);
    std::fprintf(stderr, "40,000 requests: %zu, a pause, 25,536 more: %zu, 32,768 more: %zu, then %zu\n", before_pause,
                 after_pause, counted_again, next);
    return before_pause == 128 && after_pause == 128 && counted_again == 128 && next == 112 ? 0 : 1;
}

TEST(MallocCoreLayout, TheFirstSmallBlocksOfAProcessAreTheBuddys)
{
    if (!size_classes())
        GTEST_SKIP() << "size classes are off";
    if (std::getenv("KESP_MALLOC_GRANULE") != nullptr)
        GTEST_SKIP() << "a granule of its own";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(first_blocks_until_the_heap_grows()), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::exit(first_blocks_until_a_count(false, 65536)), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::exit(first_blocks_until_a_count(true, 256)), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::exit(first_blocks_across_a_pause()), testing::ExitedWithCode(0), "");
}

// The context's free blocks, as kesp_get_free_counts gives them (counts[k]
// of granule << k bytes), as "k:count" words.
std::string context_free_blocks()
{
    std::array<uint64_t, 64> counts{};
    const uint64_t sizes = kesp_get_free_counts(layer::context(), counts.data(), counts.size());
    std::string text;
    for (uint64_t k = 0; k < sizes; ++k)
        if (counts[k] != 0)
            text += std::to_string(k) + ":" + std::to_string(counts[k]) + " ";
    return text + "of " + std::to_string(sizes);
}

// A heap that grows through its first regions (doubling from one granule)
// takes them from the block of 32 granules that the reservation places
// after the first one, and splits nothing of the large block beyond it:
// carved from that one, a region would split it all the way down, each
// half's links a page of its own, spread over the whole reservation, written
// at the first growth and copied at every fork. Grown here to a working size
// of 24 granules (regions of 1, 2, 4, 8 and 16), with 100-byte blocks in
// runs or buddy blocks. In a fresh process: 0 when so.
int regions_until_the_large_block()
{
    constexpr uint64_t granule = 65536;
    (void)layer::allocate(100);
    const std::string at_first = context_free_blocks();
    layer::client_figures f{};
    std::vector<void *> kept;
    while (layer::thread_figures(&f) && f.working < 24 * granule)
        kept.push_back(layer::allocate(100));
    const std::string after = context_free_blocks();
    const uint64_t sizes = std::stoull(after.substr(after.rfind(' ') + 1));
    const std::string large = std::to_string(sizes - 1) + ":1 of " + std::to_string(sizes);
    // Below the large block, only pieces of the block of 32 granules.
    bool only_early = after.size() >= large.size() && after.compare(after.size() - large.size(), large.size(), large) == 0;
    for (size_t at = 0; at + large.size() < after.size(); at = after.find(' ', at) + 1)
        only_early = only_early && std::stoull(after.substr(at)) < 5;
    std::fprintf(stderr, "at the first allocation %s; at %llu bytes of regions %s\n", at_first.c_str(),
                 static_cast<unsigned long long>(f.working), after.c_str());
    return at_first == "5:1 " + large && only_early ? 0 : 1;
}

TEST(MallocCoreLayout, AHeapOfFiveRegionsLeavesTheLargeBlockWhole)
{
    if (std::getenv("KESP_MALLOC_GRANULE") != nullptr)
        GTEST_SKIP() << "a granule of its own";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(regions_until_the_large_block()), testing::ExitedWithCode(0), "");
}

// The page faults of the calling process (minor: pages it wrote after a
// fork copied, or first touched).
long faults_so_far()
{
    rusage u{};
    (void)getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// A fork and the child's end, seen by the parent: its page faults from
// before the fork to after the wait. The child allocates and checks the
// heap when `allocating`, and its exit status is the result's sign.
[[gnu::noinline]] long fork_and_count(bool allocating)
{
    const long before = faults_so_far();
    const pid_t pid = fork();
    if (pid == 0) {
        if (allocating) {
            layer::release(layer::allocate(100));
            _exit(kesp_check_context(layer::context()) == 0 ? 0 : 1);
        }
        _exit(0);
    }
    int status = 0;
    const bool ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const long faults = faults_so_far() - before;
    return ok ? faults : -1;
}

// The same from one place in a stack page: each page of the stack that the
// parent writes after the fork is a fault too, so the calls' depth must
// cross a page boundary at the same point whatever the stack's start (which
// varies by the process): each fork starts 2 KiB into a page.
long faults_of_a_fork(bool allocating)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    volatile char *pad = static_cast<char *>(alloca((at & 4095) + 2048));
    pad[0] = 0;
    return fork_and_count(allocating);
}

// The least of three forks', after one whose calls bind: a fault that
// comes and goes with the run (a sanitizer's own pages) is left out.
long least_faults_of_forks(bool allocating)
{
    (void)faults_of_a_fork(allocating);
    long least = -1;
    for (int i = 0; i < 3; ++i) {
        const long faults = faults_of_a_fork(allocating);
        if (faults < 0)
            return -1;
        least = least < 0 ? faults : std::min(least, faults);
    }
    return least;
}

// A process that never started a thread forks without taking the heap's
// locks: nothing can be half-way through a call but the forking thread.
// Their words lie in pages that the parent would copy again at its first
// write after the fork (the registry lock, the context's), so such a fork
// costs the parent no more faults once the heap is set up than one before
// it (the C library's own pages aside, the same both times). In a fresh
// process (the test binary's threads are earlier tests'): 0 when so.
int fork_of_a_process_without_threads()
{
    const long without_heap = least_faults_of_forks(false);
    void *kept = layer::allocate(100);
    const long with_heap = least_faults_of_forks(true);
    layer::release(layer::allocate(100));
    layer::release(kept);
    std::fprintf(stderr, "the parent's faults at a fork: %ld before the heap, %ld after\n", without_heap, with_heap);
    return without_heap >= 0 && with_heap >= 0 && with_heap <= without_heap &&
                   kesp_check_context(layer::context()) == 0
               ? 0
               : 1;
}

TEST(MallocCoreLayout, AForkOfAProcessWithoutThreadsTakesNoLock)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(fork_of_a_process_without_threads()), testing::ExitedWithCode(0), "");
}

// Nor does it register the fork handlers (two pages of the C library at its
// first allocation): the first allocation after it has started a thread
// does, as glibc's calloc of the new thread's TLS is, made by the creating
// thread (here the layer's zeroed allocation stands for it: this program's
// own calloc is the C library's). In a fresh process: 0 when so.
int fork_handlers_wait_for_a_thread()
{
    layer::release(layer::allocate(16));
    const bool due_alone = layer::fork_handlers_waiting();
    std::thread([] {}).join();
    const bool due_after_thread = layer::fork_handlers_waiting();
    layer::release(layer::allocate_zeroed(1, 16));
    const bool due_after_allocation = layer::fork_handlers_waiting();
    std::fprintf(stderr, "due: alone %d, with a thread %d, after an allocation %d\n", due_alone, due_after_thread,
                 due_after_allocation);
    return due_alone && due_after_thread && !due_after_allocation ? 0 : 1;
}

TEST(MallocCoreLayout, AProcessRegistersItsForkHandlersWhenItStartsAThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(fork_handlers_wait_for_a_thread()), testing::ExitedWithCode(0), "");
}

constexpr uint64_t page = 4096;

// Pages of [p, p + bytes) in memory; p at a page, bytes a multiple of it.
uint64_t resident_pages(const void *p, uint64_t bytes)
{
    std::vector<unsigned char> in(bytes / page);
    if (mincore(const_cast<void *>(p), bytes, in.data()) != 0)
        return UINT64_MAX;
    return static_cast<uint64_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }));
}

// All but the first page of the block of `bytes` at p.
uint64_t resident_after_first(const void *p, uint64_t bytes)
{
    return resident_pages(static_cast<const char *>(p) + page, bytes - page);
}

bool holds(const void *p, uint64_t bytes, unsigned char value)
{
    const auto *b = static_cast<const unsigned char *>(p);
    return std::all_of(b, b + bytes, [value](unsigned char c) { return c == value; });
}

// A block of a thread's heap: beyond the cache's sizes, below the large ones.
constexpr uint64_t heap_block = 128 * 1024;

// After a give-back of free pages: the released heap block at `freed` keeps
// its first page alone, the live one at `kept` every page and what it holds.
void expect_given_back(const void *freed, const void *kept)
{
    EXPECT_EQ(resident_after_first(freed, heap_block), 0u);
    EXPECT_EQ(resident_pages(kept, heap_block), heap_block / page);
    EXPECT_TRUE(holds(kept, heap_block, 0x5a));
}

// A running thread's heap keeps the pages of its free blocks (no system
// call at a release) until 64 MiB have been released to it since the last
// time; then every free block of 64 KiB or more keeps its first page alone,
// and live blocks keep all of theirs and what they hold.
TEST(MallocCorePurge, ARunningHeapGivesBackFreePagesOnce64MiBAreReleasedToIt)
{
    std::thread([] {
        void *kept = layer::allocate(heap_block);
        void *freed = layer::allocate(heap_block);
        (void)layer::trim(); // counting from 0, whatever the slot it adopted brought
        ASSERT_NE(kept, nullptr);
        ASSERT_NE(freed, nullptr);
        std::memset(kept, 0x5a, heap_block);
        std::memset(freed, 0xa5, heap_block);
        layer::release(freed);
        EXPECT_EQ(resident_pages(freed, heap_block), heap_block / page);
        // With `freed`, one release short of 64 MiB, then the one that
        // reaches it.
        constexpr uint64_t more = (64u << 20) / heap_block - 1;
        for (uint64_t i = 1; i <= more; ++i) {
            void *p = layer::allocate(heap_block);
            ASSERT_NE(p, nullptr);
            layer::release(p);
            if (i == more - 1) {
                ASSERT_EQ(resident_pages(freed, heap_block), heap_block / page) << "before 64 MiB";
            }
        }
        expect_given_back(freed, kept);
        layer::release(kept);
    }).join();
}

// malloc_trim gives back the free pages of the caller's heap whatever was
// released to it, and leaves its live blocks' alone.
TEST(MallocCorePurge, TrimGivesBackTheCallersFreePages)
{
    std::thread([] {
        void *kept = layer::allocate(heap_block);
        void *freed = layer::allocate(heap_block);
        std::memset(kept, 0x5a, heap_block);
        std::memset(freed, 0xa5, heap_block);
        layer::release(freed);
        ASSERT_EQ(resident_pages(freed, heap_block), heap_block / page);
        (void)layer::trim();
        expect_given_back(freed, kept);
        layer::release(kept);
    }).join();
}

// A heap whose thread ended keeps no free pages but its free blocks' first
// ones: those released before the end, and those that other threads
// release to it later (a heap block, a run that empties), at once; its live
// blocks keep theirs.
TEST(MallocCorePurge, AnEndedThreadsHeapKeepsNoFreePages)
{
    constexpr unsigned objects = (layer::runs::run_bytes - 64) / 112; // one run of 112-byte objects
    void *kept = nullptr, *freed = nullptr;
    std::vector<void *> handed, small;
    std::thread([&] {
        kept = layer::allocate(heap_block);
        freed = layer::allocate(heap_block);
        std::memset(kept, 0x5a, heap_block);
        std::memset(freed, 0xa5, heap_block);
        for (int i = 0; i < 4; ++i) {
            handed.push_back(layer::allocate(heap_block));
            std::memset(handed.back(), i, heap_block);
        }
        // The heap has grown past its first region, so these are a run's.
        for (unsigned i = 0; i < objects; ++i) {
            small.push_back(layer::allocate(112));
            std::memset(small.back(), 1, 112);
        }
        layer::release(freed);
        EXPECT_EQ(resident_pages(freed, heap_block), heap_block / page);
    }).join();
    expect_given_back(freed, kept);
    for (size_t i = 0; i < handed.size(); ++i) {
        ASSERT_EQ(resident_pages(handed[i], heap_block), heap_block / page) << i;
        EXPECT_TRUE(holds(handed[i], heap_block, static_cast<unsigned char>(i))) << i;
        layer::release(handed[i]);
        layer::flush_thread_cache(); // the release on its way to the heap's holder
        EXPECT_EQ(resident_after_first(handed[i], heap_block), 0u) << i;
    }
    if (size_classes()) {
        const uintptr_t run = reinterpret_cast<uintptr_t>(small[0]) & ~uintptr_t{layer::runs::run_bytes - 1};
        for (void *p : small)
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{layer::runs::run_bytes - 1}, run);
        const void *first = reinterpret_cast<const void *>(run);
        ASSERT_EQ(resident_pages(first, layer::runs::run_bytes), layer::runs::run_bytes / page);
        for (size_t i = 0; i + 1 < small.size(); ++i)
            layer::release(small[i]);
        layer::flush_thread_cache();
        EXPECT_EQ(resident_pages(first, layer::runs::run_bytes), layer::runs::run_bytes / page)
            << "a live object left";
        layer::release(small.back());
        layer::flush_thread_cache();
        EXPECT_EQ(resident_after_first(first, layer::runs::run_bytes), 0u);
    } else {
        for (void *p : small)
            layer::release(p);
    }
    layer::release(kept);
}

// An ended thread's empty regions go back to the context, and their pages to
// the system: its retired client keeps only its own block.
TEST(MallocCoreThreaded, AnEndedThreadsEmptyRegionsGoBack)
{
    uint32_t index = 0;
    uint64_t grown = 0;
    std::vector<void *> blocks(20000);
    std::thread([&] {
        for (void *&p : blocks)
            p = layer::allocate(256);
        layer::client_figures f{};
        ASSERT_TRUE(layer::thread_figures(&f));
        index = f.index;
        grown = f.working;
        for (void *p : blocks)
            layer::release(p);
    }).join();
    EXPECT_GT(grown, 4u << 20);
    EXPECT_LE(figures_of_client(index).working, 64u * 1024) << "grown to " << grown;
    // Their pages left memory, but for the first of each free block of the
    // context that they lie in (at a multiple of its granule). The first
    // blocks are the thread's first region's, which stays.
    std::vector<uintptr_t> pages;
    for (size_t i = 1000; i < blocks.size(); ++i)
        pages.push_back(reinterpret_cast<uintptr_t>(blocks[i]) & ~uintptr_t{page - 1});
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    uint64_t in_memory = 0, granule_starts = 0;
    for (uintptr_t at : pages) {
        if ((at & (64 * 1024 - 1)) == 0)
            ++granule_starts;
        else
            in_memory += resident_pages(reinterpret_cast<const void *>(at), page);
    }
    EXPECT_GT(pages.size(), 1000u);
    EXPECT_EQ(in_memory, 0u) << "of " << pages.size() - granule_starts << " pages";
}

// With client locks or one lock another thread reads a running thread's
// figures: its usage leaves out, as the thread's own figures do, the
// blocks in its cache and the bytes of its runs that hold no live object,
// after each kind of change to its runs (an object taken, one given back,
// a run filled, one reopened, one emptied). (9000 bytes: class 10240, six
// to a run, asked for by no other test here.)
TEST(MallocCoreThreaded, ARunningThreadsUsageReadFromAnother)
{
    const char *mode = std::getenv("KESP_MALLOC_MODE");
    if (mode == nullptr || std::strcmp(mode, "owned") == 0)
        GTEST_SKIP() << "in owned mode no other thread reads a running client";
    struct Step {
        uint32_t index;
        uint64_t own_usage;
    };
    std::atomic<int> asked{0}, answered{0};
    Step step{};
    std::vector<uint64_t> seen, own;
    std::thread holder([&] {
        void *grown = layer::allocate(past_small_heap); // runs from here on, if this thread's heap is new
        void *cached = layer::allocate(4096);
        layer::release(cached);
        std::vector<void *> objects;
        auto report = [&] {
            layer::client_figures f{};
            ASSERT_TRUE(layer::thread_figures(&f));
            step = {f.index, f.usage};
            own.push_back(f.usage);
            const int n = asked.fetch_add(1) + 1;
            while (answered.load() != n)
                std::this_thread::yield();
        };
        objects.push_back(layer::allocate(9000)); // a new run
        report();
        objects.push_back(layer::allocate(9000)); // taken
        report();
        for (int i = 0; i < 4; ++i)
            objects.push_back(layer::allocate(9000)); // the last filling it
        report();
        layer::release(objects[2]); // reopened
        report();
        layer::release(objects[3]); // given back
        report();
        for (void *p : objects)
            if (p != objects[2] && p != objects[3])
                layer::release(p); // emptied
        report();
        layer::release(grown);
    });
    for (int n = 1; n <= 6; ++n) {
        while (asked.load() != n)
            std::this_thread::yield();
        seen.push_back(figures_of_client(step.index).usage);
        answered = n;
    }
    holder.join();
    EXPECT_EQ(seen, own);
}

// A ring in memory that reads as zero, never set up: empty, then a queue in
// order through many laps, full at its capacity, a batch all or nothing.
TEST(MallocCoreRing, ZeroedMemoryIsAnEmptyRingThroughManyLaps)
{
    static layer::remote_ring ring; // zeroed, as the layer's table is
    constexpr uint64_t capacity = layer::remote_ring::capacity;
    uint64_t head = 0;
    ASSERT_FALSE(ring.has_any(head));
    ASSERT_EQ(ring.pop(&head), 0u);
    uintptr_t next_in = 1, next_out = 1;
    for (int lap = 0; lap < 5; ++lap) {
        // Filled to the brim one at a time, a batch at the start of a lap.
        const uintptr_t batch[3] = {next_in, next_in + 1, next_in + 2};
        ASSERT_TRUE(ring.push_all(batch, 3)) << "lap " << lap;
        next_in += 3;
        for (uint64_t i = 3; i < capacity; ++i)
            ASSERT_TRUE(ring.push(next_in++)) << "lap " << lap << ", cell " << i;
        EXPECT_FALSE(ring.push(next_in)) << "lap " << lap;
        EXPECT_FALSE(ring.push_all(&next_in, 1)) << "lap " << lap;
        // Half taken: a batch that fits goes in, one larger than the room does not.
        for (uint64_t i = 0; i < capacity / 2; ++i)
            ASSERT_EQ(ring.pop(&head), next_out++) << "lap " << lap;
        uintptr_t more[capacity / 2 + 1];
        for (uint64_t i = 0; i <= capacity / 2; ++i)
            more[i] = next_in + i;
        EXPECT_FALSE(ring.push_all(more, capacity / 2 + 1)) << "lap " << lap;
        ASSERT_TRUE(ring.push_all(more, capacity / 2)) << "lap " << lap;
        next_in += capacity / 2;
        while (ring.has_any(head))
            ASSERT_EQ(ring.pop(&head), next_out++) << "lap " << lap;
        EXPECT_EQ(next_out, next_in) << "lap " << lap;
        EXPECT_EQ(ring.pop(&head), 0u);
    }
}

} // namespace
