// Fixed workload parameters and the pre-generated sequences every allocator
// replays, so that all of them see the same requests in the same order and no
// generator runs inside a timed loop.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kesp.h"

namespace bench {

// A context with any flag of kesp_get_supported_option_flags(), the client
// modes included, which kesp_create_context drops.
inline kesp_context *create_context(void *area, uint64_t bytes, uint64_t client_min_block, uint64_t granule,
                                    uint32_t flags)
{
    const kesp_context_options o{sizeof o, client_min_block, granule, flags, 0};
    return kesp_create_context_with(area, bytes, &o);
}

// One step of a churn workload: release the block in `slot`, then allocate
// `size` bytes into it.
struct Step {
    uint32_t slot;
    uint32_t size;
};

struct ChurnShape {
    const char *name;
    uint32_t live;      // blocks alive at every step
    uint32_t min_size;  // bytes, log-uniform between min_size and max_size
    uint32_t max_size;
    uint32_t steps;     // length of the replayed sequence, a power of two
    uint64_t seed;
};

// b: steady state of small blocks; c: the same step over large ones.
inline constexpr ChurnShape steady_shape{"b_steady", 10000, 16, 4096, 1u << 18, 0x6b657370'0000000bu};
inline constexpr ChurnShape large_shape{"c_mixed_large", 2000, 16, 256u << 10, 1u << 16, 0x6b657370'0000000cu};
// f: what each thread replays on its own client; the seed is offset per thread.
inline constexpr ChurnShape thread_shape{"f_contended", 1000, 16, 4096, 1u << 16, 0x6b657370'0000000fu};

inline constexpr uint32_t lifo_size = 64;           // a: bytes per pair
inline constexpr uint32_t lookup_queries = 1u << 18; // d: pre-generated interior addresses
inline constexpr uint64_t create_area = uint64_t{1} << 30;   // e: bytes
inline constexpr uint64_t create_smallest[] = {16, 4096};    // e: smallest block sizes
inline constexpr int thread_counts[] = {1, 2, 4, 8, 16};      // f; 16 only on 16 or more cores
inline constexpr uint32_t efficiency_steps = 100000;          // g: steps of b after the fill
inline constexpr uint64_t kesp_granule = 4096;                // contexts: bytes
inline constexpr uint64_t kesp_min_block = 16;                // clients and static buddy: bytes
// h: doubling chains from double_first bytes to double_last, and the part of
// it below 1 MiB (to double_small_last), each resize doubling the size.
inline constexpr uint64_t double_first = 16;
inline constexpr uint64_t double_last = uint64_t{16} << 20;
inline constexpr uint64_t double_small_last = uint64_t{512} << 10;
// h: timed iterations (chains, or builds of all strings) per repetition.
inline constexpr int double_full_iterations = 30, double_small_iterations = 1000, strings_iterations = 3;
// h: strings built by appends of append_min..append_max bytes in random order.
inline constexpr uint32_t string_count = 10000;
inline constexpr uint32_t appends_per_string = 32;
inline constexpr uint32_t append_min = 1, append_max = 64;
inline constexpr uint64_t strings_seed = 0x6b657370'00000068u;
// i: zeroed blocks, log-uniform sizes, one allocation and its release per op.
inline constexpr uint32_t zeroed_min = 64, zeroed_max = 64u << 10;
inline constexpr uint32_t zeroed_sizes = 1u << 12; // pre-generated, a power of two
inline constexpr uint64_t zeroed_seed = 0x6b657370'00000069u;

struct Churn {
    std::vector<uint32_t> initial; // sizes of the live set before the first step
    std::vector<Step> steps;
    uint64_t max_live_bytes = 0;   // peak of requested bytes alive over fill and one pass
};

// Log-uniform integer in [lo, hi] from 53 random bits.
inline uint32_t log_uniform(std::mt19937_64 &rng, uint32_t lo, uint32_t hi)
{
    const double u = static_cast<double>(rng() >> 11) * 0x1p-53;
    const double v = std::exp2(std::log2(lo) + u * (std::log2(static_cast<double>(hi) + 1) - std::log2(lo)));
    const auto s = static_cast<uint32_t>(v);
    return s < lo ? lo : s > hi ? hi : s;
}

inline Churn make_churn(const ChurnShape &shape, uint64_t seed_offset = 0)
{
    std::mt19937_64 rng(shape.seed + seed_offset);
    Churn c;
    c.initial.resize(shape.live);
    uint64_t live_bytes = 0;
    for (auto &s : c.initial) {
        s = log_uniform(rng, shape.min_size, shape.max_size);
        live_bytes += s;
    }
    c.max_live_bytes = live_bytes;
    std::vector<uint32_t> current = c.initial;
    c.steps.resize(shape.steps);
    for (auto &st : c.steps) {
        st.slot = static_cast<uint32_t>(rng() % shape.live);
        st.size = log_uniform(rng, shape.min_size, shape.max_size);
        live_bytes = live_bytes - current[st.slot] + st.size;
        current[st.slot] = st.size;
        if (live_bytes > c.max_live_bytes)
            c.max_live_bytes = live_bytes;
    }
    return c;
}

inline const Churn &steady_churn()
{
    static const Churn c = make_churn(steady_shape);
    return c;
}

inline const Churn &large_churn()
{
    static const Churn c = make_churn(large_shape);
    return c;
}

// d: which live block (of b's fill) and how far into its requested size.
struct Query {
    uint32_t slot;
    uint32_t offset;
};

inline const std::vector<Query> &lookup_sequence()
{
    static const std::vector<Query> q = [] {
        std::mt19937_64 rng(0x6b657370'0000000du);
        const Churn &c = steady_churn();
        std::vector<Query> v(lookup_queries);
        for (auto &e : v) {
            e.slot = static_cast<uint32_t>(rng() % c.initial.size());
            e.offset = static_cast<uint32_t>(rng() % c.initial[e.slot]);
        }
        return v;
    }();
    return q;
}

// h: one append, to string `which`, of `bytes` bytes.
struct Append {
    uint32_t which;
    uint32_t bytes;
};

// Every string's appends, the strings interleaved at random: the first
// append to a string allocates it, each later one resizes it.
inline const std::vector<Append> &string_appends()
{
    static const std::vector<Append> v = [] {
        std::mt19937_64 rng(strings_seed);
        std::vector<Append> a(uint64_t{string_count} * appends_per_string);
        for (size_t k = 0; k < a.size(); ++k)
            a[k] = {static_cast<uint32_t>(k % string_count),
                    append_min + static_cast<uint32_t>(rng() % (append_max - append_min + 1))};
        std::shuffle(a.begin(), a.end(), rng);
        return a;
    }();
    return v;
}

inline const std::vector<uint32_t> &zeroed_sequence()
{
    static const std::vector<uint32_t> v = [] {
        std::mt19937_64 rng(zeroed_seed);
        std::vector<uint32_t> s(zeroed_sizes);
        for (auto &n : s)
            n = log_uniform(rng, zeroed_min, zeroed_max);
        return s;
    }();
    return v;
}

inline std::string describe(const ChurnShape &s)
{
    return std::to_string(s.live) + " live blocks, log-uniform " + std::to_string(s.min_size) + ".." +
           std::to_string(s.max_size) + " B, " + std::to_string(s.steps) +
           "-step sequence replayed; one op = one release + one allocation";
}

} // namespace bench
