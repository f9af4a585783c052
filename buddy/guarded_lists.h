// Free-list steps that check before they write.
//
// A free block's links live in the block itself, where a caller's overflow
// from the block below can reach them. So the static buddy checks every
// node before it writes through it or hands it out:
//  - a block taken off a list (an allocation's pop, a merge's removal of the
//    buddy) must be what the map says a free block of that order is: wholly
//    inside the block area, aligned to its size, with that order's free mark
//    on its first unit;
//  - each node written through on the way (the taken block's neighbours,
//    the first node of a list that gets a block in front of it) must be the
//    list's own head, or a node inside the block area aligned to the list's
//    block size, and must link back.
// A node that fails gets nothing written through it: the operation reports
// the corruption and stops with its failure value. The neighbours' map bytes
// are not read: a neighbour that is no free block of that order is caught
// when it is itself taken, and until then every write through it stays at
// an aligned place inside the block area. So no forged link makes a write
// outside the area or hands out a block the map does not show as free.
//
// For valid use every check holds, and the bytes written are exactly those
// of the plain list steps in dlist.h.
#pragma once

#include <cstdint>

#include "buddy_impl.h"

// The block area as the checks see it, read once per operation (stores into
// the map may alias the header, so the fields are copied).
struct free_area {
    uintptr_t base;
    uint64_t total;
    const uint8_t *map;
    uint64_t shift;

    explicit free_area(const sbuddy *b) : base(b->base), total(b->total_size), map(b->map), shift(b->min_shift) {}

    // x is a block start that lies wholly inside the block area, aligned
    // to `bytes`.
    bool fits(uintptr_t x, uint64_t bytes) const
    {
        const uintptr_t offset = x - base;
        return offset < total && total - offset >= bytes && (x & (bytes - 1)) == 0;
    }

    // A free block of order k (`bytes` = its size) can start at x.
    bool holds_free(const dlist_node *x, uint64_t bytes, uint64_t k) const
    {
        const uintptr_t at = reinterpret_cast<uintptr_t>(x);
        return fits(at, bytes) && map[(at - base) >> shift] == k;
    }

    // A node of a list of `bytes`-sized blocks that may be written through.
    bool writable(const dlist_node *x, const dlist_node *head, uint64_t bytes) const
    {
        const uintptr_t at = reinterpret_cast<uintptr_t>(x);
        return x == head || (at - base < total && (at & (bytes - 1)) == 0);
    }

    // Both neighbours of x may be written through and link back to x.
    bool links_sound(const dlist_node *x, const dlist_node *head, uint64_t bytes) const
    {
        const dlist_node *const next = x->next;
        const dlist_node *const prev = x->prev;
        return writable(next, head, bytes) && writable(prev, head, bytes) && next->prev == x && prev->next == x;
    }

    // Unlinks x, whose own place the caller has checked, once its
    // neighbours are sound; false, with nothing written, when they are not.
    [[nodiscard]] bool unlink(dlist_node *x, const dlist_node *head, uint64_t bytes) const
    {
        if (!links_sound(x, head, bytes))
            return false;
        dlist_remove(x);
        return true;
    }

    // Takes the first block off a non-empty list after the checks above:
    // the block, which must link back to the head, and its successor, the
    // one node written through. (A block linked to itself would otherwise
    // pass its successor's back link and stay at the front, handed out
    // again by the next pop.)
    [[nodiscard]] dlist_node *pop(dlist_node *head, uint64_t bytes, uint64_t k) const
    {
        dlist_node *const x = head->next;
        dlist_node *const next = x->next;
        if (!holds_free(x, bytes, k) || x->prev != head || !writable(next, head, bytes) || next->prev != x)
            return nullptr;
        head->next = next;
        next->prev = head;
        return x;
    }

    // Counts list k's blocks, each checked as a pop checks it and no more
    // than the block area can hold, so that a forged link ends the count
    // instead of leading it anywhere; false at the first node that fails,
    // left in *at.
    [[nodiscard]] bool count(const dlist_node *head, uint64_t bytes, uint64_t k, uint64_t *n,
                             const dlist_node **at) const
    {
        const uint64_t most = total / bytes;
        uint64_t c = 0;
        const dlist_node *prev = head;
        for (const dlist_node *x = head->next; x != head; prev = x, x = x->next) {
            if (c == most || !holds_free(x, bytes, k) || x->prev != prev) {
                *at = x;
                return false;
            }
            ++c;
        }
        *n = c;
        return true;
    }

    // A list's first node, which a push to the front writes through, may be
    // written and links back to the head.
    [[nodiscard]] bool front_sound(const dlist_node *head, uint64_t bytes) const
    {
        const dlist_node *const first = head->next;
        return writable(first, head, bytes) && first->prev == head;
    }
};

// Reports a free-list link that failed its check (BUDDY_CHECK_LINKS), on
// behalf of the allocator operation `function` of the static buddy `b`;
// `at` is the node whose links failed.
KESP_HIDDEN __attribute__((cold, noinline)) void report_broken_link(const sbuddy *b, const char *function,
                                                                     const void *at);
