// The private heap of the exit report: a static buddy over a reservation of
// its own, made the first time it is needed. A thread allocates from it
// while it is set for that thread (set_side_heap): the report draws the map
// with stdio and the C heap while it holds the context lock, which the
// process heap would need to grow.
//
// Invariants: made once, by the one thread that draws the report, and never
// given back; a block of it is told by its address alone (on_side_heap),
// whichever thread releases it.

#include "heap_parts.h"

#include <cerrno>

namespace layer {

__thread bool thread_on_side_heap __attribute__((tls_model("initial-exec")));

namespace {

constexpr uint64_t side_heap_bytes = 256 * MiB;
buddy_allocator *side_heap;
uintptr_t side_base;

} // namespace

bool on_side_heap(const void *address)
{
    return side_heap != nullptr && reinterpret_cast<uintptr_t>(address) - side_base < side_heap_bytes;
}

void *side_allocate(size_t size, size_t alignment)
{
    if (side_heap == nullptr) {
        void *m = reserve(side_heap_bytes);
        if (m == nullptr)
            return nullptr;
        side_base = reinterpret_cast<uintptr_t>(m);
        side_heap = buddy_init(m, side_heap_bytes, 64);
    }
    void *p = alignment <= 64 ? buddy_alloc(side_heap, size) : buddy_alloc_aligned(side_heap, size, alignment);
    if (p == nullptr)
        errno = ENOMEM;
    return p;
}

uint64_t side_size(const void *address)
{
    return buddy_msize(side_heap, address);
}

void side_release(void *address)
{
    buddy_free(side_heap, address);
}

void set_side_heap(bool on)
{
    thread_on_side_heap = on;
}

} // namespace layer
