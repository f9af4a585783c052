// The free lists of a static buddy: every list step (pop, unlink, push,
// count) of every operation goes through free_lists, which alone checks the
// links it meets and reports BUDDY_CHECK_LINKS.
//
// A free block's links live in the block itself, where a caller's overflow
// from the block below can reach them. The build's hardening policy
// (KESP_HARDENING, from the KESP_HARDENED option) decides what a step
// checks:
//  - 0, plain: no check at all, for callers that validate their own writes;
//  - 1, checked (the default): no write through a forged link lands outside
//    the block area, and no block is handed out that lies outside it or that
//    the map does not show as free;
//  - 2, strict: as checked, and a merge also poisons the mark and the links
//    of every block it absorbs, so that no stale free mark inside a merged
//    block can pass a pop (see absorbed()).
//
// What makes the checks few: only the library stores into a list head, and
// only the head itself or a block start that it has checked (or that fits
// by construction: a split's halves, a merged block). So a head's `next` is
// trusted; only links read from block memory are checked, once, before they
// are written through or stored into a head. A node n of a list of
// `bytes`-sized blocks fits when (n - base) <= total - bytes (one unsigned
// compare bounds both ends, a node below base wrapping to a huge offset) and
// n is aligned to `bytes`.
//  - pop of x = head->next: x's map byte is the list's free mark, x links
//    back to the head, its successor is the head or fits and links back;
//  - unlink of x (whose own place the caller has vouched for): both
//    neighbours are the head or fit, and both link back;
//  - push to the front: nothing (the front node is trusted, the pushed one
//    fits by construction);
//  - count: every node as a pop checks it.
// A step that fails writes nothing, reports the node at fault on behalf of
// the operation, and the operation stops with its failure value. For valid
// use every check holds, and the bytes written are exactly those of the
// plain list steps in dlist.h (but for strict's poisoning).
#pragma once

#include <cstdint>

#include "buddy_impl.h"

inline constexpr bool lists_checked = hardened;
inline constexpr bool lists_strict = hardened_strict;

// The map byte that strict hardening leaves at the first unit of an absorbed
// block: no free order (they are below 64), and no used mark, so neither a
// pop, a merge, a grow nor a lookup takes it for a block start.
inline constexpr uint8_t absorbed_mark = BUDDY_MAP_ORDER;

// Reports a free-list link that failed its check (BUDDY_CHECK_LINKS), on
// behalf of the allocator operation `function` of the static buddy `b`;
// `at` is the node whose links failed.
KESP_HIDDEN __attribute__((cold, noinline)) void report_broken_link(const sbuddy *b, const char *function,
                                                                     const void *at);

class free_lists {
public:
    // The header fields are copied once: stores into the map may alias the
    // header, and the copies keep the compiler from reading them again.
    free_lists(sbuddy *b, const char *function)
        : b_(b), function_(function), lists_(b->free_lists()), map_(b->map), base_(b->base),
          total_(b->total_size), smallest_(b->smallest_size), shift_(b->min_shift)
    {
    }

    bool empty(uint64_t k) const { return dlist_empty(&lists_[k]); }

    // Takes the first block off list k, which is not empty; null, reported,
    // when its links fail.
    [[nodiscard]] dlist_node *pop(uint64_t k) const
    {
        dlist_node *const head = &lists_[k];
        dlist_node *const x = head->next;
        dlist_node *const next = x->next;
        if constexpr (lists_checked) {
            const uint64_t bytes = smallest_ << k;
            if (!is_free(x, k) || x->prev != head || !neighbour_fits(next, head, bytes) || next->prev != x)
                [[unlikely]]
                return broken(x), nullptr;
        }
        head->next = next;
        next->prev = head;
        return x;
    }

    // Unlinks x, a free block of order k whose place the caller has vouched
    // for; false, reported and with nothing written, when its links fail.
    [[nodiscard]] bool unlink(dlist_node *x, uint64_t k) const
    {
        if (!unlinkable(x, k))
            return false;
        dlist_remove(x);
        return true;
    }

    // The check of unlink() alone, for an operation that must check every
    // node before it unlinks the first (then remove() each).
    [[nodiscard]] bool unlinkable(const dlist_node *x, uint64_t k) const
    {
        if constexpr (lists_checked) {
            const dlist_node *const head = &lists_[k];
            const dlist_node *const next = x->next;
            const dlist_node *const prev = x->prev;
            const uint64_t bytes = smallest_ << k;
            if (!neighbour_fits(next, head, bytes) || !neighbour_fits(prev, head, bytes) || next->prev != x ||
                prev->next != x) [[unlikely]]
                return broken(x), false;
        }
        return true;
    }

    // Unlinks x, for which unlinkable() has just passed.
    void remove(dlist_node *x) const { dlist_remove(x); }

    // Pushes x, a block of order k that fits by construction, to the front.
    void push(dlist_node *x, uint64_t k) const { dlist_push_front(&lists_[k], x); }

    // After a merge took x, a block of order k, off its list: under strict
    // hardening its first-unit mark and its links are poisoned, so that a
    // forged link to it finds no free block there (its mark is no order)
    // and no neighbour it links back to (its links are null). Otherwise
    // nothing, leaving the bytes as the plain release leaves them.
    void absorbed(dlist_node *x) const
    {
        if constexpr (lists_strict) {
            map_[unit_of(x)] = absorbed_mark;
            x->next = nullptr;
            x->prev = nullptr;
        }
    }

    // Counts list k's blocks into *n; false, reported, at the first node
    // that fails a pop's checks, so that a forged link ends the count
    // instead of leading it anywhere. The back links also end a cycle that
    // misses the head: the first node met again would need a second
    // predecessor.
    [[nodiscard]] bool count(uint64_t k, uint64_t *n) const
    {
        const dlist_node *const head = &lists_[k];
        const uint64_t bytes = smallest_ << k;
        uint64_t c = 0;
        const dlist_node *prev = head;
        for (const dlist_node *x = head->next; x != head; prev = x, x = x->next) {
            if constexpr (lists_checked) {
                if ((prev != head && !fits(x, bytes)) || !is_free(x, k) || x->prev != prev)
                    return broken(x), false;
            }
            ++c;
        }
        *n = c;
        return true;
    }

private:
    uint64_t unit_of(const dlist_node *x) const { return (reinterpret_cast<uintptr_t>(x) - base_) >> shift_; }

    // x lies wholly inside the block area, aligned to `bytes`.
    bool fits(const dlist_node *x, uint64_t bytes) const
    {
        const uintptr_t at = reinterpret_cast<uintptr_t>(x);
        return at - base_ <= total_ - bytes && (at & (bytes - 1)) == 0;
    }

    bool neighbour_fits(const dlist_node *x, const dlist_node *head, uint64_t bytes) const
    {
        return x == head || fits(x, bytes);
    }

    // The map shows a free block of order k at x, which fits.
    bool is_free(const dlist_node *x, uint64_t k) const { return map_[unit_of(x)] == k; }

    // Inline, so that the cold paths need no copy of the object in memory.
    [[gnu::always_inline]] void broken(const dlist_node *x) const { report_broken_link(b_, function_, x); }

    const sbuddy *b_;
    const char *function_;
    dlist_node *lists_;
    uint8_t *map_;
    uintptr_t base_;
    uint64_t total_;
    uint64_t smallest_;
    uint64_t shift_;
};
