// An area between two guards, and the caller's overflows into the
// bookkeeping inside it, for the hardening tests.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "reports.h"

namespace hardening {

inline constexpr size_t guard_bytes = size_t{1} << 20;
inline constexpr uint8_t guard_fill = 0xA5;

// An area of `size` bytes (1 MiB aligned) with a mapped guard of 1 MiB on
// each side, filled with a pattern: a forged link aims into a guard, so a
// write through it shows as a changed guard byte rather than a crash.
class GuardedArea {
public:
    explicit GuardedArea(size_t size) : size_(size)
    {
        const size_t total = size + 2 * guard_bytes + guard_bytes;
        mapping_ = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        total_ = total;
        const uintptr_t m = reinterpret_cast<uintptr_t>(mapping_);
        start_ = reinterpret_cast<uint8_t *>((m + guard_bytes + guard_bytes - 1) & ~(guard_bytes - 1));
        std::memset(start_ - guard_bytes, guard_fill, guard_bytes);
        std::memset(start_ + size_, guard_fill, guard_bytes);
    }
    ~GuardedArea() { munmap(mapping_, total_); }
    GuardedArea(const GuardedArea &) = delete;
    GuardedArea &operator=(const GuardedArea &) = delete;

    uint8_t *data() const { return start_; }
    size_t size() const { return size_; }
    bool inside(const void *p, uint64_t bytes = 1) const
    {
        const auto a = reinterpret_cast<uintptr_t>(p);
        const auto s = reinterpret_cast<uintptr_t>(start_);
        return a >= s && a - s + bytes <= size_;
    }
    // An address in the guard above the area, where no write may land.
    uintptr_t target() const { return reinterpret_cast<uintptr_t>(start_ + size_) + 4096; }
    bool guards_intact() const
    {
        for (size_t i = 0; i < guard_bytes; ++i)
            if (start_[-1 - static_cast<ptrdiff_t>(i)] != guard_fill || start_[size_ + i] != guard_fill)
                return false;
        return true;
    }

private:
    void *mapping_;
    size_t total_;
    uint8_t *start_;
    size_t size_;
};

// The caller's overflow: `bytes` bytes written from `from`, as a write past
// the end of the block below would.
inline void overflow(uintptr_t from, const void *bytes, size_t n)
{
    std::memcpy(reinterpret_cast<void *>(from), bytes, n);
}

inline void forge_links(uintptr_t node, uintptr_t next, uintptr_t prev)
{
    const uintptr_t links[2] = {next, prev};
    overflow(node, links, sizeof links);
}

inline bool reported(const ReportLog &log, int32_t check)
{
    for (const Report &r : log.entries)
        if (r.reason == KESP_REASON_CORRUPTION && r.check == check)
            return true;
    return false;
}

} // namespace hardening
