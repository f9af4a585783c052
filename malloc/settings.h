// The layer's settings (KESP_MALLOC_* in the environment).
#pragma once

#include <cstdint>

namespace layer {

enum class mode { owned, client_locks, single };

constexpr uint64_t least_reservation = 64 * 1024 * 1024; // the least KESP_MALLOC_SIZE taken
// The least reservation the set-up halves down to when the system grants no
// larger one (a limit on address space): 64 granules, 4 MiB at least.
constexpr uint64_t least_granted_granules = 64;
constexpr uint64_t least_granted_reservation = 4 * 1024 * 1024;

struct settings {
    uint64_t reservation = 64ull << 30;
    uint64_t granule = 64 * 1024;
    mode how = mode::owned;
    bool release_regions = false;
    bool huge_pages = false;
    bool ignore_invalid = false;
    bool runs = true; // size classes (runs.h): owned mode, a granule of 64K or less, not turned off
    const char *stats = nullptr; // null for none, "" for stderr, else a path pattern
    const char *svg = nullptr;
};

// Settings that cannot be used are reported once on stderr and replaced by
// the default, so a typo never leaves a program without a heap.
settings read_settings();

// True when `text` is not null and is `word`.
bool is_word(const char *text, const char *word);

} // namespace layer
