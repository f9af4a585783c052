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

#include <algorithm>
#include <cstring>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

namespace layer {

// What the first allocation writes lies in .data (heap has values other
// than zero), in the page that the dynamic loader has written already for
// the relocated data beside it; zeroed, in .bss, it would start a page of
// its own, one more page fault.
constinit heap_state heap{};
[[gnu::section(".data")]] constinit std::atomic<int> setup_state{0};
[[gnu::section(".data")]] pthread_mutex_t registry = PTHREAD_MUTEX_INITIALIZER;
[[gnu::section(".data")]] constinit std::atomic<bool> fork_handlers_due{false};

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

constexpr uint64_t page = 4096;

uint64_t page_up(uint64_t n)
{
    return (n + page - 1) & ~(page - 1);
}

// The tables beside the context, one after another in one mapping: the
// rings (owned mode, or runs), the slots and the owner table. The slots
// end, and the owner table begins, half-way into a page, which then holds
// the first slots (slot_at counts from the end) and the owner entries of the
// context's first granules: the first allocation of a process writes one
// page of tables, not two, and never reads one before it writes it (a read
// of a fresh page maps the system's zero page, and the write after it is a
// second fault). The system promises the reservation a multiple of the page
// only (a kernel may align a large mapping further, valgrind's placement
// does not), while the context's blocks start at multiples of the granule:
// the owner table counts granules from the multiple at or below the
// reservation, so that no entry covers the end of one client's block and
// the start of another's; one entry more than the reservation has
// granules, then, when its start is no such multiple.
struct tables_layout {
    uint64_t slots_end; // offset, where the owner table begins
    uint64_t bytes;
};

uint32_t slots_for(uint64_t area_bytes)
{
    return static_cast<uint32_t>(std::clamp<uint64_t>(area_bytes / reservation_per_slot, least_slots, most_slots));
}

tables_layout tables_for(uint64_t area_bytes)
{
    const uint64_t slots = slots_for(area_bytes);
    const uint64_t ring_bytes = has_rings() ? slots * sizeof(remote_ring) : 0;
    const uint64_t slots_end = page_up(ring_bytes) + page / 2 + slots * sizeof(slot);
    const uint64_t owner_bytes = (area_bytes / heap.config.granule + 2) * sizeof(uint32_t);
    return {slots_end, page_up(slots_end + owner_bytes)};
}

// Builds everything over `bytes` at `area` (zeroed memory) with the tables
// at `tables` (zeroed, tables_for(bytes) of them, in a reservation of the
// layer's that reserve_aligned has advised already), or, for null, over a
// mapping of their own; or nothing, leaving the caller's memory as it was.
bool build_heap_over(void *area, uint64_t bytes, void *tables)
{
    if (tables == nullptr && !heap.config.huge_pages)
        (void)madvise(area, bytes, MADV_NOHUGEPAGE);
    const tables_layout layout = tables_for(bytes);
    void *own_tables = tables == nullptr ? reserve(layout.bytes) : nullptr;
    if (tables == nullptr && (tables = own_tables) == nullptr)
        return false;
    const kesp_context_options options{sizeof options, client_min_block, heap.config.granule,
                                       context_flags(heap.config.how), 0};
    kesp_context *context = kesp_create_context_with(area, bytes, &options);
    if (context == nullptr || pthread_key_create(&heap.thread_key, drop_thread) != 0) {
        if (own_tables != nullptr)
            munmap(own_tables, layout.bytes);
        return false;
    }
    const uintptr_t start = reinterpret_cast<uintptr_t>(area);
    auto *at = static_cast<unsigned char *>(tables);
    heap.context = context;
    heap.base = start;
    heap.bytes = bytes;
    heap.granule_zero = start & ~uintptr_t{heap.config.granule - 1};
    heap.granule_shift = static_cast<unsigned>(__builtin_ctzll(heap.config.granule));
    heap.slot_capacity = slots_for(bytes);
    heap.rings = has_rings() ? reinterpret_cast<remote_ring *>(at) : nullptr;
    heap.slots_end = reinterpret_cast<slot *>(at + layout.slots_end);
    heap.owners = reinterpret_cast<std::atomic<uint32_t> *>(at + layout.slots_end);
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

// The layer's own reservation: the whole mapping, and in it the context's
// area and the tables.
struct reservation_parts {
    void *mapping;
    uint64_t mapping_bytes;
    void *area;
    uint64_t area_bytes;
    void *tables; // null: the tables get a mapping of their own
};

// Kernels from 6.7 on keep huge pages out of a mapping made with MAP_STACK
// (as if advised MADV_NOHUGEPAGE): the reservation is made so, and advised
// only on an older kernel, or one whose version is not known. The version
// is the one the vDSO's "Linux" note carries, read from memory that the
// dynamic loader has read already: asking the system (uname) would cost
// about as much as the advice it spares.
uint32_t kernel_version()
{
    const auto *image = reinterpret_cast<const unsigned char *>(getauxval(AT_SYSINFO_EHDR));
    if (image == nullptr)
        return 0;
    ElfW(Ehdr) header;
    std::memcpy(&header, image, sizeof header);
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) part;
        std::memcpy(&part, image + header.e_phoff + i * sizeof part, sizeof part);
        if (part.p_type != PT_NOTE)
            continue;
        for (uint64_t at = part.p_offset, end = part.p_offset + part.p_filesz; at + sizeof(ElfW(Nhdr)) <= end;) {
            ElfW(Nhdr) note;
            std::memcpy(&note, image + at, sizeof note);
            const unsigned char *name = image + at + sizeof note;
            const uint64_t desc = at + sizeof note + ((note.n_namesz + 3) & ~3u);
            if (note.n_type == 0 && note.n_namesz == 6 && note.n_descsz == 4 && std::memcmp(name, "Linux", 6) == 0) {
                uint32_t version;
                std::memcpy(&version, image + desc, sizeof version);
                return version;
            }
            at = desc + ((note.n_descsz + 3) & ~3u);
        }
    }
    return 0;
}

constexpr uint32_t stack_mappings_small_paged = (6u << 16) | (7u << 8); // 6.7

// A reservation for `blocks` bytes of blocks (a power of two), placed so
// that the context's static buddy starts as three free blocks: one granule,
// then `early_granules` granules, then the blocks at a multiple of their
// size. Its build writes three pages (each block's links; the map bytes lie
// in the record's page), and the first thread's first region, one granule,
// is the small block as it is, with no split (each split writes a page).
// The regions that follow it, doubling, are the halves of the second block
// (a heap of up to two megabytes, with the default granule, lies in one
// page table's span), where carved from the blocks each would split them
// all the way down: some twenty pages of links and ten of the map, each in
// a page table of its own, written at the heap's first growth and copied at
// every fork (a shell's short processes paid them by the thousand). An area
// the system places anywhere is carved into some forty blocks, each
// written. What lies before the blocks holds the context's record and the
// map (one byte per granule), rounded up to the granule; the tables come
// just before it, in the same mapping. The address space is asked for
// twice over, open and unused around the tables and the area: one call
// (two on a kernel before 6.7), where closing the rest (PROT_NONE, then
// opening the used part) took one more and giving it back two (what is
// open but never written costs address space only; under strict
// overcommit, which charges it all, the reservation that fits is half as
// large). False when not granted.
constexpr uint64_t early_granules = 32;

bool reserve_aligned(uint64_t blocks, uint64_t granule, reservation_parts *out)
{
    if (!std::has_single_bit(blocks))
        return false;
    const uint64_t early = early_granules * granule;
    const uint64_t lead = ((blocks + early) / granule + 1024 + granule - 1) & ~(granule - 1);
    const uint64_t area_bytes = lead + granule + early + blocks;
    const uint64_t table_bytes = tables_for(area_bytes).bytes;
    const uint64_t asked = table_bytes + area_bytes + blocks;
    const bool small_pages = !heap.config.huge_pages;
    void *m = mmap(nullptr, asked, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (small_pages ? MAP_STACK : 0), -1, 0);
    if (m == MAP_FAILED)
        return false;
    if (small_pages && kernel_version() < stack_mappings_small_paged)
        (void)madvise(m, asked, MADV_NOHUGEPAGE);
    const uintptr_t start = reinterpret_cast<uintptr_t>(m);
    const uintptr_t first_block =
        ((start + table_bytes + lead + granule + early + blocks - 1) & ~(blocks - 1)) - early - granule;
    const uintptr_t area = first_block - lead;
    *out = {m, asked, reinterpret_cast<void *>(area), area_bytes, reinterpret_cast<void *>(area - table_bytes)};
    return true;
}

// True when the environment names any setting: a process that sets none
// (most) is spared the eight lookups, and their strings, which lie in a
// page of the layer that nothing else reads at start-up. The prefix is
// compared a character at a time, no literal for it (and no reading past a
// short entry's end).
bool any_setting()
{
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        const char *v = *e;
        if (v[0] == 'K' && v[1] == 'E' && v[2] == 'S' && v[3] == 'P' && v[4] == '_' && v[5] == 'M' &&
            v[6] == 'A' && v[7] == 'L' && v[8] == 'L' && v[9] == 'O' && v[10] == 'C' && v[11] == '_')
            return true;
    }
    return false;
}

settings settings_of_environment()
{
    return any_setting() ? read_settings() : settings{};
}

// The reservation shrinks by halves until the system grants one and the
// heap's tables beside it (a limit on address space, strict overcommit).
bool build_heap()
{
    heap.config = settings_of_environment();
    const uint64_t least = std::max(least_granted_reservation, least_granted_granules * heap.config.granule);
    for (uint64_t bytes = heap.config.reservation; bytes >= least; bytes /= 2) {
        reservation_parts r{};
        if (!reserve_aligned(bytes, heap.config.granule, &r)) {
            if ((r.area = reserve(bytes)) == nullptr)
                continue;
            r = {r.area, bytes, r.area, bytes, nullptr};
        }
        if (build_heap_over(r.area, r.area_bytes, r.tables))
            return true;
        (void)munmap(r.mapping, r.mapping_bytes);
    }
    return false;
}

// Statistics for stderr go to a descriptor of the layer's own, a copy of
// the stderr the process started with: programs that close their stderr
// before they exit still get their report.
int stats_fd = -1;

void register_fork_handlers()
{
    (void)pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

// The fork handlers are registered at set-up in a process that has a thread
// already (or whose C library does not say: only_thread() is false then);
// else by the first allocation that finds the process with threads
// (note_threads). That is the creating thread's calloc of the new thread's
// TLS vector: glibc (2.34 and later, which the layer needs: it links its
// thread functions at those versions) clears __libc_single_threaded at the
// start of pthread_create and makes that allocation before the new thread
// exists, so that no other thread can be in a call of the heap's then. A
// process that never starts a thread never registers them (its forks need
// none: before_fork takes no lock then), which spares its first allocation
// the two pages that the C library's registration reads and writes.
bool finish_set_up(bool built)
{
    if (built && heap.config.stats != nullptr && *heap.config.stats == '\0')
        stats_fd = fcntl(2, F_DUPFD_CLOEXEC, 100);
    setup_state.store(built ? 2 : 3, std::memory_order_release);
    if (built) {
        if (only_thread())
            fork_handlers_due.store(true, std::memory_order_relaxed);
        else
            register_fork_handlers();
    }
    return built;
}

} // namespace

// Once: the exchange keeps two callers from registering them twice (the
// creating thread and the new one's first allocation, were a C library to
// start a thread with no allocation before it).
void register_fork_handlers_if_threaded()
{
    if (!only_thread() && fork_handlers_due.exchange(false, std::memory_order_acq_rel))
        register_fork_handlers();
}

// Once per process, by whichever thread allocates first; the others wait.
// Allocations that set-up itself causes on its own thread (none in glibc's
// key and fork-handler registration, which use static tables, but a C
// library may differ) find the heap ready: the state says so before the
// registration. The exchange comes first: the state's page is then
// written at its first touch, not read (the system's page of zeros) and
// written again (each a fault). Callers that look often test heap_ready()
// first.
bool ensure_heap()
{
    int s = 0;
    if (setup_state.compare_exchange_strong(s, 1, std::memory_order_acquire))
        return finish_set_up(build_heap());
    if (s == 2)
        return true;
    while ((s = setup_state.load(std::memory_order_acquire)) == 1)
        sched_yield();
    return s == 2;
}

bool set_up_over(void *area, uint64_t bytes)
{
    int s = 0;
    if (!setup_state.compare_exchange_strong(s, 1, std::memory_order_acquire))
        return false;
    heap.config = settings_of_environment();
    return finish_set_up(build_heap_over(area, bytes, nullptr));
}

kesp_context *context()
{
    return setup_state.load(std::memory_order_acquire) == 2 ? heap.context : nullptr;
}

bool fork_handlers_waiting()
{
    return fork_handlers_due.load(std::memory_order_relaxed);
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
