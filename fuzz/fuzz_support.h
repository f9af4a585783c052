// Shared pieces of the fuzz targets: memory at chosen low address bits, the
// model of live blocks with the checks every target runs after each step,
// and the choice of awkward sizes and addresses from the fuzzer's bytes.
#pragma once

#include <sys/mman.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>

#include <fuzzer/FuzzedDataProvider.h>

#include "kesp.h"
#include "layout.h"

// A finding: print what broke and abort, so that libFuzzer keeps the input.
#define FUZZ_ASSERT(cond)                                                                                   \
    do {                                                                                                    \
        if (!(cond)) {                                                                                      \
            std::fprintf(stderr, "%s:%d: broken: %s\n", __FILE__, __LINE__, #cond);                        \
            std::abort();                                                                                   \
        }                                                                                                   \
    } while (0)

inline uintptr_t addr_of(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

inline void *ptr_at(uintptr_t a)
{
    return reinterpret_cast<void *>(a);
}

// One mapping for the life of the process, aligned to `alignment`, so that an
// offset into it fixes the low bits of an absolute address.
inline uint8_t *fuzz_pool(uint64_t bytes, uint64_t alignment)
{
    void *m = mmap(nullptr, bytes + alignment, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    FUZZ_ASSERT(m != MAP_FAILED);
    const uintptr_t a = (addr_of(m) + alignment - 1) & ~(alignment - 1);
    return static_cast<uint8_t *>(ptr_at(a));
}

// Requests a caller may make: mostly ordinary, some exactly at a block size
// or the largest size, some absurd.
inline uint64_t pick_request(FuzzedDataProvider &in, uint64_t largest)
{
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
        return 0;
    case 1:
        return uint64_t{1} << in.ConsumeIntegralInRange<int>(0, 20);
    case 2:
        return largest;
    case 3:
        return largest + 1;
    case 4: {
        const uint64_t near_top[] = {UINT64_MAX, UINT64_MAX - 15, (uint64_t{1} << 63) + 1, uint64_t{1} << 63,
                                     UINT64_MAX / 6, (uint64_t{1} << 62) + 1};
        return near_top[in.ConsumeIntegralInRange<size_t>(0, std::size(near_top) - 1)];
    }
    case 5:
        return in.ConsumeIntegralInRange<uint64_t>(0, 1 << 18);
    default:
        return in.ConsumeIntegralInRange<uint64_t>(0, 600);
    }
}

// A 64-bit pattern per word that depends on the block's tag: written over a
// block when it is handed out, verified when it goes back.
inline uint64_t pattern_word(uint64_t tag, uint64_t i)
{
    return (tag * 0x9E3779B97F4A7C15u) ^ (i * 0xBF58476D1CE4E5B9u);
}

// The blocks handed out and not yet released, by address.
struct LiveBlocks {
    struct Block {
        uint64_t size; // bytes of the block: the lookup's answer
        uint64_t tag;
        uint64_t owner; // which client or region; the targets' own meaning
    };
    std::map<uintptr_t, Block> blocks;
    uint64_t next_tag = 1;

    // The live block that holds `a`, or blocks.end().
    std::map<uintptr_t, Block>::iterator holding(uintptr_t a)
    {
        auto it = blocks.upper_bound(a);
        if (it == blocks.begin())
            return blocks.end();
        --it;
        return a - it->first < it->second.size ? it : blocks.end();
    }

    // A block just handed out: aligned to its size, clear of every live block.
    // Stamps it and enters it.
    void add(uintptr_t a, uint64_t size, uint64_t owner)
    {
        FUZZ_ASSERT(std::has_single_bit(size));
        FUZZ_ASSERT(a % size == 0);
        FUZZ_ASSERT(holding(a) == blocks.end());
        auto next = blocks.lower_bound(a);
        FUZZ_ASSERT(next == blocks.end() || next->first - a >= size);
        const Block b{size, next_tag++, owner};
        auto *w = static_cast<uint64_t *>(ptr_at(a));
        for (uint64_t i = 0; i < size / 8; ++i)
            w[i] = pattern_word(b.tag, i);
        blocks[a] = b;
    }

    void verify(uintptr_t a, const Block &b) const
    {
        const auto *w = static_cast<const uint64_t *>(ptr_at(a));
        for (uint64_t i = 0; i < b.size / 8; ++i)
            FUZZ_ASSERT(w[i] == pattern_word(b.tag, i));
    }

    // The block at `it` goes back: its contents must have survived.
    void remove(std::map<uintptr_t, Block>::iterator it)
    {
        verify(it->first, it->second);
        blocks.erase(it);
    }

    // The block at `it` was resized: it is now `size` bytes at `a`, its own
    // address or a new one. Its first min(old, new) bytes must have come
    // along; it keeps its tag, and its new bytes are stamped.
    void resize(std::map<uintptr_t, Block>::iterator it, uintptr_t a, uint64_t size, uint64_t owner)
    {
        Block b = it->second;
        const uint64_t kept = b.size < size ? b.size : size;
        auto *w = static_cast<uint64_t *>(ptr_at(a));
        for (uint64_t i = 0; i < kept / 8; ++i)
            FUZZ_ASSERT(w[i] == pattern_word(b.tag, i));
        blocks.erase(it);
        FUZZ_ASSERT(std::has_single_bit(size) && a % size == 0 && holding(a) == blocks.end());
        auto next = blocks.lower_bound(a);
        FUZZ_ASSERT(next == blocks.end() || next->first - a >= size);
        for (uint64_t i = kept / 8; i < size / 8; ++i)
            w[i] = pattern_word(b.tag, i);
        b.size = size;
        b.owner = owner;
        blocks[a] = b;
    }

    // No live block overlaps [from, to).
    bool clear(uintptr_t from, uintptr_t to)
    {
        auto it = blocks.lower_bound(from);
        return holding(from) == blocks.end() && (it == blocks.end() || it->first >= to);
    }

    uint64_t bytes(uint64_t owner = UINT64_MAX) const
    {
        uint64_t n = 0;
        for (const auto &[a, b] : blocks)
            if (owner == UINT64_MAX || b.owner == owner)
                n += b.size;
        return n;
    }

    // A live block chosen by the input, or blocks.end() when there is none.
    std::map<uintptr_t, Block>::iterator pick(FuzzedDataProvider &in)
    {
        if (blocks.empty())
            return blocks.end();
        return std::next(blocks.begin(), in.ConsumeIntegralInRange<long>(0, static_cast<long>(blocks.size()) - 1));
    }
};

// Whether a resize of the live block [a, a + old) of static buddy b to a
// request of `wanted` bytes (already at least the smallest size, and at most
// the largest) stays in place, worked out from the model alone: a shrink
// always does; a growth does when the block is aligned to its new size, the
// new size ends inside the block area and no live block lies in the way,
// since eager merging makes that free span exactly the buddies needed.
inline bool resizes_in_place(const sbuddy *b, LiveBlocks &live, uintptr_t a, uint64_t old, uint64_t wanted)
{
    const uint64_t bytes = std::bit_ceil(wanted);
    if (bytes <= old)
        return true;
    return a % bytes == 0 && a - b->base + bytes <= b->total_size && live.clear(a + old, a + bytes);
}

// Alignments a caller may ask for: powers of two, and some that are not.
inline uint64_t pick_alignment(FuzzedDataProvider &in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
        return in.ConsumeIntegral<uint64_t>();
    case 1:
        return uint64_t{1} << in.ConsumeIntegralInRange<int>(0, 63);
    default:
        return uint64_t{1} << in.ConsumeIntegralInRange<int>(0, 14);
    }
}

// Bytes of the static buddy's bookkeeping (header, lists, map): what an
// ignored operation must leave exactly as it was.
inline uint64_t bookkeeping_bytes(const sbuddy *b)
{
    return addr_of(b->map) + b->unit_count - addr_of(b);
}
