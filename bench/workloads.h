// The workloads, written once over the adapter interface: the same bodies run
// under Google Benchmark's timer and, for instruction counts, between
// callgrind's collection toggles.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "adapters.h"
#include "params.h"

namespace bench {

// b and c (and f per thread): a live set of fixed size, churned in place.
template <class A> class ChurnRun {
public:
    explicit ChurnRun(const Churn &c) : c_(c), ptr_(c.initial.size()), size_(c.initial) {}

    // Opens the allocator and allocates the live set; false when it cannot.
    bool start(void *area, uint64_t bytes)
    {
        if (!a_.open(area, bytes))
            return false;
        opened_ = true;
        for (size_t k = 0; k < ptr_.size(); ++k)
            if ((ptr_[k] = a_.alloc(size_[k])) == nullptr)
                return false;
        return true;
    }

    // One release and one allocation; false when the allocation failed.
    bool step()
    {
        const Step s = c_.steps[next_];
        next_ = (next_ + 1) & (c_.steps.size() - 1);
        a_.release(ptr_[s.slot], size_[s.slot]);
        void *p = a_.alloc(s.size);
        ptr_[s.slot] = p;
        size_[s.slot] = s.size;
        return p != nullptr;
    }

    void finish()
    {
        if (!opened_)
            return;
        for (size_t k = 0; k < ptr_.size(); ++k)
            if (ptr_[k] != nullptr)
                a_.release(ptr_[k], size_[k]);
        a_.close();
        opened_ = false;
    }

    ~ChurnRun() { finish(); }
    ChurnRun(const ChurnRun &) = delete;
    ChurnRun &operator=(const ChurnRun &) = delete;

    A &allocator() { return a_; }
    void *block(size_t slot) const { return ptr_[slot]; }
    size_t steps_done_mod() const { return next_; }

private:
    const Churn &c_;
    A a_;
    std::vector<void *> ptr_;
    std::vector<uint32_t> size_;
    size_t next_ = 0;
    bool opened_ = false;
};

// a: one allocation and its release; false when the allocation failed.
template <class A> inline bool lifo_pair(A &a)
{
    void *p = a.alloc(lifo_size);
    benchmark::DoNotOptimize(p);
    if (p == nullptr)
        return false;
    a.release(p, lifo_size);
    return true;
}

// d: one size lookup of the live set of b, from the address the allocator
// accepts (the interior one when it can, else the block start).
template <class A> inline uint64_t lookup_one(ChurnRun<A> &run, const Query &q)
{
    auto *start = static_cast<uint8_t *>(run.block(q.slot));
    return run.allocator().lookup(start, start + q.offset);
}

// d_start: the same lookup from the block's own start.
template <class A> inline uint64_t lookup_start(ChurnRun<A> &run, const Query &q)
{
    auto *start = static_cast<uint8_t *>(run.block(q.slot));
    return run.allocator().lookup(start, start);
}

} // namespace bench
