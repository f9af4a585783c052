// The model of live blocks that the tests and the fuzz targets share, with the
// address and pattern helpers it rests on: each block stamped whole, or, for
// blocks too large to touch whole, at the places where links would land. It depends on nothing but the
// standard library, and reports what it finds instead of failing by itself,
// so that GoogleTest suites, the fuzz targets and the program built without
// exceptions can all include it: each asserts in its own way.
#pragma once

#include <bit>
#include <cstdint>
#include <iterator>
#include <map>

inline uintptr_t addr_of(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

inline void *ptr_at(uintptr_t a)
{
    return reinterpret_cast<void *>(a);
}

// A pattern of 64-bit words that depends on a block's tag and on the word's
// position, written over a block when it is handed out and verified when it
// goes back: any overlap with another live block shows as a changed word.
inline uint64_t pattern_word(uint64_t tag, uint64_t i)
{
    return (tag * 0x9E3779B97F4A7C15u) ^ (i * 0xBF58476D1CE4E5B9u);
}

// Both stay out of line: the tests stamp a block's whole size, while the
// alloc_size attribute of the allocation calls tells the compiler that only
// the bytes asked for are the caller's, and once inlined at a call site that
// can see the request, the sanitizers' object-size check reports the rest.
[[gnu::noinline]] inline void stamp_pattern(void *block, uint64_t bytes, uint64_t tag)
{
    auto *words = static_cast<uint64_t *>(block);
    for (uint64_t i = 0; i < bytes / 8; ++i)
        words[i] = pattern_word(tag, i);
}

[[gnu::noinline]] inline bool pattern_intact(const void *block, uint64_t bytes, uint64_t tag)
{
    const auto *words = static_cast<const uint64_t *>(block);
    for (uint64_t i = 0; i < bytes / 8; ++i)
        if (words[i] != pattern_word(tag, i))
            return false;
    return true;
}

// Where a block carries its pattern: every word of it.
struct WholeStamp {
    static constexpr bool whole = true;
    static void stamp(void *block, uint64_t bytes, uint64_t tag) { stamp_pattern(block, bytes, tag); }
    static bool intact(const void *block, uint64_t bytes, uint64_t tag) { return pattern_intact(block, bytes, tag); }
};

// Offsets of a block of `size` bytes that carry a sparse stamp: the first and
// the last 64 bytes, and 16 bytes at every power of two offset, the places
// where the allocators' links and headers would land if a block were handed
// out twice or a release went astray.
template <class F>
void sparse_words(uint64_t size, F f)
{
    const uint64_t words = size / 8;
    for (uint64_t i = 0; i < words && i < 8; ++i)
        f(i);
    for (uint64_t off = 64; off < size; off <<= 1)
        for (uint64_t i = off / 8; i < off / 8 + 2 && i < words; ++i)
            if (i >= 8)
                f(i);
    for (uint64_t i = words > 8 ? (words - 8 > 8 ? words - 8 : 8) : words; i < words; ++i)
        f(i);
}

// Where a block carries its pattern: at the sparse offsets alone, so that a
// large block in memory reserved but not backed stays mostly untouched.
struct SparseStamp {
    static constexpr bool whole = false;
    [[gnu::noinline]] static void stamp(void *block, uint64_t bytes, uint64_t tag)
    {
        auto *w = static_cast<uint64_t *>(block);
        sparse_words(bytes, [&](uint64_t i) { w[i] = pattern_word(tag, i); });
    }
    [[gnu::noinline]] static bool intact(const void *block, uint64_t bytes, uint64_t tag)
    {
        const auto *w = static_cast<const uint64_t *>(block);
        bool ok = true;
        sparse_words(bytes, [&](uint64_t i) { ok = ok && w[i] == pattern_word(tag, i); });
        return ok;
    }
};

// The blocks handed out and not yet released, by address, each stamped with
// the pattern of its own tag where Stamp says.
template <class Stamp>
struct StampedBlocks {
    struct Block {
        uint64_t size; // bytes of the block: the lookup's answer
        uint64_t tag;
        uint64_t owner; // which client or region; the user's own meaning
    };
    using iterator = typename std::map<uintptr_t, Block>::iterator;

    std::map<uintptr_t, Block> blocks;
    uint64_t next_tag = 1;

    // The live block that holds `a`, or blocks.end().
    iterator holding(uintptr_t a)
    {
        auto it = blocks.upper_bound(a);
        if (it == blocks.begin())
            return blocks.end();
        --it;
        return a - it->first < it->second.size ? it : blocks.end();
    }

    // No live block overlaps [from, to).
    bool clear(uintptr_t from, uintptr_t to)
    {
        auto it = blocks.lower_bound(from);
        return holding(from) == blocks.end() && (it == blocks.end() || it->first >= to);
    }

    // What a block handed out must be: a power of two, aligned to its size,
    // clear of every live block.
    bool fits(uintptr_t a, uint64_t size)
    {
        return std::has_single_bit(size) && a % size == 0 && size <= UINTPTR_MAX - a && clear(a, a + size);
    }

    // A block just handed out: false, and nothing entered, when it does not
    // fit. Stamps it and enters it.
    [[nodiscard]] bool add(uintptr_t a, uint64_t size, uint64_t owner = 0)
    {
        if (!fits(a, size))
            return false;
        const Block b{size, next_tag++, owner};
        Stamp::stamp(ptr_at(a), size, b.tag);
        blocks[a] = b;
        return true;
    }

    [[nodiscard]] bool intact(uintptr_t a, const Block &b) const { return Stamp::intact(ptr_at(a), b.size, b.tag); }

    // The block at `it` goes back; true when its contents survived. Call it
    // before the release, which may write its links into the block.
    [[nodiscard]] bool remove(iterator it)
    {
        const bool kept = intact(it->first, it->second);
        blocks.erase(it);
        return kept;
    }

    // The block at `it` was resized: it is now `size` bytes at `a`, its own
    // address or a new one. True when its first min(old, new) bytes came
    // along and the new block fits; it keeps its tag, so that stamping it
    // whole leaves those bytes as they came. A block that does not fit is
    // forgotten.
    [[nodiscard]] bool resize(iterator it, uintptr_t a, uint64_t size, uint64_t owner)
    {
        static_assert(Stamp::whole, "a sparse stamp does not say which bytes came along");
        Block b = it->second;
        const uint64_t kept = b.size < size ? b.size : size;
        const bool moved_whole = pattern_intact(ptr_at(a), kept, b.tag);
        blocks.erase(it);
        if (!fits(a, size))
            return false;
        stamp_pattern(ptr_at(a), size, b.tag);
        b.size = size;
        b.owner = owner;
        blocks[a] = b;
        return moved_whole;
    }

    // Bytes of the live blocks of `owner`, or of all of them.
    uint64_t bytes(uint64_t owner = UINT64_MAX) const
    {
        uint64_t n = 0;
        for (const auto &[a, b] : blocks)
            if (owner == UINT64_MAX || b.owner == owner)
                n += b.size;
        return n;
    }
};

using LiveBlocks = StampedBlocks<WholeStamp>;
using SparseLiveBlocks = StampedBlocks<SparseStamp>;
