// Set-up of the process heap, once per process, by whichever thread
// allocates first (or a test, over an area of its own: set_up_over): the
// reservation, the context over it, the owner, slot and ring tables beside
// it (heap_parts.h draws them), the thread key and the fork handlers.
//
// Invariants: `setup_state` goes from 0 to 1 once, by one thread, and from 1
// to 2 (ready) or 3 (failed) once; nothing of `heap` changes after it reads
// 2 but the registry's fields, under the registry lock. A failed set-up
// leaves nothing mapped that it mapped itself.

#include "heap_parts.h"

#include "large.h"

#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

namespace layer {

constinit heap_state heap{};
constinit std::atomic<int> setup_state{0};
pthread_mutex_t registry = PTHREAD_MUTEX_INITIALIZER;

void *reserve(uint64_t bytes)
{
    void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return m == MAP_FAILED ? nullptr : m;
}

namespace {

uint32_t context_flags(mode how)
{
    // The reservation is fresh anonymous memory: it reads as zero, so the
    // context's block map needs no clearing and no page of it is written
    // until a block starts there.
    const uint32_t zeroed = KESP_FLAG_ZEROED_AREA;
    switch (how) {
    case mode::client_locks: return KESP_FLAG_CLIENT_LOCKS | zeroed;
    case mode::single: return KESP_FLAG_LOCKING | zeroed;
    case mode::owned: break;
    }
    return KESP_FLAG_OWNED_CLIENTS | zeroed;
}

// Builds everything over `bytes` at `area` (zeroed memory) or nothing; the
// area is unmapped on failure when it is the layer's own reservation.
bool build_heap_over(void *area, uint64_t bytes, bool own_area)
{
    if (!heap.config.huge_pages)
        (void)madvise(area, bytes, MADV_NOHUGEPAGE);
    // The system promises the reservation a multiple of the page only (a
    // kernel may align a large mapping further, valgrind's placement does
    // not), while the context's blocks start at multiples of the granule:
    // the owner table counts granules from the multiple at or below the
    // reservation, so that no entry covers the end of one client's block and
    // the start of another's. One entry more than the reservation has
    // granules, then, when its start is no such multiple.
    const uintptr_t start = reinterpret_cast<uintptr_t>(area);
    const uintptr_t granule_zero = start & ~uintptr_t{heap.config.granule - 1};
    const uint64_t granules = (start + bytes - granule_zero + heap.config.granule - 1) / heap.config.granule;
    void *owners = reserve(granules * sizeof(uint32_t));
    void *slots = reserve(uint64_t{slot_capacity} * sizeof(slot));
    const uint64_t ring_bytes = heap.config.how == mode::owned ? uint64_t{slot_capacity} * sizeof(remote_ring) : 0;
    void *rings = ring_bytes != 0 ? reserve(ring_bytes) : nullptr;
    if (ring_bytes != 0 && rings == nullptr) {
        if (slots)
            munmap(slots, uint64_t{slot_capacity} * sizeof(slot));
        slots = nullptr;
    }
    const kesp_context_options options{sizeof options, client_min_block, heap.config.granule,
                                       context_flags(heap.config.how), 0};
    kesp_context *context = owners && slots ? kesp_create_context_with(area, bytes, &options) : nullptr;
    if (context == nullptr || pthread_key_create(&heap.thread_key, drop_thread) != 0) {
        if (own_area)
            munmap(area, bytes);
        if (owners)
            munmap(owners, granules * sizeof(uint32_t));
        if (slots)
            munmap(slots, uint64_t{slot_capacity} * sizeof(slot));
        if (rings)
            munmap(rings, ring_bytes);
        return false;
    }
    heap.context = context;
    large::set_up(context, heap.config.granule);
    heap.base = reinterpret_cast<uintptr_t>(area);
    heap.bytes = bytes;
    heap.granule_zero = granule_zero;
    heap.granule_shift = static_cast<unsigned>(__builtin_ctzll(heap.config.granule));
    heap.owners = static_cast<std::atomic<uint32_t> *>(owners);
    heap.slots = static_cast<slot *>(slots);
    heap.rings = static_cast<remote_ring *>(rings);
    uintptr_t secret = 0;
    if (const void *random = reinterpret_cast<const void *>(getauxval(AT_RANDOM)))
        std::memcpy(&secret, random, sizeof secret);
    heap.held_secret = secret | 1; // never the tag of a block that simply holds zeros
    // Regions double from the thread's first block, a second smaller ask when
    // the doubled one is not there; empty regions stay with their client
    // unless asked (a thread that frees and allocates a large block in a
    // loop would otherwise build its region's map each time).
    heap.options = kesp_client_options{sizeof(kesp_client_options),
                                       KESP_CLIENT_EXPANSION_GIVEN | BUDDY_EXPAND_POW2 | BUDDY_EXPAND_MONOTONIC |
                                           BUDDY_EXPAND_FALLBACK |
                                           (heap.config.release_regions ? BUDDY_EXPAND_RELEASE : 0u),
                                       0, 0, 0, 0};
    return true;
}

// A reservation of `*bytes` (a power of two) placed so that the context's
// blocks begin at a multiple of that size, sized so that they are that
// size or a granule or two more: its static buddy then starts as one free
// block and a small one or two, which takes a few pages to build, where an
// area the system places anywhere is carved into some forty blocks, each
// written (two pages each: its links and its map byte), the most part of a
// process's first allocation. What lies before the blocks holds the
// context's record and the map (one byte per granule), rounded up to the
// granule. Twice the address space is asked for, the rest given back. Null
// when not granted; `*bytes` is then the area's size.
void *reserve_aligned(uint64_t *bytes, uint64_t granule)
{
    const uint64_t blocks = *bytes;
    if (!std::has_single_bit(blocks))
        return nullptr;
    const uint64_t lead = (blocks / granule + 1024 + granule - 1) & ~(granule - 1);
    const uint64_t area_bytes = lead + blocks + 2 * granule;
    const uint64_t asked = area_bytes + blocks;
    auto *m = static_cast<unsigned char *>(reserve(asked));
    if (m == nullptr)
        return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(m);
    const uintptr_t area = ((start + lead + blocks - 1) & ~(blocks - 1)) - lead;
    if (area > start)
        (void)munmap(m, area - start);
    if (start + asked > area + area_bytes)
        (void)munmap(reinterpret_cast<void *>(area + area_bytes), start + asked - (area + area_bytes));
    *bytes = area_bytes;
    return reinterpret_cast<void *>(area);
}

// The reservation shrinks by halves until the system grants one (a limit on
// address space, strict overcommit).
bool build_heap()
{
    heap.config = read_settings();
    uint64_t bytes = heap.config.reservation;
    void *area = nullptr;
    while (bytes >= least_reservation) {
        uint64_t placed = bytes;
        if ((area = reserve_aligned(&placed, heap.config.granule)) != nullptr) {
            bytes = placed;
            break;
        }
        if ((area = reserve(bytes)) != nullptr)
            break;
        bytes /= 2;
    }
    return area != nullptr && build_heap_over(area, bytes, true);
}

// Statistics for stderr go to a descriptor of the layer's own, a copy of
// the stderr the process started with: programs that close their stderr
// before they exit still get their report.
int stats_fd = -1;

bool finish_set_up(bool built)
{
    if (built && heap.config.stats != nullptr && *heap.config.stats == '\0')
        stats_fd = fcntl(2, F_DUPFD_CLOEXEC, 100);
    setup_state.store(built ? 2 : 3, std::memory_order_release);
    if (built)
        (void)pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return built;
}

} // namespace

// Once per process, by whichever thread allocates first; the others wait.
// Allocations that set-up itself causes on its own thread (none in glibc's
// key and fork-handler registration, which use static tables, but a C
// library may differ) find the heap ready: the state says so before the
// registration.
bool ensure_heap()
{
    int s = setup_state.load(std::memory_order_acquire);
    if (s == 2)
        return true;
    if (s == 0 && setup_state.compare_exchange_strong(s, 1, std::memory_order_acquire))
        return finish_set_up(build_heap());
    while ((s = setup_state.load(std::memory_order_acquire)) == 1)
        sched_yield();
    return s == 2;
}

bool set_up_over(void *area, uint64_t bytes)
{
    int s = 0;
    if (!setup_state.compare_exchange_strong(s, 1, std::memory_order_acquire))
        return false;
    heap.config = read_settings();
    return finish_set_up(build_heap_over(area, bytes, false));
}

kesp_context *context()
{
    return setup_state.load(std::memory_order_acquire) == 2 ? heap.context : nullptr;
}

uint64_t reserved_bytes()
{
    return heap.bytes;
}

void *reservation()
{
    return reinterpret_cast<void *>(heap.base);
}

const char *stats_destination()
{
    return context() != nullptr ? heap.config.stats : nullptr;
}

int stats_descriptor()
{
    return stats_fd;
}

const char *svg_destination()
{
    return context() != nullptr ? heap.config.svg : nullptr;
}

} // namespace layer
