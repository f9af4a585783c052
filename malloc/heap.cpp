// The process heap: one reservation, one context over it, one client per
// thread, a cache of small blocks per thread in front of it (thread_cache.h)
// and large blocks beside it (large.h).
//
//   reservation (mmap, MAP_NORESERVE)   the context: record, block map, blocks
//   owner table (mmap, MAP_NORESERVE)   one 32-bit entry per granule, counted
//                                       from the multiple of the granule at or
//                                       below the reservation: a slot number,
//                                       or a large block's mark (large.h)
//   slot table  (mmap, MAP_NORESERVE)   one cache line per client
//   ring table  (mmap, MAP_NORESERVE)   owned mode: one remote_ring per slot
//
// Invariants:
//  - a slot, once made, keeps its client for the life of the process; slots
//    are never freed, only retired (their thread ended) and adopted by the
//    next thread that allocates, so their blocks stay valid;
//  - every block of a client handed out has the number of the slot whose
//    client holds it (its index + 1) in the owner entry of the granule it
//    starts in: the allocation writes it. The context's blocks start at
//    multiples of the granule (in the address space, not in the
//    reservation, whose start the system chooses), so a granule so counted
//    lies in one block of the context and that block in one client's heap,
//    and a live block keeps its region: the entry a free reads was written
//    by the block's owner, before the block reached the freeing thread;
//  - a block that the program released and the layer still holds (in a
//    thread's cache, on a remote list, in the large blocks' keep) carries
//    its held tag; no other block does, but by a chance of one in 2^64;
//  - owned mode (the default): a client is touched only by the thread that
//    holds its slot (running), or, retired, under the registry lock. A
//    release from any other thread reaches the owner as an address in its
//    ring (or, the ring full, checked and on its `remote` list), which the
//    owner empties at its next allocation and before it retires;
//  - client-locks and single mode: the client's own lock serialises, so a
//    release from any thread goes straight to the owner's client.

#include "layer.h"

#include "invalid.h"
#include "large.h"
#include "settings.h"
#include "remote_ring.h"
#include "thread_cache.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

namespace layer {
namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t client_min_block = 16; // malloc's alignment
constexpr uint32_t slot_capacity = 65536;

// A slot's state; only `running` and `retired` change, and only under the
// registry lock, except the running owner's own retirement.
enum : uint32_t { slot_running = 1, slot_retired = 2, slot_lost = 3 };

struct alignas(64) slot {
    kesp_client *client;
    std::atomic<void *> remote; // blocks released by other threads: see push_remote
    std::atomic<uint32_t> state;
    uint32_t number;            // index + 1, what the owner table holds
    slot *next_retired;         // registry lock
    std::atomic<uint64_t> cached; // bytes in its holder's cache, written by the holder
    uint64_t ring_head;           // owned mode: what the holder took of its remote ring
};
static_assert(sizeof(slot) == 64);


struct heap_state {
    kesp_context *context;
    uintptr_t base;           // the reservation
    uint64_t bytes;
    uintptr_t granule_zero;   // base rounded down to the granule: where owner entry 0 starts
    unsigned granule_shift;
    std::atomic<uint32_t> *owners;
    slot *slots;
    remote_ring *rings;       // owned mode: one per slot, else null
    uint32_t slot_count;      // registry lock
    slot *retired;            // registry lock
    kesp_client_options options;
    uintptr_t held_secret;    // see held_tag
    settings config;
    pthread_key_t thread_key;
};

// Constant-initialized: the first allocation may come before this file's
// dynamic initializers run (another library's constructor), and a
// dynamic initializer would then reset the settings it read.
constinit heap_state heap{};
// 0 nothing yet, 1 being set up by one thread, 2 ready, 3 failed.
std::atomic<int> setup_state{0};
pthread_mutex_t registry = PTHREAD_MUTEX_INITIALIZER;

// Initial-exec: a thread's slot is one load from its thread pointer, and
// reading it never calls into the dynamic loader, which may allocate.
__thread slot *thread_slot __attribute__((tls_model("initial-exec")));
__thread bool thread_on_side_heap __attribute__((tls_model("initial-exec")));
__thread thread_cache cache __attribute__((tls_model("initial-exec")));

// Owned mode: addresses of other threads' blocks that this thread released,
// gathered per owner so that they go into the owner's ring a batch at a
// time (one claim of its cells, not one each). A few owners at once, by
// the low bits of their slot number; a batch goes when it is full, when
// its place is wanted for another owner, when the thread's cache misses,
// at the thread's end and when the cache is flushed.
struct outbox {
    static constexpr unsigned owners = 8, batch = 15;
    struct entry {
        slot *to;
        uint32_t count;
        uintptr_t addresses[batch];
    } entries[owners];
};
__thread outbox outgoing __attribute__((tls_model("initial-exec")));

// ---------------------------------------------------------------------------
// Set-up

void *reserve(uint64_t bytes)
{
    void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return m == MAP_FAILED ? nullptr : m;
}

void drop_thread(void *slot_pointer);
void send_all();
void before_fork();
void after_fork_in_parent();
void after_fork_in_child();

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

// ---------------------------------------------------------------------------
// Slots

slot *slot_of_number(uint32_t entry)
{
    return entry == 0 ? nullptr : &heap.slots[entry - 1];
}

uint32_t granule_of(const void *address)
{
    return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(address) - heap.granule_zero) >> heap.granule_shift);
}

bool in_reservation(const void *address)
{
    return reinterpret_cast<uintptr_t>(address) - heap.base < heap.bytes;
}

void mark_owner(const void *block, const slot *s)
{
    std::atomic<uint32_t> &entry = heap.owners[granule_of(block)];
    if (entry.load(std::memory_order_relaxed) != s->number)
        entry.store(s->number, std::memory_order_relaxed);
}

} // namespace

// A block that the program released but the layer still holds (in a
// thread's cache, on a remote list, in the large blocks' keep) carries a
// tag in its second word, which a live block's owner never
// sees there: the block's address mixed with a secret of the process. A
// second release of such a block finds its tag and is a double free; the
// exchange that sets it lets exactly one of two racing releases through.
// Blocks are 16 bytes at least, so the word is the block's own; the layer
// clears it before the block goes back to the heap.
static std::atomic_ref<uintptr_t> held_word(void *block)
{
    return std::atomic_ref<uintptr_t>(static_cast<uintptr_t *>(block)[1]);
}

static uintptr_t held_tag(const void *block)
{
    return reinterpret_cast<uintptr_t>(block) ^ heap.held_secret;
}

// True when the block was not held already (and now is).
bool hold(void *block)
{
    return held_word(block).exchange(held_tag(block), std::memory_order_relaxed) != held_tag(block);
}

// The same for the block's owner thread, which is alone to release a block
// it holds: no exchange needed (a release racing it from another thread is a
// double free of the program's that only the exchange of the other side can
// tell).
static bool hold_own(void *block)
{
    if (held_word(block).load(std::memory_order_relaxed) == held_tag(block))
        return false;
    held_word(block).store(held_tag(block), std::memory_order_relaxed);
    return true;
}

bool is_held(void *block)
{
    return held_word(block).load(std::memory_order_relaxed) == held_tag(block);
}

void unhold(void *block)
{
    held_word(block).store(0, std::memory_order_relaxed);
}

std::atomic<uint32_t> &owner_entry(const void *address)
{
    return heap.owners[granule_of(address)];
}

namespace {

// Owned mode: a block released by another thread goes onto its owner's
// remote list, linked through its first word, whose 4 low bits (a block is
// 16 bytes at least, and aligned to its size) hold its order.
void push_remote(slot *s, void *block, unsigned order)
{
    void *head = s->remote.load(std::memory_order_relaxed);
    do
        *static_cast<uintptr_t *>(block) = reinterpret_cast<uintptr_t>(head) | order;
    while (!s->remote.compare_exchange_weak(head, block, std::memory_order_release, std::memory_order_relaxed));
}

// The calling thread's cache goes back to its slot's heap: `n` blocks of
// one order, or everything.
void flush_order(slot *s, unsigned order, uint32_t n)
{
    for (; n > 0; --n) {
        void *p = cache.take(order);
        if (p == nullptr)
            break;
        unhold(p);
        kesp_free(s->client, p);
    }
    s->cached.store(cache.bytes, std::memory_order_relaxed);
}

void flush_cache(slot *s)
{
    for (unsigned k = 0; k < thread_cache::orders; ++k)
        flush_order(s, k, UINT32_MAX);
}

// A block of the calling thread's own, released: into its cache, half of a
// full list going back to the heap first.
void cache_release(slot *s, unsigned order, void *block)
{
    if (!cache.put(order, block)) {
        flush_order(s, order, thread_cache::limit(order) / 2);
        (void)cache.put(order, block);
    }
    s->cached.store(cache.bytes, std::memory_order_relaxed);
}

void invalid_pointer(const char *call, const void *address, wrong what, uintptr_t block = 0, uint64_t bytes = 0);

// True when `address` starts the live block of `bytes` that holds it (0:
// none); else says what is wrong with it.
bool starts_block(const char *call, const void *address, uint64_t bytes)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    if (bytes == 0)
        return invalid_pointer(call, address, wrong::not_live), false;
    // A live block starts at a multiple of its size.
    if ((a & (bytes - 1)) != 0)
        return invalid_pointer(call, address, wrong::interior, a & ~(bytes - 1), bytes), false;
    return true;
}

remote_ring &ring_of(const slot *s)
{
    return heap.rings[s->number - 1];
}

// The holder of `s` (its thread, or the registry lock for a retired slot)
// takes back a block that another thread released, which only this lookup
// proves to be one: into the thread's cache where it has room (`to_cache`:
// the thread holds the slot), else into the heap.
void take_back(slot *s, void *address, bool to_cache, const char *call)
{
    const uint64_t bytes = kesp_get_size(s->client, address);
    if (!starts_block(call, address, bytes))
        return;
    if (!hold_own(address))
        return invalid_pointer(call, address, wrong::held);
    const unsigned order = static_cast<unsigned>(std::countr_zero(bytes)) - 4;
    if (to_cache && order < thread_cache::orders && cache.put(order, address))
        return;
    unhold(address);
    kesp_free(s->client, address);
}

// Owned mode: the holder of `s` takes back what other threads released,
// first from its ring, then from the list that takes what the ring had no
// room for.
void drain_remote(slot *s, bool to_cache)
{
    if (heap.rings != nullptr)
        while (const uintptr_t a = ring_of(s).pop(&s->ring_head))
            take_back(s, reinterpret_cast<void *>(a), to_cache, "free");
    void *list = s->remote.exchange(nullptr, std::memory_order_acquire);
    while (list != nullptr) {
        const uintptr_t link = *static_cast<uintptr_t *>(list);
        void *next = reinterpret_cast<void *>(link & ~uintptr_t{15});
        const unsigned order = static_cast<unsigned>(link & 15);
        if (!to_cache || order >= thread_cache::orders || !cache.put(order, list)) {
            unhold(list);
            kesp_free(s->client, list);
        }
        list = next;
    }
    if (to_cache)
        s->cached.store(cache.bytes, std::memory_order_relaxed);
}

// The calling thread's slot: a retired one adopted, or a new one with a new
// client. Null when the heap cannot be built or no client can be made.
slot *claim_slot()
{
    if (!ensure_heap())
        return nullptr;
    slot *s = nullptr;
    pthread_mutex_lock(&registry);
    if (heap.retired != nullptr) {
        s = heap.retired;
        heap.retired = s->next_retired;
        s->state.store(slot_running, std::memory_order_relaxed);
    } else if (heap.slot_count < slot_capacity) {
        kesp_client *client = kesp_create_client_with(heap.context, &heap.options);
        if (client != nullptr) {
            s = &heap.slots[heap.slot_count];
            s->client = client;
            if (heap.rings != nullptr)
                heap.rings[heap.slot_count].set_up();
            s->number = ++heap.slot_count;
            s->state.store(slot_running, std::memory_order_relaxed);
        }
    }
    pthread_mutex_unlock(&registry);
    if (s == nullptr)
        return nullptr;
    // Set before the key: a C library that allocates to store the key's
    // value finds the slot already there.
    thread_slot = s;
    (void)pthread_setspecific(heap.thread_key, s);
    drain_remote(s, true);
    return s;
}

// The key's destructor, at the end of a thread that allocated: its slot is
// retired for the next thread to adopt, with nothing left in its cache or
// on its remote list and its empty regions given back. Should the thread allocate again in a later destructor, it claims a
// slot again and this runs once more.
void drop_thread(void *slot_pointer)
{
    slot *s = static_cast<slot *>(slot_pointer);
    send_all();
    flush_cache(s);
    thread_slot = nullptr;
    pthread_mutex_lock(&registry);
    drain_remote(s, false);
    // The regions its blocks no longer use go back to the context, for any
    // thread (a retired client would keep them for ever otherwise).
    (void)kesp_trim_client(s->client);
    s->state.store(slot_retired, std::memory_order_relaxed);
    s->next_retired = heap.retired;
    heap.retired = s;
    pthread_mutex_unlock(&registry);
}

slot *my_slot()
{
    slot *s = thread_slot;
    return s != nullptr ? s : claim_slot();
}

bool owned_mode()
{
    return heap.config.how == mode::owned;
}

// The calling thread's slot, with what other threads released of its
// client's blocks taken back first: every allocation does so, whatever its
// kind, or a thread that asks only for aligned blocks would see its list
// grow for as long as it runs.
slot *my_slot_drained()
{
    slot *s = my_slot();
    if (s != nullptr && owned_mode() &&
        (s->remote.load(std::memory_order_relaxed) != nullptr || ring_of(s).has_any(s->ring_head)))
        drain_remote(s, true);
    return s;
}

// Owned mode: a block of another slot's client goes back to it through its
// ring (its owner checks it), or where the ring is full, checked here and
// through its remote list; directly under the registry lock when no thread
// holds the slot.
void release_foreign(slot *owner, void *block, const char *call)
{
    if (owner->state.load(std::memory_order_relaxed) == slot_retired) {
        pthread_mutex_lock(&registry);
        const bool still_retired = owner->state.load(std::memory_order_relaxed) == slot_retired;
        if (still_retired) {
            drain_remote(owner, false);
            take_back(owner, block, false, call);
        }
        pthread_mutex_unlock(&registry);
        if (still_retired)
            return;
    }
    if (ring_of(owner).push(reinterpret_cast<uintptr_t>(block)))
        return;
    const uint64_t bytes = kesp_get_size_in_context(heap.context, block);
    if (!starts_block(call, block, bytes))
        return;
    if (!hold(block))
        return invalid_pointer(call, block, wrong::held);
    push_remote(owner, block, static_cast<unsigned>(std::countr_zero(bytes)) - 4);
}

// A batch of the outbox goes to its owner's ring, or, when the ring has no
// room for all of it or the owner retired, one address at a time.
void send(outbox::entry &e)
{
    slot *owner = e.to;
    const uint32_t n = e.count;
    e.count = 0;
    if (n == 0 || (owner->state.load(std::memory_order_relaxed) != slot_retired &&
                   ring_of(owner).push_all(e.addresses, n)))
        return;
    for (uint32_t i = 0; i < n; ++i)
        release_foreign(owner, reinterpret_cast<void *>(e.addresses[i]), "free");
}

void send_all()
{
    for (outbox::entry &e : outgoing.entries)
        if (e.count != 0)
            send(e);
}

// A thread without a slot of its own (it has released, never allocated)
// has no end that the layer hears of: it sends each address at once.
void release_to_outbox(slot *owner, void *block)
{
    if (thread_slot == nullptr)
        return release_foreign(owner, block, "free");
    outbox::entry &e = outgoing.entries[owner->number & (outbox::owners - 1)];
    if (e.to != owner) {
        send(e);
        e.to = owner;
    }
    e.addresses[e.count++] = reinterpret_cast<uintptr_t>(block);
    if (e.count == outbox::batch)
        send(e);
}

// ---------------------------------------------------------------------------
// The private heap of the exit report: a static buddy over a reservation of
// its own, made the first time it is needed.

constexpr uint64_t side_heap_bytes = 256 * MiB;
buddy_allocator *side_heap;
uintptr_t side_base;

bool on_side_heap(const void *address)
{
    return side_heap != nullptr && reinterpret_cast<uintptr_t>(address) - side_base < side_heap_bytes;
}

void *side_allocate(size_t size, size_t alignment)
{
    if (side_heap == nullptr) {
        void *m = reserve(side_heap_bytes);
        if (m == nullptr)
            return nullptr;
        side_base = reinterpret_cast<uintptr_t>(m);
        side_heap = buddy_init(m, side_heap_bytes, 64);
    }
    void *p = alignment <= 64 ? buddy_alloc(side_heap, size) : buddy_alloc_aligned(side_heap, size, alignment);
    if (p == nullptr)
        errno = ENOMEM;
    return p;
}

// ---------------------------------------------------------------------------
// Fork: the parent holds every lock across fork(), so that the child finds
// the context and every client consistent. In owned mode client calls take
// no lock, so the clients of the other threads may be half-way through a
// call: the child never touches them again (lost), and keeps its own
// thread's client, the retired ones and the context.

void before_fork()
{
    pthread_mutex_lock(&registry);
    large::before_fork();
    (void)kesp_hold_context(heap.context);
}

void after_fork_in_parent()
{
    kesp_release_context(heap.context);
    large::after_fork();
    pthread_mutex_unlock(&registry);
}

void after_fork_in_child()
{
    kesp_release_context(heap.context);
    large::after_fork();
    slot *mine = thread_slot;
    for (uint32_t i = 0; i < heap.slot_count; ++i) {
        slot *s = &heap.slots[i];
        if (s == mine || s->state.load(std::memory_order_relaxed) != slot_running)
            continue;
        if (owned_mode()) {
            s->state.store(slot_lost, std::memory_order_relaxed);
        } else {
            s->state.store(slot_retired, std::memory_order_relaxed);
            s->next_retired = heap.retired;
            heap.retired = s;
        }
    }
    // The registry lock's holder was this thread: it is free again in the child.
    pthread_mutex_unlock(&registry);
}

} // namespace

// ---------------------------------------------------------------------------
// The family's core

namespace {

void *no_memory()
{
    errno = ENOMEM;
    return nullptr;
}

// Large requests, and those whose alignment makes them large, are the
// context's blocks (large.h); the others the calling thread's heap's.
bool is_large_request(size_t size, size_t alignment)
{
    return size >= large::threshold || alignment >= large::threshold;
}

void *allocate_large(size_t size, size_t alignment, bool zeroed)
{
    if (!ensure_heap())
        return no_memory();
    void *p = large::allocate(size, alignment, zeroed);
    return p != nullptr ? p : no_memory();
}

// Clears `bytes` at `p`, leaving alone the pages that read as zero already:
// the reservation's pages that were never written read as zero without
// being in memory, and writing zeros over them would bring them in. A page
// that holds anything else is cleared from its first non-zero word on.
void clear_unless_zero(void *p, size_t bytes)
{
    constexpr size_t page = 4096;
    auto *at = static_cast<unsigned char *>(p);
    unsigned char *const end = at + bytes;
    while (at < end) {
        unsigned char *const stop = end - at > static_cast<ptrdiff_t>(page) ? at + page : end;
        unsigned char *w = at;
        while (w + 8 <= stop) {
            uint64_t word;
            std::memcpy(&word, w, 8);
            if (word != 0)
                break;
            w += 8;
        }
        if (w < stop)
            std::memset(w, 0, static_cast<size_t>(stop - w));
        at = stop;
    }
}

// A pointer that is not the start of a live block of this heap ends the
// process with a report, unless KESP_MALLOC_INVALID=ignore, when the call
// goes on as if it had not been given the pointer.
[[gnu::cold, gnu::noinline]] void invalid_pointer(const char *call, const void *address, wrong what,
                                                  uintptr_t block, uint64_t bytes)
{
    const bool ignore = setup_state.load(std::memory_order_acquire) == 2
                            ? heap.config.ignore_invalid
                            : is_word(getenv("KESP_MALLOC_INVALID"), "ignore");
    if (!ignore)
        report_invalid(call, address, what, block, bytes);
}

// What a pointer given to the family is, once it has proved to be the start
// of a live block: a block of a thread's heap (its owner's slot), a large
// block, one of the report's private heap or an own mapping; and its bytes.
enum class kind { none, heap_block, large_block, side_block, mapping };

struct found {
    kind what;
    slot *owner;
    uint64_t bytes;
};

// Looks `address` up: for the reservation, the owner table, then the size
// of the block that holds it (a large block's from its entry; a heap
// block's from the owner's client, on its own thread or wherever the
// client's lock serialises, else from the context). `kind::none`, having
// said so, for a pointer that is not the start of a live block; a block
// that the layer holds already (released, not yet taken back) is a double
// free. Without `foreign_size`, another thread's block in owned mode is
// left unmeasured: its owner looks it up (release sends it there).
found look_up(const char *call, const void *address, bool foreign_size = true)
{
    if (setup_state.load(std::memory_order_acquire) != 2 || !in_reservation(address)) {
        if (on_side_heap(address))
            return {kind::side_block, nullptr, buddy_msize(side_heap, address)};
        if (setup_state.load(std::memory_order_acquire) == 2)
            if (const uint64_t bytes = large::mapping_size(address))
                return {kind::mapping, nullptr, bytes};
        return invalid_pointer(call, address, wrong::outside), found{kind::none, nullptr, 0};
    }
    const uint32_t entry = heap.owners[granule_of(address)].load(std::memory_order_relaxed);
    if (large::is_large(entry)) {
        uintptr_t block = 0;
        bool held = false;
        const uint64_t bytes = large::size_of(address, entry, &block, &held);
        if (bytes == 0)
            return invalid_pointer(call, address, wrong::interior, block, uint64_t{1} << (entry & ~large::entry_bit)),
                   found{kind::none, nullptr, 0};
        if (held)
            return invalid_pointer(call, address, wrong::held), found{kind::none, nullptr, 0};
        return {kind::large_block, nullptr, bytes};
    }
    slot *owner = slot_of_number(entry);
    if (owner == nullptr)
        return invalid_pointer(call, address, wrong::not_live), found{kind::none, nullptr, 0};
    const bool mine = owner == thread_slot;
    if (!mine && owned_mode() && !foreign_size)
        return {kind::heap_block, owner, 0}; // its owner looks it up
    const uint64_t bytes = mine || !owned_mode() ? kesp_get_size(owner->client, address)
                                                 : kesp_get_size_in_context(heap.context, address);
    if (!starts_block(call, address, bytes))
        return {kind::none, nullptr, 0};
    return {kind::heap_block, owner, bytes};
}

} // namespace

void *allocate(size_t size)
{
    if (thread_on_side_heap)
        return side_allocate(size, 0);
    if (is_large_request(size, 0))
        return allocate_large(size, 0, false);
    slot *s = my_slot_drained();
    if (s == nullptr)
        return no_memory();
    const unsigned order = thread_cache::order_of_request(size);
    if (order < thread_cache::orders)
        if (void *p = cache.take(order)) {
            unhold(p);
            s->cached.store(cache.bytes, std::memory_order_relaxed);
            return p;
        }
    if (owned_mode())
        send_all();
    void *p = kesp_alloc(s->client, size);
    if (p == nullptr)
        return no_memory();
    mark_owner(p, s);
    return p;
}

void *allocate_aligned(size_t size, size_t alignment)
{
    if (alignment <= client_min_block)
        return allocate(size);
    if (thread_on_side_heap)
        return side_allocate(size, alignment);
    if (is_large_request(size, alignment))
        return allocate_large(size, alignment, false);
    slot *s = my_slot_drained();
    if (s == nullptr)
        return no_memory();
    // A cached block is aligned to its own size.
    const unsigned by_size = thread_cache::order_of_request(size);
    const unsigned by_alignment = thread_cache::order_of_request(alignment);
    const unsigned order = by_size > by_alignment ? by_size : by_alignment;
    if (order < thread_cache::orders)
        if (void *p = cache.take(order)) {
            unhold(p);
            s->cached.store(cache.bytes, std::memory_order_relaxed);
            return p;
        }
    void *p = kesp_alloc_aligned(s->client, size, alignment);
    if (p == nullptr)
        return no_memory();
    mark_owner(p, s);
    return p;
}

void *allocate_zeroed(size_t count, size_t size)
{
    if (size != 0 && count > SIZE_MAX / size)
        return no_memory();
    const size_t bytes = count * size;
    if (thread_on_side_heap) {
        void *p = side_allocate(bytes, 0);
        return p != nullptr ? std::memset(p, 0, bytes) : nullptr;
    }
    if (is_large_request(bytes, 0))
        return allocate_large(bytes, 0, true);
    void *p = allocate(bytes);
    if (p == nullptr)
        return nullptr;
    // Small blocks are simply cleared; from a few pages on, the pages that
    // are zero already are left out of memory.
    if (bytes < 4 * 4096)
        std::memset(p, 0, bytes);
    else
        clear_unless_zero(p, bytes);
    return p;
}

void release(void *address, const char *call)
{
    if (address == nullptr)
        return;
    const found f = look_up(call, address, false);
    switch (f.what) {
    case kind::none:
        return;
    case kind::side_block:
        buddy_free(side_heap, address);
        return;
    case kind::mapping:
        (void)large::release_mapping(address);
        return;
    case kind::large_block:
        switch (large::release(address)) {
        case 1: return invalid_pointer(call, address, wrong::not_live);
        case 2: return invalid_pointer(call, address, wrong::held);
        default: return;
        }
    case kind::heap_block:
        break;
    }
    // A block in its owner's cache or on its remote list is live until the
    // owner takes it back: its tag tells a second release.
    if (f.owner != thread_slot && owned_mode())
        return release_to_outbox(f.owner, address);
    const unsigned order = static_cast<unsigned>(std::countr_zero(f.bytes)) - 4;
    if (f.owner == thread_slot) {
        if (!hold_own(address))
            return invalid_pointer(call, address, wrong::held);
        if (order < thread_cache::orders)
            return cache_release(f.owner, order, address);
        unhold(address);
        kesp_free(f.owner->client, address);
    } else {
        if (is_held(address))
            return invalid_pointer(call, address, wrong::held);
        kesp_free(f.owner->client, address);
    }
}

size_t usable_size(const void *address)
{
    if (address == nullptr)
        return 0;
    const found f = look_up("malloc_usable_size", address);
    if (f.what == kind::heap_block && is_held(const_cast<void *>(address)))
        return invalid_pointer("malloc_usable_size", address, wrong::held), 0;
    return f.bytes;
}

void *reallocate(void *address, size_t size)
{
    if (address == nullptr)
        return allocate(size);
    if (size == 0) {
        release(address, "realloc");
        return nullptr;
    }
    const found f = look_up("realloc", address);
    if (f.what == kind::none)
        return allocate(size); // ignored: as for null
    if (f.what == kind::heap_block && is_held(address)) {
        invalid_pointer("realloc", address, wrong::held);
        return allocate(size);
    }
    slot *s = thread_on_side_heap || f.what != kind::heap_block ? nullptr : my_slot_drained();
    if (s != nullptr && f.owner == s && !is_large_request(size, 0)) {
        void *p = kesp_realloc(s->client, address, size);
        if (p == nullptr)
            return no_memory();
        mark_owner(p, s);
        return p;
    }
    // Else a new block, the bytes moved, the old block released (to its
    // owner, for another thread's): unless it fits and is not much too
    // large, when it stays where it is.
    const uint64_t old = f.bytes;
    if (old >= size && old / 2 < size && !thread_on_side_heap && f.what != kind::side_block)
        return address;
    void *p = allocate(size);
    if (p == nullptr)
        return nullptr;
    std::memcpy(p, address, old < size ? old : size);
    release(address, "realloc");
    return p;
}

uint64_t trim()
{
    if (setup_state.load(std::memory_order_acquire) != 2)
        return 0;
    const uint64_t cached = thread_slot != nullptr ? cache.bytes : 0;
    flush_thread_cache();
    const uint64_t regions = thread_slot != nullptr ? kesp_trim_client(thread_slot->client) : 0;
    return cached + regions + large::trim();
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

void set_side_heap(bool on)
{
    thread_on_side_heap = on;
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

static client_figures figures_of(const slot &s, bool running, bool readable)
{
    client_figures f{s.number - 1, running, readable, 0, 0};
    if (readable) {
        // Blocks in its holder's cache are the layer's, not the program's.
        const uint64_t usage = kesp_get_client_usage(s.client), cached = s.cached.load(std::memory_order_relaxed);
        f.usage = usage > cached ? usage - cached : 0;
        f.working = kesp_get_client_working_size(s.client);
    }
    return f;
}

void flush_thread_cache()
{
    if (slot *s = thread_slot) {
        send_all();
        flush_cache(s);
    }
}

uint32_t visit_clients(void (*each)(void *ctx, const client_figures &figures), void *ctx)
{
    if (context() == nullptr)
        return 0;
    flush_thread_cache();
    pthread_mutex_lock(&registry);
    const uint32_t n = heap.slot_count;
    for (uint32_t i = 0; i < n; ++i) {
        const slot &s = heap.slots[i];
        const bool running = s.state.load(std::memory_order_relaxed) == slot_running;
        // Owned clients are read by their holder only: the registry lock
        // holds the retired ones (which take back what reached their list
        // after their thread's last look), and this thread its own.
        const bool readable = !owned_mode() || !running || &s == thread_slot;
        if (owned_mode() && s.state.load(std::memory_order_relaxed) == slot_retired)
            drain_remote(&heap.slots[i], false);
        each(ctx, figures_of(s, running, readable && s.state.load(std::memory_order_relaxed) != slot_lost));
    }
    pthread_mutex_unlock(&registry);
    return n;
}

bool thread_figures(client_figures *out)
{
    const slot *s = thread_slot;
    if (s == nullptr)
        return false;
    *out = figures_of(*s, true, true);
    return true;
}

} // namespace layer
