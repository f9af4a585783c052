// The addresses that other threads release of a thread's blocks (owned
// mode's, and its runs' objects in every mode), on their way to that
// thread, which alone may look them up in its heap. A bounded queue of many producers and one consumer (each cell says
// by its sequence number whether it is free for a producer's lap or filled
// for the consumer's), in memory of the layer's own: a release from another
// thread writes nothing into the block, so that a pointer proved invalid
// only by its owner's lookup has harmed nothing.
//
// Invariants: cell i of lap L has sequence L * capacity + i when free and
// one more once filled, stored less i (so that memory that reads as zero is
// an empty ring: a fresh ring costs no page until a release reaches it);
// `tail` counts the cells producers have claimed, the consumer's `head`
// those it has taken; at most `capacity` are between.
#pragma once

#include <atomic>
#include <cstdint>

namespace layer {

struct alignas(64) remote_ring {
    static constexpr uint64_t capacity = 256; // a power of two: a cell is a mask away

    struct cell {
        std::atomic<uint64_t> stored; // its sequence less its index
        std::atomic<uintptr_t> address;
    };

    std::atomic<uint64_t> tail;
    char apart[64 - sizeof(std::atomic<uint64_t>)]; // producers' line, away from the cells
    cell cells[capacity];

    // The sequence of the cell that count `at` falls in, and its store.
    uint64_t sequence(uint64_t at, std::memory_order order) const
    {
        return cells[at & (capacity - 1)].stored.load(order) + (at & (capacity - 1));
    }
    void set_sequence(uint64_t at, uint64_t value)
    {
        cells[at & (capacity - 1)].stored.store(value - (at & (capacity - 1)), std::memory_order_release);
    }

    // False when the ring is full.
    bool push(uintptr_t address)
    {
        uint64_t at = tail.load(std::memory_order_relaxed);
        for (;;) {
            const uint64_t seq = sequence(at, std::memory_order_acquire);
            const int64_t lap = static_cast<int64_t>(seq - at);
            if (lap == 0) {
                if (tail.compare_exchange_weak(at, at + 1, std::memory_order_relaxed))
                    break;
            } else if (lap < 0) {
                return false;
            } else {
                at = tail.load(std::memory_order_relaxed);
            }
        }
        cells[at & (capacity - 1)].address.store(address, std::memory_order_relaxed);
        set_sequence(at, at + 1);
        return true;
    }

    // All of `n` addresses (at most `capacity`) in cells that follow each
    // other, claimed at once; false, with none of them in, when there is
    // not room for all. The consumer frees cells in order, so the last
    // cell free for this lap means all before it are.
    bool push_all(const uintptr_t *addresses, uint64_t n)
    {
        uint64_t at = tail.load(std::memory_order_relaxed);
        for (;;) {
            const uint64_t seq = sequence(at + n - 1, std::memory_order_acquire);
            const int64_t lap = static_cast<int64_t>(seq - (at + n - 1));
            if (lap == 0) {
                if (tail.compare_exchange_weak(at, at + n, std::memory_order_relaxed))
                    break;
            } else if (lap < 0) {
                return false;
            } else {
                at = tail.load(std::memory_order_relaxed);
            }
        }
        for (uint64_t i = 0; i < n; ++i) {
            cells[(at + i) & (capacity - 1)].address.store(addresses[i], std::memory_order_relaxed);
            set_sequence(at + i, at + i + 1);
        }
        return true;
    }

    bool has_any(uint64_t head) const
    {
        return sequence(head, std::memory_order_relaxed) == head + 1;
    }

    // The consumer's: the next address, or 0 when none is filled yet.
    uintptr_t pop(uint64_t *head)
    {
        if (sequence(*head, std::memory_order_acquire) != *head + 1)
            return 0;
        const uintptr_t address = cells[*head & (capacity - 1)].address.load(std::memory_order_relaxed);
        set_sequence(*head, *head + capacity);
        ++*head;
        return address;
    }
};
static_assert(sizeof(remote_ring) == 64 * 65);

} // namespace layer
