// The caller memory that every in-area allocator of the suite works in: one
// reservation made once per process, aligned to 1 GiB so that block addresses,
// and with them split and merge depths, are the same from run to run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>

namespace bench {

inline constexpr uint64_t gib = uint64_t{1} << 30;
// Workloads a to e and g: one allocator at a time from the start of this slot.
inline constexpr uint64_t main_slot_bytes = 4 * gib;
// f: one slot per way of serving threads (contended.h), each living across
// benchmark runs.
inline constexpr uint64_t thread_slot_bytes = gib;
inline constexpr int thread_slots = 4;

inline uint8_t *reserve_aligned(uint64_t bytes)
{
    const uint64_t total = bytes + gib;
    void *m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
        std::perror("mmap");
        std::abort();
    }
    const uintptr_t a = (reinterpret_cast<uintptr_t>(m) + gib - 1) & ~(gib - 1);
    return reinterpret_cast<uint8_t *>(a);
}

inline uint8_t *main_slot()
{
    static uint8_t *const p = reserve_aligned(main_slot_bytes + thread_slots * thread_slot_bytes);
    return p;
}

inline uint8_t *thread_slot(int k)
{
    return main_slot() + main_slot_bytes + static_cast<uint64_t>(k) * thread_slot_bytes;
}

} // namespace bench
