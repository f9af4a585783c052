// h and i: resizing and zeroed allocation. The calls they need are overloads
// of resize() and zeroed() here rather than adapter members, since adapters.h
// also builds against the landed revision's header, which may lack them:
//   void *resize(A &, void *block, uint64_t old_size, uint64_t size)   the block, moved or not; null on failure
//   void *zeroed(A &, uint64_t size)        a block of `size` zero bytes, null on failure
// Each timed iteration is a whole chain (a doubling, or every string
// built and released), whose allocations and releases are counted in; the
// figure is per resize, through items_per_second. `in_place` is the share of
// resizes that returned their argument.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "adapters.h"
#include "arena.h"
#include "params.h"

namespace bench {

inline void *resize(StaticBuddy &a, void *p, uint64_t, uint64_t n)
{
    return buddy_realloc(a.h, p, n);
}
inline void *zeroed(StaticBuddy &a, uint64_t n)
{
    return buddy_calloc(a.h, 1, n);
}

template <uint32_t Flags> void *resize(KespClient<Flags> &a, void *p, uint64_t, uint64_t n)
{
    return kesp_realloc(a.client, p, n);
}
template <uint32_t Flags> void *zeroed(KespClient<Flags> &a, uint64_t n)
{
    return kesp_calloc(a.client, 1, n);
}

inline void *resize(Glibc &, void *p, uint64_t, uint64_t n)
{
    return std::realloc(p, n);
}
inline void *zeroed(Glibc &, uint64_t n)
{
    return std::calloc(1, n);
}

// The pool has no resize: a new block, the copy, the release.
inline void *resize(Pmr &a, void *p, uint64_t old, uint64_t n)
{
    void *q = a.alloc(n);
    if (q != nullptr) {
        std::memcpy(q, p, old < n ? old : n);
        a.release(p, old);
    }
    return q;
}
inline void *zeroed(Pmr &a, uint64_t n)
{
    void *p = a.alloc(n);
    return p != nullptr ? std::memset(p, 0, n) : nullptr;
}

// h: the same pool with the process heap upstream instead of a monotonic
// buffer. Blocks above the pool's largest go upstream, and a monotonic buffer
// never takes them back, so a doubling repeated to 16 MiB would use up any
// area; upstream glibc reuses them as it would for its own row.
struct PmrOverHeap : Pmr {
    bool open(void *, uint64_t)
    {
        std::pmr::pool_options opts;
        opts.largest_required_pool_block = large_shape.max_size;
        pool.emplace(opts, std::pmr::new_delete_resource());
        return true;
    }
};

inline constexpr uint64_t resize_area = uint64_t{256} << 20;

inline int doubling_resizes(uint64_t last)
{
    int n = 0;
    for (uint64_t s = double_first; s < last; s *= 2)
        ++n;
    return n;
}

// One chain: double_first bytes doubled up to `last`, the new last byte
// written after each resize so that the block is really used; the first byte,
// written once, must survive every move. Counts the resizes done in place;
// false when a resize failed or lost the bytes.
template <class A> bool doubling_chain(A &a, uint64_t last, uint64_t &in_place)
{
    auto *p = static_cast<unsigned char *>(a.alloc(double_first));
    if (p == nullptr)
        return false;
    p[0] = 0xa5;
    for (uint64_t s = double_first; s < last; s *= 2) {
        auto *q = static_cast<unsigned char *>(resize(a, p, s, 2 * s));
        if (q == nullptr) {
            a.release(p, s);
            return false;
        }
        in_place += q == p;
        q[2 * s - 1] = 1;
        p = q;
    }
    const bool kept = p[0] == 0xa5;
    a.release(p, last);
    return kept;
}

// Every string of string_appends() built and then released; each append
// writes its bytes. Counts the resizes done in place.
template <class A> class StringBuild {
public:
    StringBuild() : ptr_(string_count), len_(string_count) {}

    bool operator()(A &a, uint64_t &in_place)
    {
        bool ok = true;
        for (const Append &x : string_appends()) {
            unsigned char *&p = ptr_[x.which];
            uint64_t &len = len_[x.which];
            auto *q = static_cast<unsigned char *>(p == nullptr ? a.alloc(x.bytes) : resize(a, p, len, len + x.bytes));
            if (q == nullptr) {
                ok = false;
                break;
            }
            in_place += q == p;
            std::memset(q + len, static_cast<int>(x.which), x.bytes);
            p = q;
            len += x.bytes;
        }
        for (uint32_t k = 0; k < string_count; ++k) {
            if (ptr_[k] != nullptr)
                a.release(ptr_[k], len_[k]);
            ptr_[k] = nullptr;
            len_[k] = 0;
        }
        return ok;
    }

    static uint64_t resizes_per_run() { return string_appends().size() - string_count; }

private:
    std::vector<unsigned char *> ptr_;
    std::vector<uint64_t> len_;
};

// One benchmark of h: `make_run()` gives the callable that does one timed
// iteration, run(a, in_place), false on failure; `resizes` per iteration.
// The iteration count is fixed: glibc's realloc switches between extending
// into the top of its heap and copying, depending on what the process
// allocated before, and a count estimated in the fast state would then run
// for minutes.
template <class A, class MakeRun>
void register_resizing(const std::string &name, uint64_t resizes, benchmark::IterationCount iterations,
                       MakeRun make_run)
{
    benchmark::RegisterBenchmark((name + "/" + A::name).c_str(), [resizes, make_run](benchmark::State &st) {
        A a;
        if (!a.open(main_slot(), resize_area)) {
            st.SkipWithError("open failed");
            return;
        }
        auto run = make_run();
        uint64_t in_place = 0;
        for (auto _ : st)
            if (!run(a, in_place)) {
                st.SkipWithError("a resize failed or lost the bytes");
                break;
            }
        const uint64_t total = static_cast<uint64_t>(st.iterations()) * resizes;
        st.SetItemsProcessed(static_cast<int64_t>(total));
        st.counters["in_place"] = total ? static_cast<double>(in_place) / static_cast<double>(total) : 0.0;
        a.close();
    })->Iterations(iterations);
}

// h for one adapter: both doublings and the strings.
template <class A> void register_resize()
{
    const auto doubling = [](uint64_t last) {
        return [last] { return [last](A &a, uint64_t &in_place) { return doubling_chain(a, last, in_place); }; };
    };
    register_resizing<A>("h_double_full", doubling_resizes(double_last), double_full_iterations,
                         doubling(double_last));
    register_resizing<A>("h_double_small", doubling_resizes(double_small_last), double_small_iterations,
                         doubling(double_small_last));
    register_resizing<A>("h_strings", StringBuild<A>::resizes_per_run(), strings_iterations,
                         [] { return StringBuild<A>(); });
}

// i: one zeroed allocation and its release per op. Three bytes of each block
// are checked and then written, so that a block used again is dirty and its
// clearing cannot be left out.
template <class A> void register_zeroed()
{
    benchmark::RegisterBenchmark((std::string("i_zeroed/") + A::name).c_str(), [](benchmark::State &st) {
        A a;
        if (!a.open(main_slot(), resize_area)) {
            st.SkipWithError("open failed");
            return;
        }
        const std::vector<uint32_t> &sizes = zeroed_sequence();
        size_t i = 0;
        unsigned nonzero = 0;
        for (auto _ : st) {
            const uint32_t n = sizes[i];
            i = (i + 1) & (sizes.size() - 1);
            auto *p = static_cast<unsigned char *>(zeroed(a, n));
            if (p == nullptr) {
                st.SkipWithError("allocation failed");
                break;
            }
            nonzero += (p[0] | p[n / 2] | p[n - 1]) != 0;
            p[0] = p[n / 2] = p[n - 1] = 1;
            benchmark::DoNotOptimize(p);
            a.release(p, n);
        }
        if (nonzero != 0)
            st.SkipWithError("a zeroed block was not zero");
        a.close();
    });
}

} // namespace bench
