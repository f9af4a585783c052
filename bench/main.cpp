// The benchmark binary for the library and the peers that share a process
// with it: glibc malloc and the standard pool resource. mimalloc replaces
// malloc wherever it is linked, so it has a binary of its own.

#include <bit>

#include "contended.h"
#include "resize.h"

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

// Client adapters that need more than the landed revision's API, so they
// stay out of adapters.h (see contended.h).
struct KespClientLocks : KespClient<KESP_FLAG_CLIENT_LOCKS> {
    static constexpr const char *name = "kesp_client_locks";
};

struct KespClientOwned : KespClient<KESP_FLAG_OWNED_CLIENTS> {
    static constexpr const char *name = "kesp_client_owned";
};

// A client with options, all left to their defaults.
struct KespClientOptions : KespClient<0> {
    static constexpr const char *name = "kesp_client_options";
    bool open(void *area, uint64_t bytes)
    {
        ctx = kesp_create_context(area, bytes, kesp_min_block, kesp_granule, 0);
        if (ctx == nullptr)
            return false;
        kesp_client_options options{};
        options.size = sizeof options;
        client = kesp_create_client_with(ctx, &options);
        return client != nullptr;
    }
};

static void register_all()
{
    register_allocator<StaticBuddy>();
    register_allocator<KespClient<0>>();
    register_allocator<KespClient<KESP_FLAG_LOCKING>>();
    register_allocator<KespClientOptions>(workload_a | workload_b);
    register_allocator<KespClientLocks>(workload_a | workload_b);
    register_allocator<KespClientOwned>(workload_a | workload_b);
    register_allocator<Glibc>();
    register_allocator<Pmr>();
    register_resize<StaticBuddy>();
    register_resize<KespClient<0>>();
    register_resize<Glibc>();
    register_resize<PmrOverHeap>();
    register_zeroed<StaticBuddy>();
    register_zeroed<KespClient<0>>();
    register_zeroed<Glibc>();
    register_zeroed<Pmr>();

    for (uint64_t s : create_smallest) {
        const std::string suffix = std::to_string(s);
        benchmark::RegisterBenchmark(("e_create_" + suffix + "/kesp_static").c_str(),
                                     [s](benchmark::State &st) { create(st, s); })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("e_create_" + suffix + "/memset_floor").c_str(),
                                     [s](benchmark::State &st) { memset_floor(st, s); })
            ->Unit(benchmark::kMicrosecond);
    }
    register_contended<SharedClient<KESP_FLAG_LOCKING, 0>>("single_lock");
    register_contended<SharedClient<KESP_FLAG_CLIENT_LOCKS, 1>>("client_locks");
    register_contended<SharedClient<KESP_FLAG_OWNED_CLIENTS, 2>>("owned_clients");
    register_contended<KespClient<0>>("context_per_thread", thread_slot(3));
    register_contended<Glibc>("glibc_malloc");

    efficiency_table()["kesp_static"] = efficiency_by_bisection<StaticBuddy>;
    efficiency_table()["kesp_client"] = efficiency_by_bisection<KespClient<0>>;
    efficiency_table()["kesp_client_options"] = efficiency_by_bisection<KespClientOptions>;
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
