// Test support: memory at chosen absolute addresses, and readers of the
// allocators' in-memory records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kesp.h"
#include "layout.h"

// For the tests that count exactly what a call does to locks or pages: in
// the checked build (KESP_CHECKED) every call also runs the checkers, which
// take the locks and read every map, so those counts are not its own.
// And for the few that make hundreds of thousands of calls on large
// contexts: each call checks the whole context there.
#ifdef KESP_TEST_CHECKED
#define SKIP_IN_CHECKED_BUILD() GTEST_SKIP() << "the checked build's checks take locks and read maps too"
#define SKIP_SLOW_IN_CHECKED_BUILD() GTEST_SKIP() << "too slow when every call checks the whole context"
#else
#define SKIP_IN_CHECKED_BUILD() (void)0
#define SKIP_SLOW_IN_CHECKED_BUILD() (void)0
#endif
#include "live_blocks.h"

// Memory whose address has chosen low bits: the address is `low_bits` modulo
// `alignment` (a power of two). Block alignment is absolute, so exact
// addresses only reproduce when the low address bits do.
class Arena {
public:
    explicit Arena(size_t size, uintptr_t low_bits = 0, size_t alignment = size_t{1} << 20);
    ~Arena();
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;

    uint8_t *data() const { return data_; }
    uintptr_t addr() const { return reinterpret_cast<uintptr_t>(data_); }
    size_t size() const { return size_; }
    // The bytes as they are now, to show that an operation changed nothing.
    std::vector<uint8_t> snapshot() const { return {data_, data_ + size_}; }

private:
    void *mapping_;
    size_t mapping_size_;
    uint8_t *data_;
    size_t size_;
};

// The static buddy's header record behind a handle.
const sbuddy &sbuddy_of(const buddy_allocator *handle);
// Addresses on free list k, head to tail.
std::vector<uintptr_t> free_list(const buddy_allocator *handle, unsigned order);
