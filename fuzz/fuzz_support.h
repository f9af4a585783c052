// Shared pieces of the fuzz targets: memory at chosen low address bits, the
// choice of a run's next operation, of awkward sizes, addresses and live
// blocks from the fuzzer's bytes, and what the model of live blocks
// (live_blocks.h in tests/support, which the tests use as well) says about
// resizes.
#pragma once

#include <sys/mman.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fuzzer/FuzzedDataProvider.h>

#include "live_blocks.h"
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

// One mapping for the life of the process, aligned to `alignment`, so that an
// offset into it fixes the low bits of an absolute address.
inline uint8_t *fuzz_pool(uint64_t bytes, uint64_t alignment)
{
    void *m = mmap(nullptr, bytes + alignment, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    FUZZ_ASSERT(m != MAP_FAILED);
    const uintptr_t a = (addr_of(m) + alignment - 1) & ~(alignment - 1);
    return static_cast<uint8_t *>(ptr_at(a));
}

// Runs the operation the input picks from a run's table of them, which
// lists each as many times as its weight: one step of the run.
template <class Run, size_t N>
void pick_operation(Run &run, FuzzedDataProvider &in, void (Run::*const (&operations)[N])())
{
    (run.*operations[in.ConsumeIntegralInRange<int>(0, static_cast<int>(N) - 1)])();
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

// A live block chosen by the input, or blocks.end() when there is none.
template <class Stamp>
typename StampedBlocks<Stamp>::iterator pick_block(StampedBlocks<Stamp> &live, FuzzedDataProvider &in)
{
    if (live.blocks.empty())
        return live.blocks.end();
    return std::next(live.blocks.begin(),
                     in.ConsumeIntegralInRange<long>(0, static_cast<long>(live.blocks.size()) - 1));
}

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
