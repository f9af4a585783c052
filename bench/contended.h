// f: threads, each replaying a churn of its own on a heap of its own, served
// in one of several ways: clients of one shared context in each locking mode,
// a context of its own per thread, or a peer's per-thread heap. Nothing here
// needs more of the library than the landed revision has, so that
// single_lock.cpp builds against that revision's library as well.
#pragma once

#include <iterator>
#include <thread>
#include <vector>

#include "driver.h"

namespace bench {

inline constexpr int max_threads = 16;
// A thread's share of the slot for "a context per thread": the churn needs a
// few MiB per heap, so running out would be a finding, not noise.
inline constexpr uint64_t per_thread_bytes = thread_slot_bytes / max_threads;
static_assert(thread_counts[std::size(thread_counts) - 1] <= max_threads);

inline const Churn &thread_churn(int index)
{
    static const std::vector<Churn> all = [] {
        std::vector<Churn> v;
        for (int t = 0; t < max_threads; ++t)
            v.push_back(make_churn(thread_shape, static_cast<uint64_t>(t)));
        return v;
    }();
    return all[static_cast<size_t>(index)];
}

// Each thread a client of one context, created with `Flags`, in slot `Slot`;
// the context lives for the whole process, its clients for one run.
template <uint32_t Flags, int Slot> struct SharedClient {
    kesp_client *client = nullptr;
    static kesp_context *context()
    {
        static kesp_context *const c =
            create_context(thread_slot(Slot), thread_slot_bytes, kesp_min_block, kesp_granule, Flags);
        return c;
    }
    bool open(void *, uint64_t)
    {
        client = context() != nullptr ? kesp_create_client(context()) : nullptr;
        return client != nullptr;
    }
    void close()
    {
        if (client != nullptr)
            kesp_delete_client(client);
        client = nullptr;
    }
    void *alloc(uint64_t n) { return kesp_alloc(client, n); }
    void release(void *p, uint64_t) { kesp_free(client, p); }
};

// `slot` null: the allocator finds its own memory; else each thread gets its
// own share of it.
template <class A> void contended(benchmark::State &st, uint8_t *slot)
{
    const int i = st.thread_index();
    run_churn<A>(st, thread_churn(i), per_thread_bytes, slot != nullptr ? slot + i * per_thread_bytes : nullptr);
    st.SetItemsProcessed(st.iterations());
}

// Registers f_contended/<name> (or `workload`/<name>) at every thread count
// this machine can run side by side; 16 threads on fewer cores would measure
// the scheduler.
template <class A> void register_contended(const std::string &name, uint8_t *slot = nullptr,
                                           const std::string &workload = "f_contended")
{
    const unsigned cores = std::thread::hardware_concurrency();
    for (int t : thread_counts) {
        if (t > 8 && static_cast<unsigned>(t) > cores)
            continue;
        benchmark::RegisterBenchmark((workload + "/" + name).c_str(),
                                     [slot](benchmark::State &st) { contended<A>(st, slot); })
            ->Threads(t)
            ->UseRealTime();
    }
}

} // namespace bench
