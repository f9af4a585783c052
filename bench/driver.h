// Registration of workloads a to d and g for one adapter, and the entry point
// shared by the benchmark binaries. Besides Google Benchmark's own flags a
// binary takes:
//   --params              the fixed parameters, one per line
//   --list-instr          the workloads that --instr can count
//   --instr NAME OPS      run NAME for OPS operations, callgrind collecting only those
//   --efficiency          workload g for every allocator of the binary, one JSON object a line
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define BENCH_TOGGLE_COLLECT() CALLGRIND_TOGGLE_COLLECT
#else
#define BENCH_TOGGLE_COLLECT() ((void)0)
#endif

#include "arena.h"
#include "workloads.h"

namespace bench {

// Areas handed to the in-area allocators, bytes: enough that no workload is
// short of memory, so the figures are of the algorithms, not of exhaustion.
inline constexpr uint64_t small_area = uint64_t{256} << 20; // a, b, d
inline constexpr uint64_t large_area = uint64_t{2} << 30;   // c

using InstrFn = std::function<bool(uint64_t ops)>;
using EfficiencyFn = std::function<std::string()>;

inline std::map<std::string, InstrFn> &instr_table()
{
    static std::map<std::string, InstrFn> t;
    return t;
}

inline std::map<std::string, EfficiencyFn> &efficiency_table()
{
    static std::map<std::string, EfficiencyFn> t;
    return t;
}

inline const char *lookup_name(Lookup l)
{
    return l == Lookup::interior ? "interior" : l == Lookup::start ? "start" : "none";
}

// Replays churn c on an allocator over `area` (null: one of the allocator's
// own making), one release and one allocation per iteration.
template <class A>
void run_churn(benchmark::State &st, const Churn &c, uint64_t area_bytes, void *area = main_slot())
{
    ChurnRun<A> run(c);
    if (!run.start(area, area_bytes)) {
        st.SkipWithError("the live set does not fit");
        return;
    }
    for (auto _ : st)
        if (!run.step()) {
            st.SkipWithError("allocation failed");
            break;
        }
}

// Requested bytes alive at the peak of g's fill and steps.
inline uint64_t efficiency_peak_live()
{
    const Churn &c = steady_churn();
    std::vector<uint32_t> cur = c.initial;
    uint64_t live = 0;
    for (uint32_t s : cur)
        live += s;
    uint64_t peak = live;
    for (uint32_t i = 0; i < efficiency_steps; ++i) {
        const Step s = c.steps[i];
        live = live - cur[s.slot] + s.size;
        cur[s.slot] = s.size;
        peak = live > peak ? live : peak;
    }
    return peak;
}

template <class A> bool survives_efficiency(uint64_t bytes)
{
    ChurnRun<A> run(steady_churn());
    if (!run.start(main_slot(), bytes))
        return false;
    for (uint32_t i = 0; i < efficiency_steps; ++i)
        if (!run.step())
            return false;
    return true;
}

// The smallest area on which g never fails, to a step of 4 KiB or 0.1 %.
template <class A> std::string efficiency_by_bisection()
{
    const uint64_t peak = efficiency_peak_live();
    uint64_t lo = peak;
    uint64_t hi = 2 * peak;
    while (!survives_efficiency<A>(hi)) {
        lo = hi;
        hi *= 2;
        if (hi > main_slot_bytes)
            return std::string("{\"allocator\":\"") + A::name + "\",\"error\":\"no area fits\"}";
    }
    while (hi - lo > 4096 && hi - lo > hi / 1000) {
        const uint64_t mid = lo + (hi - lo) / 2;
        (survives_efficiency<A>(mid) ? hi : lo) = mid;
    }
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "{\"allocator\":\"%s\",\"method\":\"smallest area, bisection\",\"bytes\":%llu,"
                  "\"peak_live\":%llu,\"ratio\":%.4f}",
                  A::name, static_cast<unsigned long long>(hi), static_cast<unsigned long long>(peak),
                  static_cast<double>(peak) / static_cast<double>(hi));
    return buf;
}

// Allocators that take memory from the system: the peak growth of what they
// hold from it while g runs, sampled after every step. `footprint(a)` gives
// the bytes held now.
template <class A, class Footprint> std::string efficiency_by_footprint(Footprint footprint)
{
    const uint64_t peak = efficiency_peak_live();
    ChurnRun<A> run(steady_churn());
    A &a = run.allocator();
    const uint64_t base = footprint(a);
    uint64_t top = base;
    bool ok = run.start(main_slot(), 0);
    top = std::max(top, footprint(a));
    for (uint32_t i = 0; ok && i < efficiency_steps; ++i) {
        ok = run.step();
        top = std::max(top, footprint(a));
    }
    if (!ok || top == base)
        return std::string("{\"allocator\":\"") + A::name + "\",\"error\":\"no footprint measured\"}";
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "{\"allocator\":\"%s\",\"method\":\"peak growth of memory held from the system\","
                  "\"bytes\":%llu,\"peak_live\":%llu,\"ratio\":%.4f}",
                  A::name, static_cast<unsigned long long>(top - base), static_cast<unsigned long long>(peak),
                  static_cast<double>(peak) / static_cast<double>(top - base));
    return buf;
}

// Which of workloads a to d register_allocator sets up.
inline constexpr unsigned workload_a = 1, workload_b = 2, workload_c = 4, workload_d = 8;
inline constexpr unsigned workloads_all = workload_a | workload_b | workload_c | workload_d;

template <class A> void register_lifo(const std::string &n)
{
    benchmark::RegisterBenchmark(("a_lifo/" + n).c_str(), [](benchmark::State &st) {
        A a;
        if (!a.open(main_slot(), small_area)) {
            st.SkipWithError("open failed");
            return;
        }
        for (auto _ : st)
            if (!lifo_pair(a)) {
                st.SkipWithError("allocation failed");
                break;
            }
        a.close();
    });
    instr_table()["a_lifo/" + n] = [](uint64_t ops) {
        A a;
        if (!a.open(main_slot(), small_area))
            return false;
        bool ok = true;
        BENCH_TOGGLE_COLLECT();
        for (uint64_t i = 0; ok && i < ops; ++i)
            ok = lifo_pair(a);
        BENCH_TOGGLE_COLLECT();
        a.close();
        return ok;
    };
}

template <class A> void register_churn(const std::string &workload, const Churn &(*which)(), uint64_t area)
{
    benchmark::RegisterBenchmark((workload + "/" + A::name).c_str(),
                                 [which, area](benchmark::State &st) { run_churn<A>(st, which(), area); });
    instr_table()[workload + "/" + A::name] = [which, area](uint64_t ops) {
        ChurnRun<A> run(which());
        if (!run.start(main_slot(), area))
            return false;
        bool ok = true;
        BENCH_TOGGLE_COLLECT();
        for (uint64_t i = 0; ok && i < ops; ++i)
            ok = run.step();
        BENCH_TOGGLE_COLLECT();
        return ok;
    };
}

// d_lookup and d_start: a size lookup of the live set of b per op, each
// query answered by `Ask` (lookup_one or lookup_start).
template <class A, uint64_t (*Ask)(ChurnRun<A> &, const Query &)> void register_queries(const std::string &name)
{
    benchmark::RegisterBenchmark(name.c_str(), [](benchmark::State &st) {
        ChurnRun<A> run(steady_churn());
        if (!run.start(main_slot(), small_area)) {
            st.SkipWithError("the live set does not fit");
            return;
        }
        const std::vector<Query> &qs = lookup_sequence();
        size_t i = 0;
        for (auto _ : st) {
            benchmark::DoNotOptimize(Ask(run, qs[i]));
            i = (i + 1) & (qs.size() - 1);
        }
    });
    instr_table()[name] = [](uint64_t ops) {
        ChurnRun<A> run(steady_churn());
        if (!run.start(main_slot(), small_area))
            return false;
        const std::vector<Query> &qs = lookup_sequence();
        BENCH_TOGGLE_COLLECT();
        for (uint64_t i = 0; i < ops; ++i)
            benchmark::DoNotOptimize(Ask(run, qs[i & (qs.size() - 1)]));
        BENCH_TOGGLE_COLLECT();
        return true;
    };
}

// d_start is the same queries from each block's start, for the allocators
// that can also answer from inside (their d_lookup is from inside).
template <class A> void register_lookup(const std::string &n)
{
    benchmark::AddCustomContext("lookup:" + n, lookup_name(A::lookup_from));
    if constexpr (A::lookup_from == Lookup::interior)
        register_queries<A, lookup_start<A>>("d_start/" + n);
    if constexpr (A::lookup_from != Lookup::none)
        register_queries<A, lookup_one<A>>("d_lookup/" + n);
}

// Workloads a to d (those in `workloads`) for A, timed and for --instr.
template <class A> void register_allocator(unsigned workloads = workloads_all)
{
    const std::string n = A::name;
    if (workloads & workload_a)
        register_lifo<A>(n);
    if (workloads & workload_b)
        register_churn<A>("b_steady", steady_churn, small_area);
    if (workloads & workload_c)
        register_churn<A>("c_mixed_large", large_churn, large_area);
    if (workloads & workload_d)
        register_lookup<A>(n);
}

inline void print_params()
{
    std::printf("a_lifo: one %u-byte allocation and its release per op\n", lifo_size);
    std::printf("b_steady: %s\n", describe(steady_shape).c_str());
    std::printf("c_mixed_large: %s\n", describe(large_shape).c_str());
    std::printf("d_lookup: size of a live block of b's fill from a random address inside its requested "
                "bytes (%u pre-generated queries); peers that cannot, from the block start\n",
                lookup_queries);
    std::printf("d_start: the same queries from the block start, for the allocators that answer from inside\n");
    std::printf("e_create: buddy_init over %llu GiB with smallest block 16 and 4096 B, against memset "
                "of the same number of map bytes\n",
                static_cast<unsigned long long>(create_area >> 30));
    std::printf("f_contended: 1, 2, 4, 8 threads (and 16 on 16 or more cores), each replaying its own %s "
                "on a heap of its own: a client of one shared context (single lock, client locks, owned "
                "clients), a client of a non-locking context of its own, glibc malloc, or a mimalloc heap "
                "of its own; ns per op of the summed throughput\n",
                describe(thread_shape).c_str());
    std::printf("g_efficiency: b's fill and its first %u steps; peak requested live bytes / area bytes\n",
                efficiency_steps);
    std::printf("h_double: %llu B doubled by resizes to %llu MiB (h_double_full) and to %llu KiB, every target "
                "below 1 MiB (h_double_small), the new last byte written after each; ns per resize, the "
                "chain's allocation and release included; %d and %d chains per repetition\n",
                static_cast<unsigned long long>(double_first), static_cast<unsigned long long>(double_last >> 20),
                static_cast<unsigned long long>(double_small_last >> 10), double_full_iterations,
                double_small_iterations);
    std::printf("h_strings: %u strings, %u appends each of %u..%u B in random order, the bytes written; the "
                "first append allocates, the others resize; ns per resize, allocations and releases included; "
                "%d builds per repetition\n",
                string_count, appends_per_string, append_min, append_max, strings_iterations);
    std::printf("h: std_pmr_pool has no resize (allocate, copy, release) and the process heap upstream, as a "
                "monotonic buffer never takes back what the pool passes up\n");
    std::printf("i_zeroed: one zeroed allocation (calloc) and its release per op, log-uniform %u..%u B "
                "(%u pre-generated sizes), three bytes of each block checked and dirtied\n",
                zeroed_min, zeroed_max, zeroed_sizes);
    std::printf("in-area allocators: smallest block %llu B, context granule %llu B; areas %llu MiB "
                "(a, b, d) and %llu MiB (c), aligned to 1 GiB\n",
                static_cast<unsigned long long>(kesp_min_block), static_cast<unsigned long long>(kesp_granule),
                static_cast<unsigned long long>(small_area >> 20),
                static_cast<unsigned long long>(large_area >> 20));
}

inline int bench_main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--params") == 0) {
        print_params();
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--list-instr") == 0) {
        for (const auto &e : instr_table())
            std::printf("%s\n", e.first.c_str());
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "--instr") == 0) {
        const auto it = instr_table().find(argv[2]);
        if (it == instr_table().end()) {
            std::fprintf(stderr, "unknown workload %s\n", argv[2]);
            return 2;
        }
        return it->second(std::strtoull(argv[3], nullptr, 10)) ? 0 : 1;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--efficiency") == 0) {
        for (const auto &e : efficiency_table())
            std::printf("%s\n", e.second().c_str());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace bench
