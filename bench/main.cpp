// The benchmark binary for the library and the peers that share a process
// with it: glibc malloc and the standard pool resource. mimalloc replaces
// malloc wherever it is linked, so it has a binary of its own.

#include <bit>

#include "driver.h"

namespace bench {

// e: creation over the whole area, against the memset that any layout with one
// map byte per unit must pay. Both run once untimed so that every page they
// touch is mapped before the clock starts.
static void create(benchmark::State &st, uint64_t smallest)
{
    buddy_allocator *h = buddy_init(main_slot(), create_area, smallest);
    for (auto _ : st) {
        h = buddy_init(main_slot(), create_area, smallest);
        benchmark::DoNotOptimize(h);
        benchmark::ClobberMemory();
    }
    st.counters["map_bytes"] = static_cast<double>(buddy_get_total_size(h) / smallest);
}

static void memset_floor(benchmark::State &st, uint64_t smallest)
{
    buddy_allocator *h = buddy_init(main_slot(), create_area, smallest);
    const uint64_t map_bytes = buddy_get_total_size(h) / smallest;
    // The very bytes of the map: after the 72-byte header and 16 bytes of
    // list head per block size.
    const uint64_t orders = static_cast<uint64_t>(std::countr_zero(buddy_get_largest_size(h) / smallest)) + 1;
    uint8_t *map = reinterpret_cast<uint8_t *>(h) + 72 + 16 * orders;
    for (auto _ : st) {
        std::memset(map, 0, map_bytes);
        benchmark::ClobberMemory();
    }
    st.counters["map_bytes"] = static_cast<double>(map_bytes);
}

// f: one locking context for the whole process, each thread a client of it.
static kesp_context *shared_context()
{
    static kesp_context *const c =
        kesp_create_context(thread_slot(), thread_slot_bytes, kesp_min_block, kesp_granule, KESP_FLAG_LOCKING);
    return c;
}

struct SharedClient {
    static constexpr const char *name = "kesp_client_locking";
    kesp_client *client = nullptr;
    bool open(void *, uint64_t)
    {
        client = shared_context() != nullptr ? kesp_create_client(shared_context()) : nullptr;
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

static const Churn &thread_churn(int index)
{
    static const std::vector<Churn> all = [] {
        std::vector<Churn> v;
        for (int t = 0; t < 8; ++t)
            v.push_back(make_churn(thread_shape, static_cast<uint64_t>(t)));
        return v;
    }();
    return all[static_cast<size_t>(index)];
}

template <class A> static void contended(benchmark::State &st)
{
    run_churn<A>(st, thread_churn(st.thread_index()), 0, nullptr);
    st.SetItemsProcessed(st.iterations());
}

static void register_all()
{
    register_allocator<StaticBuddy>();
    register_allocator<KespClient<false>>();
    register_allocator<KespClient<true>>();
    register_allocator<Glibc>();
    register_allocator<Pmr>();

    for (uint64_t s : create_smallest) {
        const std::string suffix = std::to_string(s);
        benchmark::RegisterBenchmark(("e_create_" + suffix + "/kesp_static").c_str(),
                                     [s](benchmark::State &st) { create(st, s); })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("e_create_" + suffix + "/memset_floor").c_str(),
                                     [s](benchmark::State &st) { memset_floor(st, s); })
            ->Unit(benchmark::kMicrosecond);
    }
    for (int t : thread_counts) {
        benchmark::RegisterBenchmark("f_contended/kesp_client_locking", contended<SharedClient>)
            ->Threads(t)
            ->UseRealTime();
        benchmark::RegisterBenchmark("f_contended/glibc_malloc", contended<Glibc>)->Threads(t)->UseRealTime();
    }

    efficiency_table()["kesp_static"] = efficiency_by_bisection<StaticBuddy>;
    efficiency_table()["kesp_client"] = efficiency_by_bisection<KespClient<false>>;
    efficiency_table()["std_pmr_pool"] = efficiency_by_bisection<Pmr>;
    efficiency_table()["glibc_malloc"] = [] {
        return efficiency_by_footprint<Glibc>([](Glibc &) {
            const struct mallinfo2 m = mallinfo2();
            return static_cast<uint64_t>(m.arena + m.hblkhd);
        });
    };
}

} // namespace bench

int main(int argc, char **argv)
{
    bench::register_all();
    return bench::bench_main(argc, argv);
}
