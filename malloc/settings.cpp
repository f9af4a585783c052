// The layer's settings, read from the environment once, when the heap is
// built (README, "A drop-in malloc", has the table).

#include "settings.h"

#include "runs.h"

#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace layer {

// Starts from the defaults in the settings struct and replaces a field only when its variable
// holds a usable value. Byte counts go through parse_bytes, whose 0 for bad text falls below both
// minimums, so malformed and too small values share one message. Order matters: the granule is
// checked against the reservation already chosen, and runs depend on the final granule.
bool is_word(const char *text, const char *word)
{
    return text != nullptr && std::strcmp(text, word) == 0;
}

namespace {

// "64G", "512m", "65536": a byte count with an optional binary suffix; 0 for
// anything else.
uint64_t parse_bytes(const char *text)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return 0;
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Tested before the multiplication: up to this bound, value * 10 + 9 still fits in 64
        // bits.
        if (value > (UINT64_MAX - 9) / 10)
            return 0;
        value = value * 10 + static_cast<uint64_t>(*text - '0');
    }
    unsigned shift = 0;
    switch (*text) {
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    case 't': case 'T': shift = 40; break;
    case '\0': return value;
    default: return 0;
    }
    // Only one suffix letter may follow the digits, so "64GB" gives 0. The shift must not lose
    // bits either: 16777216T would be 2^64 and gives 0.
    if (text[1] != '\0' || value > (UINT64_MAX >> shift))
        return 0;
    return value << shift;
}

void say(const char *text)
{
    // A direct write needs no heap; stdio may allocate, and ensure_heap would then wait forever
    // for the set-up that this very thread is running.
    const ssize_t ignored = write(2, text, std::strlen(text));
    (void)ignored;
}

} // namespace

settings read_settings()
{
    settings s;
    if (const char *v = getenv("KESP_MALLOC_SIZE")) {
        const uint64_t bytes = parse_bytes(v);
        if (bytes >= least_reservation)
            s.reservation = bytes;
        else
            say("kesp_malloc: KESP_MALLOC_SIZE must be at least 64M; using 64G\n");
    }
    if (const char *v = getenv("KESP_MALLOC_GRANULE")) {
        const uint64_t bytes = parse_bytes(v);
        // With a size of 64M the largest granule taken is 1M.
        if (bytes >= 1024 && (bytes & (bytes - 1)) == 0 && bytes <= s.reservation / 64)
            s.granule = bytes;
        else
            say("kesp_malloc: KESP_MALLOC_GRANULE must be a power of two from 1K to a 64th of the size; using 64K\n");
    }
    if (const char *v = getenv("KESP_MALLOC_MODE")) {
        if (is_word(v, "client-locks"))
            s.how = mode::client_locks;
        else if (is_word(v, "single"))
            s.how = mode::single;
        else if (!is_word(v, "owned"))
            say("kesp_malloc: KESP_MALLOC_MODE is owned, client-locks or single; using owned\n");
    }
    // A run is a block of the heap: a granule no larger than it.
    s.runs = s.granule <= runs::run_bytes && !is_word(getenv("KESP_MALLOC_CLASSES"), "0");
    s.release_regions = is_word(getenv("KESP_MALLOC_RELEASE"), "1");
    s.huge_pages = is_word(getenv("KESP_MALLOC_HUGE_PAGES"), "1");
    if (const char *v = getenv("KESP_MALLOC_INVALID")) {
        if (is_word(v, "ignore"))
            s.ignore_invalid = true;
        else if (!is_word(v, "abort"))
            say("kesp_malloc: KESP_MALLOC_INVALID is abort or ignore; using abort\n");
    }
    const char *stats = getenv("KESP_MALLOC_STATS");
    // Unset, empty and "0" all leave stats null. A path is kept as a pointer into the environment,
    // not copied.
    if (stats != nullptr && *stats != '\0' && !is_word(stats, "0"))
        s.stats = is_word(stats, "1") ? "" : stats;
    const char *svg = getenv("KESP_MALLOC_SVG");
    if (svg != nullptr && *svg != '\0')
        s.svg = svg;
    return s;
}

} // namespace layer
