// Large blocks of the process heap: from `threshold` bytes on a request is
// a block of the context itself, not of a thread's heap, and beyond what
// the context can give, a mapping of its own. Shared by every thread; the
// heap's own parts (heap_parts.h) call it, and it uses their owner table
// and held tags.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kesp.h"

namespace layer {

namespace large {

constexpr uint64_t threshold = 256 * 1024;

// An owner entry with this bit is the first granule of a large block whose
// order (log2 of its bytes) is in the bits below; 0 after its release.
constexpr uint32_t entry_bit = 0x80000000u;

inline bool is_large(uint32_t entry)
{
    return (entry & entry_bit) != 0;
}

// A block of at least `size` bytes at a multiple of `alignment` (a power of
// two): a kept block of the same size, else one of the context, else (for
// alignments up to the page) a mapping of its own. Zeroed when asked; null
// when none of them can serve.
void *allocate(uint64_t size, uint64_t alignment, bool zeroed);

// For `address` in a granule whose entry `entry` is large: its block's
// bytes when `address` is the start of a live large block, else 0, and in
// `*block` the start of the live block that holds it (0 for none); `held`
// says whether the block waits in the keep already.
uint64_t size_of(const void *address, uint32_t entry, uintptr_t *block, bool *held);

// Releases the large block at `address`, checked again under the lock (of
// two releases that race, one wins): 0 when released, 1 when `address` is
// not the start of a live large block, 2 when it waits in the keep already
// (a double free). A released block is kept for reuse (its pages in
// memory) within a budget of bytes, for a bounded time; pages of the blocks
// that leave the keep go back to the system.
int release(void *address);

// Own mappings, outside the reservation: their bytes (0 for an address that
// starts none), and their release.
uint64_t mapping_size(const void *address);
bool release_mapping(void *address);

// Gives every kept block back to the context, its pages to the system;
// returns the bytes given back.
uint64_t trim();

// Fork: the lock held across it, released on both sides.
void before_fork();
void after_fork();

} // namespace large
} // namespace layer
