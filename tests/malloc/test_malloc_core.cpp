// The malloc layer's process heap driven directly (layer::allocate and
// layer::release, not the exported names), so that it runs in every build,
// ThreadSanitizer's included: threads that hand blocks to each other, end
// and are replaced, in the locking mode of the ctest entry
// (KESP_MALLOC_MODE).

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "layer.h"
#include "live_blocks.h"

namespace {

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

TEST(MallocCoreThreaded, SizesOfAnotherThreadsBlocks)
{
    void *p = nullptr;
    std::thread([&] { p = layer::allocate(3000); }).join();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(layer::usable_size(p), 4096u);
    void *q = layer::reallocate(p, 100000);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(layer::usable_size(q), 131072u);
    layer::release(q);
}

} // namespace
