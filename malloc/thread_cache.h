// A thread's cache of small blocks in front of its heap: blocks it released
// lately (and blocks other threads released to it, in owned mode), one list
// per order, taken first by its next request of that order, so that the
// common malloc and free neither split nor merge.
//
// In owned mode, where runs (runs.h) take the sizes up to 2 KiB, the cache
// holds the buddy's blocks from 4 KiB on, and a thread's first small blocks
// (those of its small heap, before runs begin).
//
// Invariants: every cached block is a live block of the thread's own
// client (to the heap, and to its walk and checker, an allocated block),
// tagged as held by the layer (heap.cpp: its second word), linked through
// its first word; a list holds at most limit(order) blocks; `bytes` is the
// sum of their sizes. Only the thread touches its cache. The heap takes
// the blocks back when a list is full (half of it), at the thread's end,
// at malloc_trim and before figures or a walk of the heap are taken.
#pragma once

#include <array>
#include <cstdint>

namespace layer {

struct thread_cache {
    static constexpr unsigned orders = 12;         // 16 bytes to 32 KiB
    static constexpr uint64_t bytes_per_order = 128 * 1024;

    void *head[orders];
    uint32_t count[orders];
    uint64_t bytes;

    // Blocks of an order that a list keeps: 64 of the small ones, fewer of
    // the larger (128 KiB of them), 4 at least.
    static constexpr uint32_t limit(unsigned order)
    {
        const uint64_t by_bytes = bytes_per_order >> (order + 4);
        return by_bytes > 64 ? 64 : by_bytes < 4 ? 4 : static_cast<uint32_t>(by_bytes);
    }


    // The order of a request (0 for 16 bytes and less), or `orders` for one
    // the cache does not serve.
    static unsigned order_of_request(uint64_t size)
    {
        if (size <= 16)
            return 0;
        if (size > (uint64_t{16} << (orders - 1)))
            return orders;
        return static_cast<unsigned>(64 - __builtin_clzll(size - 1)) - 4;
    }

    void *take(unsigned order)
    {
        void *p = head[order];
        if (p != nullptr) {
            head[order] = *static_cast<void **>(p);
            --count[order];
            bytes -= uint64_t{16} << order;
        }
        return p;
    }

    // False when the list is full.
    bool put(unsigned order, void *block);
};

// thread_cache::limit, looked up: a release asks it each time.
inline constexpr std::array<uint32_t, thread_cache::orders> cache_limits = [] {
    std::array<uint32_t, thread_cache::orders> a{};
    for (unsigned k = 0; k < thread_cache::orders; ++k)
        a[k] = thread_cache::limit(k);
    return a;
}();

inline bool thread_cache::put(unsigned order, void *block)
{
    if (count[order] >= cache_limits[order])
        return false;
    *static_cast<void **>(block) = head[order];
    head[order] = block;
    ++count[order];
    bytes += uint64_t{16} << order;
    return true;
}

} // namespace layer
