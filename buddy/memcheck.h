// Memory-checker hooks: tell AddressSanitizer and Valgrind which bytes of a
// caller's area a user may touch. Built with KESP_MEMCHECK, each hook is a few
// client requests; without it, every hook is an empty inline function.
//
// What a user may touch: the first `size` bytes of each block that an
// allocation returned, for the size asked for. Everything else that the
// allocator holds is poisoned: the rest of each such block, every free block,
// the gap between the block map and the first block, and the tail of the area
// behind the last block. For AddressSanitizer the bookkeeping is poisoned
// too (allocator headers, free-list heads, the block map, region tables,
// context and client records), so that a user's stray write into it (past
// the front of the first block into the map, say) is reported; the files
// that read and write it are compiled without address instrumentation, and
// the few bookkeeping fills and moves that go through memset and memmove,
// which ASan checks whoever calls them, open their bytes around the call
// (memcheck_fill, memcheck_move). Valgrind checks every instruction, the
// library's included, so there the bookkeeping stays addressable.
//
// The allocator's own accesses to free blocks, which are the list links in
// their first 16 bytes, are the one place where it touches poisoned memory:
//  - AddressSanitizer: the buddy sources are compiled without address
//    instrumentation (buddy/CMakeLists.txt), so their plain loads and stores
//    are not checked, and free blocks are poisoned whole, links included;
//  - Valgrind checks every instruction, the library's included, so the 16
//    link bytes of a free block stay addressable and defined there and only
//    the rest of the block is poisoned. A release writes the links into the
//    block's first 16 bytes, so a block handed out for fewer than 16 bytes
//    keeps all 16 addressable there. A split writes the links of its new
//    upper halves while they are still inside a poisoned free block, so an
//    allocation runs with error reporting off for its thread, and the hook at
//    its end makes those links addressable.
//
// The ASan entry points are referenced weakly: a KESP_MEMCHECK library works
// in a process without the ASan runtime (under Valgrind, or plain), where the
// Valgrind requests cost a few instructions each and do nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "layout.h"
#include "tiling.h"

#include <cstring>

#ifdef KESP_MEMCHECK

#include <valgrind/memcheck.h>

extern "C" {
__attribute__((weak)) void __asan_poison_memory_region(void const volatile *addr, size_t size);
__attribute__((weak)) void __asan_unpoison_memory_region(void const volatile *addr, size_t size);
}

// Bytes at the start of a free block that hold its links.
inline constexpr uint64_t memcheck_link_bytes = sizeof(dlist_node);

static inline void *memcheck_ptr(uintptr_t a)
{
    return reinterpret_cast<void *>(a);
}

// [from, to) is none of the user's business.
static inline void memcheck_forbid(uintptr_t from, uintptr_t to)
{
    if (to <= from)
        return;
    if (__asan_poison_memory_region != nullptr)
        __asan_poison_memory_region(memcheck_ptr(from), to - from);
    (void)VALGRIND_MAKE_MEM_NOACCESS(memcheck_ptr(from), to - from);
}

// [from, to) is bookkeeping: poisoned for ASan only (see above).
static inline void memcheck_forbid_bookkeeping(uintptr_t from, uintptr_t to)
{
    if (to > from && __asan_poison_memory_region != nullptr)
        __asan_poison_memory_region(memcheck_ptr(from), to - from);
}

// The memset of n bytes of poisoned bookkeeping at p, opened around the call.
static inline void memcheck_fill(void *p, int value, size_t n)
{
    if (__asan_unpoison_memory_region != nullptr)
        __asan_unpoison_memory_region(p, n);
    std::memset(p, value, n);
    if (__asan_poison_memory_region != nullptr)
        __asan_poison_memory_region(p, n);
}

// The memmove of n bytes within poisoned bookkeeping, opened around the call.
static inline void memcheck_move(void *to, const void *from, size_t n)
{
    if (__asan_unpoison_memory_region != nullptr) {
        __asan_unpoison_memory_region(to, n);
        __asan_unpoison_memory_region(from, n);
    }
    std::memmove(to, from, n);
    if (__asan_poison_memory_region != nullptr) {
        __asan_poison_memory_region(to, n);
        __asan_poison_memory_region(from, n);
    }
}

// A free block: poisoned whole for ASan, all but its links for Valgrind.
static inline void memcheck_forbid_free_block(uintptr_t start, uint64_t bytes)
{
    if (__asan_poison_memory_region != nullptr)
        __asan_poison_memory_region(memcheck_ptr(start), bytes);
    (void)VALGRIND_MAKE_MEM_NOACCESS(memcheck_ptr(start + memcheck_link_bytes), bytes - memcheck_link_bytes);
    (void)VALGRIND_MAKE_MEM_DEFINED(memcheck_ptr(start), memcheck_link_bytes);
}

// An area handed to buddy_init, or a region handed back through cb_free:
// whatever it held before, all of it is addressable to its new owner, its
// contents undefined.
static inline void memcheck_hand_over(uintptr_t from, uintptr_t to)
{
    if (to <= from)
        return;
    if (__asan_unpoison_memory_region != nullptr)
        __asan_unpoison_memory_region(memcheck_ptr(from), to - from);
    (void)VALGRIND_MAKE_MEM_UNDEFINED(memcheck_ptr(from), to - from);
}

// A static buddy just built over an area that ends at `end`: every block is
// free, so the gap, the blocks and the tail are poisoned. The tiling is read
// from the map, where buddy_init wrote each free block's order at its first
// unit.
static inline void memcheck_built(const sbuddy *b, uintptr_t end)
{
    const uintptr_t map_end = reinterpret_cast<uintptr_t>(b->map) + b->unit_count;
    if (b->unit_count == 0) {
        memcheck_forbid(map_end, end);
        memcheck_forbid_bookkeeping(reinterpret_cast<uintptr_t>(b), end);
        return;
    }
    // One poisoning from the header to the first block: ASan keeps one
    // addressable prefix per 8-byte granule, so the map's last bytes and the
    // gap after them must not be poisoned apart.
    memcheck_forbid(map_end, b->base);
    memcheck_forbid_bookkeeping(reinterpret_cast<uintptr_t>(b), b->base);
    tiling_walker walk(b);
    for (tiling_block blk; walk.next(&blk);)
        memcheck_forbid_free_block(blk.address, blk.size);
    memcheck_forbid(b->base + b->total_size, end);
}

// Valgrind: allocation writes links inside poisoned free blocks; its thread
// reports nothing while the scope lives.
class memcheck_quiet {
public:
    memcheck_quiet() { VALGRIND_DISABLE_ERROR_REPORTING; }
    ~memcheck_quiet() { VALGRIND_ENABLE_ERROR_REPORTING; }
    memcheck_quiet(const memcheck_quiet &) = delete;
    memcheck_quiet &operator=(const memcheck_quiet &) = delete;
};

// `block` of order `order` now belongs to a request of `size` bytes. Every
// split half that the allocation left behind gets its links made addressable
// for Valgrind. Those halves are the blocks that follow `block` in the
// tiling: the half of order k lies at block + (smallest << k), where the
// block and the halves of orders below k end, so a walk from `block` meets
// them one order apart. They stop where `block` is no longer the lower half
// at the next order, or where the next block is not a free one of it.
static inline void memcheck_allocated(const sbuddy *b, uintptr_t block, uint64_t order, uint64_t size)
{
    const uint64_t bytes = b->smallest_size << order;
    const uint64_t used = size < bytes ? size : bytes;
    if (__asan_unpoison_memory_region != nullptr)
        __asan_unpoison_memory_region(memcheck_ptr(block), used);
    const uint64_t valgrind_used = used > memcheck_link_bytes ? used : memcheck_link_bytes;
    (void)VALGRIND_MAKE_MEM_UNDEFINED(memcheck_ptr(block), valgrind_used);
    (void)VALGRIND_MAKE_MEM_NOACCESS(memcheck_ptr(block + valgrind_used), bytes - valgrind_used);
    if (RUNNING_ON_VALGRIND == 0)
        return;
    tiling_walker walk(b, (block - b->base) >> b->min_shift);
    tiling_block half;
    if (!walk.next(&half)) // the block itself
        return;
    for (uint64_t k = order; k + 1 < b->order_count; ++k) {
        if ((block & (b->smallest_size << k)) || !walk.next(&half) || half.mark != k)
            break;
        (void)VALGRIND_MAKE_MEM_DEFINED(memcheck_ptr(half.address), memcheck_link_bytes);
    }
}

// A release ended with the free block [start, start + bytes), merged buddies
// included.
static inline void memcheck_released(uintptr_t start, uint64_t bytes)
{
    memcheck_forbid_free_block(start, bytes);
}

// A block in use that a resize reshapes or a move copies from: all of its
// bytes become addressable. What the request made addressable keeps its
// state; the rest (past the size asked for) becomes addressable and
// undefined for Valgrind, whose addressable part of a block in use is always
// a prefix, found by asking where it ends.
static inline void memcheck_open_block(uintptr_t block, uint64_t bytes)
{
    if (__asan_unpoison_memory_region != nullptr)
        __asan_unpoison_memory_region(memcheck_ptr(block), bytes);
    if (RUNNING_ON_VALGRIND == 0)
        return;
    VALGRIND_DISABLE_ERROR_REPORTING;
    const uintptr_t first_closed = VALGRIND_CHECK_MEM_IS_ADDRESSABLE(memcheck_ptr(block), bytes);
    VALGRIND_ENABLE_ERROR_REPORTING;
    if (first_closed != 0)
        (void)VALGRIND_MAKE_MEM_UNDEFINED(memcheck_ptr(first_closed), block + bytes - first_closed);
}

// An open block of `bytes` now serves a request of `size`: everything past
// the request is closed again, as after an allocation of that size (for
// Valgrind, never the first 16 bytes, where a release writes the links).
static inline void memcheck_reshaped(uintptr_t block, uint64_t bytes, uint64_t size)
{
    const uint64_t used = size < bytes ? size : bytes;
    if (__asan_poison_memory_region != nullptr)
        __asan_poison_memory_region(memcheck_ptr(block + used), bytes - used);
    const uint64_t valgrind_used = used > memcheck_link_bytes ? used : memcheck_link_bytes;
    (void)VALGRIND_MAKE_MEM_NOACCESS(memcheck_ptr(block + valgrind_used), bytes - valgrind_used);
}

#else

class memcheck_quiet {
public:
    // User-provided, so that an unused scope draws no warning.
    memcheck_quiet() {}
    ~memcheck_quiet() {}
    memcheck_quiet(const memcheck_quiet &) = delete;
    memcheck_quiet &operator=(const memcheck_quiet &) = delete;
};
static inline void memcheck_hand_over(uintptr_t, uintptr_t) {}
static inline void memcheck_forbid_bookkeeping(uintptr_t, uintptr_t) {}
static inline void memcheck_fill(void *p, int value, size_t n)
{
    std::memset(p, value, n);
}
static inline void memcheck_move(void *to, const void *from, size_t n)
{
    std::memmove(to, from, n);
}
static inline void memcheck_built(const sbuddy *, uintptr_t) {}
static inline void memcheck_allocated(const sbuddy *, uintptr_t, uint64_t, uint64_t) {}
static inline void memcheck_released(uintptr_t, uint64_t) {}
static inline void memcheck_open_block(uintptr_t, uint64_t) {}
static inline void memcheck_reshaped(uintptr_t, uint64_t, uint64_t) {}

#endif
