// Resizing, zeroed and aligned allocation, for both allocator kinds.
//
// A block of order k at B, resized to serve a request of order n, in the
// static buddy that holds it (s = smallest size):
//
//   n <= k   in place:  [B: n | free n | free n+1 | ... | free k-1]
//            the upper halves B + (s << j), j = n .. k-1, become free blocks
//            of order j, each at the front of its list, exactly as their
//            releases would leave them: the buddy of each half holds B,
//            which stays in use, so none of them merges.
//   n > k    in place when B is aligned to s << n and every B + (s << j),
//            j = k .. n-1, is a free block of exactly order j inside the
//            block area: they leave their lists and B's span is marked anew.
//            Otherwise: a new block from the allocator's own alloc, a copy
//            of min(old block, request) bytes, the old block's release.
//
// Invariants: every static buddy invariant holds after each call (tiling,
// marks, lists, eager merging); a call that fails, or that names no live
// block, changes nothing. In an extendable heap the in-place work stays in
// B's region and leaves its live count alone (one block before, one after);
// a move goes through the heap's alloc and free, so growth, `current` and
// giving regions back follow their usual rules. The memory-checker view ends
// as an allocation of the new size would leave it, contents kept.

#include <cstring>

#include "buddy_impl.h"
#include "checked.h"
#include "diagnostic.h"
#include "free_lists.h"
#include "memcheck.h"
#include "refusal.h"

namespace {

void *ptr_at(uintptr_t a)
{
    return reinterpret_cast<void *>(a);
}

dlist_node *node_at(uintptr_t a)
{
    return reinterpret_cast<dlist_node *>(a);
}

// The order that serves `size` bytes, as sbuddy_alloc computes it: at or
// above order_count when no block of this buddy can.
uint64_t order_for(const sbuddy *b, uint64_t size)
{
    const uint64_t a = size > b->smallest_size ? size : b->smallest_size;
    return static_cast<uint64_t>(std::bit_width(a - 1)) - b->min_shift;
}

void mark_used(const sbuddy *b, uintptr_t block, uint64_t order)
{
    memcheck_fill(sbuddy_mark_of(b, block), static_cast<int>(BUDDY_MAP_USED | order), uint64_t{1} << order);
}

void shrink_in_place(sbuddy *b, uintptr_t block, uint64_t k, uint64_t n, uint64_t size)
{
    const uint64_t s = b->smallest_size;
    const free_lists lists(b, "buddy_realloc");
    memcheck_open_block(block, s << k);
    uint8_t *const marks = sbuddy_mark_of(b, block);
    for (uint64_t j = n; j < k; ++j) {
        marks[uint64_t{1} << j] = static_cast<uint8_t>(j);
        lists.push(node_at(block + (s << j)), j);
    }
    // The halves' other units keep their stale used marks, as after a
    // release: lookup rejects them because B's first unit now says order n.
    mark_used(b, block, n);
    memcheck_reshaped(block, s << n, size);
    for (uint64_t j = n; j < k; ++j)
        memcheck_released(block + (s << j), s << j);
}

// Whether the block grew; *broken when it did not because a free block it
// would absorb has links that fail their check (nothing changed).
bool grow_in_place(sbuddy *b, uintptr_t block, uint64_t k, uint64_t n, uint64_t size, bool *broken)
{
    const uint64_t s = b->smallest_size;
    if (n >= b->order_count || (block & ((s << n) - 1)) != 0 || block - b->base + (s << n) > b->total_size)
        return false;
    // B + (s << j) starts a block (those below it tile [B, B + (s << j))),
    // and one that is not aligned to s << (j + 1) cannot start a free block
    // above order j: a first-unit byte of exactly j means a free block of j.
    for (uint64_t j = k; j < n; ++j)
        if (*sbuddy_mark_of(b, block + (s << j)) != j)
            return false;
    // Each half is on a list of its own order, so checking them all before
    // the first unlink is checking what each unlink will meet.
    const free_lists lists(b, "buddy_realloc");
    for (uint64_t j = k; j < n; ++j)
        if (!lists.unlinkable(node_at(block + (s << j)), j)) {
            *broken = true;
            return false;
        }
    memcheck_open_block(block, s << k);
    for (uint64_t j = k; j < n; ++j)
        lists.remove(node_at(block + (s << j)));
    mark_used(b, block, n);
    memcheck_hand_over(block + (s << k), block + (s << n));
    memcheck_reshaped(block, s << n, size);
    return true;
}

// The static buddy that holds `address`, or null when none does (also for
// a header that names neither kind).
sbuddy *static_holding(buddy_allocator *handle, uintptr_t address)
{
    const buddy_kind kind = kind_of(handle);
    if (kind == buddy_kind::static_buddy)
        return as_sbuddy(handle);
    if (kind == buddy_kind::unknown)
        return nullptr;
    const ebuddy *e = as_ebuddy(handle);
    const uint64_t i = ebuddy_region_index(e, address);
    return i == e->region_count ? nullptr : as_sbuddy(e->regions()[i].static_buddy);
}

// An allocation through the allocator's own alloc, and when it failed why:
// for an extendable one, a full table or a refused growth; else no block.
outcome<void *> allocated(buddy_allocator *handle, uint64_t size)
{
    void *p = buddy_alloc_quiet(handle, size);
    if (p != nullptr)
        return {p, {}};
    return {nullptr, {is_kind(handle, buddy_kind::extendable) ? ebuddy_refusal(as_ebuddy(handle))
                                                              : uint32_t{KESP_REASON_NO_BLOCK}}};
}

} // namespace

// The three calls without reports: each returns why it failed, for the
// public entries below and for the manager, which reports in its own terms.
// A release by realloc (size 0) succeeds with a null block and no reason.
outcome<void *> buddy_realloc_quiet(buddy_allocator *handle, void *address, uint64_t size)
{
    // A null address allocates even for size 0, as buddy_alloc(handle, 0).
    if (address == nullptr)
        return allocated(handle, size);
    if (size == 0) {
        if (!buddy_release_quiet(handle, address))
            return {nullptr, {KESP_REASON_NOT_LIVE}};
        return {nullptr, {}};
    }
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    sbuddy *b = static_holding(handle, a);
    uintptr_t block;
    unsigned k;
    if (b == nullptr || !sbuddy_find_allocated(b, a, &block, &k))
        return {nullptr, {KESP_REASON_NOT_LIVE}};
    const uint64_t n = order_for(b, size);
    if (n <= k) {
        shrink_in_place(b, block, k, n, size);
        return {ptr_at(block), {}};
    }
    bool broken = false;
    if (grow_in_place(b, block, k, n, size, &broken))
        return {ptr_at(block), {}};
    if (broken)
        return {nullptr, {KESP_REASON_CORRUPTION}};

    // The old block is still held, so the new one can never overlap it.
    const outcome<void *> fresh = allocated(handle, size);
    if (fresh.value == nullptr)
        return fresh;
    const uint64_t bytes = b->smallest_size << k;
    memcheck_open_block(block, bytes);
    std::memcpy(fresh.value, ptr_at(block), bytes < size ? bytes : size);
    (void)buddy_release_quiet(handle, ptr_at(block));
    return fresh;
}

outcome<void *> buddy_calloc_quiet(buddy_allocator *handle, uint64_t count, uint64_t size)
{
    uint64_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes))
        return {nullptr, {KESP_REASON_OVERFLOW}};
    const outcome<void *> p = allocated(handle, bytes);
    // The requested bytes only: the rest of the block is not the user's.
    if (p.value != nullptr)
        std::memset(p.value, 0, bytes);
    return p;
}

outcome<void *> buddy_alloc_aligned_quiet(buddy_allocator *handle, uint64_t size, uint64_t alignment)
{
    if (!std::has_single_bit(alignment))
        return {nullptr, {KESP_REASON_BAD_ARGUMENT, 3}};
    // Blocks are aligned to their own size: one of `alignment` bytes is
    // aligned enough. Only `size` of its bytes are the user's.
    const outcome<void *> p = allocated(handle, size >= alignment ? size : alignment);
    if (p.value != nullptr && size < alignment)
        memcheck_reshaped(reinterpret_cast<uintptr_t>(p.value), alignment, size);
    return p;
}

void *buddy_realloc(buddy_allocator *handle, void *address, uint64_t size)
{
    KESP_CHECKED_ALLOCATOR(handle, "buddy_realloc");
    const outcome<void *> p = buddy_realloc_quiet(handle, address, size);
    if (p.why)
        kesp_refuse(p.why, "buddy_realloc", handle, diag_arg(address), size);
    return p.value;
}

void *buddy_calloc(buddy_allocator *handle, uint64_t count, uint64_t size)
{
    KESP_CHECKED_ALLOCATOR(handle, "buddy_calloc");
    const outcome<void *> p = buddy_calloc_quiet(handle, count, size);
    if (p.value == nullptr)
        kesp_refuse(p.why, "buddy_calloc", handle, count, size);
    return p.value;
}

void *buddy_alloc_aligned(buddy_allocator *handle, uint64_t size, uint64_t alignment)
{
    KESP_CHECKED_ALLOCATOR(handle, "buddy_alloc_aligned");
    const outcome<void *> p = buddy_alloc_aligned_quiet(handle, size, alignment);
    if (p.value == nullptr)
        kesp_refuse(p.why, "buddy_alloc_aligned", handle, size, alignment);
    return p.value;
}
