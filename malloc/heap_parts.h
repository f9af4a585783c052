// What the parts of the process heap share: its state, the slots, the owner
// table's lookups and the tags of held blocks. The heap is one reservation,
// one context over it, one client per thread, in owned mode size classes
// carved from its heap (runs.h), a cache of small blocks per thread in front
// of it (thread_cache.h) and large blocks beside it (large.h). Its parts,
// each a file:
//
//   setup.cpp      the reservation, the context and the tables, once
//   slots.cpp      a thread's slot and cache; releases of other threads' blocks
//   side_heap.cpp  the exit report's private heap
//   fork.cpp       the locks held across fork()
//   heap.cpp       the family's core: allocate, release, look-up, realloc, trim
//   figures.cpp    the clients' figures, for the exit report and the statistics
//   large.cpp      large blocks and own mappings (large.h)
//   runs.cpp       owned mode's size classes: objects of runs (runs.h)
//
// One mapping (MAP_NORESERVE), address space for twice the blocks, of which
// only the tables and the context are open (setup.cpp places them):
//
//   ring table    owned mode, or with runs: one remote_ring per slot
//   slot table    two cache lines per client, numbered down from its end
//   owner table   one 32-bit entry per granule, counted from the multiple of
//                 the granule at or below the context's area: a slot number,
//                 or a large block's mark (large.h)
//   the context   record and block map, a granule's block, then the blocks
//                 at a multiple of their size
//
// Invariants:
//  - a slot, once made, keeps its client for the life of the process; slots
//    are never freed, only retired (their thread ended) and adopted by the
//    next thread that allocates, so their blocks stay valid;
//  - a run's granules have its slot's number with runs::entry_bit (runs.h);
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
//    heap block's release from any thread goes straight to the owner's
//    client; a run and its lists are its holder's alone, as in owned mode,
//    and another thread's release of its object goes through the ring.

#pragma once

#include "layer.h"

#include "invalid.h"
#include "remote_ring.h"
#include "runs.h"
#include "settings.h"
#include "thread_cache.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include <pthread.h>

#include "../buddy/buddy_impl.h"
#include "../kesp/manager.h"

namespace layer {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t client_min_block = 16; // malloc's alignment
// Slots, and their rings (4 KiB each), are one per 256 KiB of the
// reservation within these bounds: the default 64 GiB has the most, and the
// tables of a reservation that a limit on address space keeps small stay
// small beside it (about 2% of it), where a fixed 65536 would take 272 MiB
// of address space and leave a process under `ulimit -v` without a heap.
constexpr uint32_t most_slots = 65536;
constexpr uint32_t least_slots = 64;
constexpr uint64_t reservation_per_slot = 256 * 1024;
uint32_t slots_for(uint64_t area_bytes);

// A slot's state; only `running` and `retired` change, and only under the
// registry lock, except the running owner's own retirement.
enum : uint32_t { slot_running = 1, slot_retired = 2, slot_lost = 3 };

struct alignas(64) slot {
    kesp_client *client;
    std::atomic<void *> remote; // blocks released by other threads: see push_remote
    std::atomic<uint32_t> state;
    uint32_t number;            // index + 1, what the owner table holds
    slot *next_retired;         // registry lock
    // Bytes of its client's blocks in use to the heap that the program does
    // not hold, for other threads' figures, once retired: the idle bytes of
    // its runs (runs.h; a running holder's are its own, or in the locking
    // modes published: see note_cached).
    std::atomic<uint64_t> cached;
    uint64_t ring_head;           // with rings: what the holder took of its remote ring
    std::atomic<bool> ring_used;  // with rings: a release has reached its ring (see ring_to)
    runs::run *parked;            // registry lock: a retired slot's runs with free objects (runs.h)
    // The locking modes: what a running holder publishes of its figures for
    // other threads (see note_cached), its cache's bytes and its runs' idle
    // bytes, on a line of its own: written at every change, in the line
    // above it would take that line from the threads that release into the
    // slot.
    alignas(64) std::atomic<uint64_t> published;
};
static_assert(sizeof(slot) == 128 && offsetof(slot, published) == 64);

struct heap_state {
    kesp_context *context;
    uintptr_t base;           // the reservation
    uint64_t bytes;
    uintptr_t granule_zero;   // base rounded down to the granule: where owner entry 0 starts
    unsigned granule_shift;
    std::atomic<uint32_t> *owners;
    slot *slots_end;          // the table, from its end down: see slot_at
    remote_ring *rings;       // owned mode or runs: one per slot, else null
    uint32_t slot_count;      // registry lock
    uint32_t slot_capacity;   // slots_for the reservation
    slot *retired;            // registry lock
    kesp_client_options options;
    uintptr_t held_secret;    // see held_tag
    settings config;
    pthread_key_t thread_key;
};

// Constant-initialized (setup.cpp): the first allocation may come before
// the layer's dynamic initializers run (another library's constructor), and
// a dynamic initializer would then reset the settings it read.
extern heap_state heap;
// 0 nothing yet, 1 being set up by one thread, 2 ready, 3 failed.
extern std::atomic<int> setup_state;
extern pthread_mutex_t registry;
// True while the fork handlers wait for the process's first thread (setup.cpp).
extern std::atomic<bool> fork_handlers_due;

// Initial-exec: a thread's slot is one load from its thread pointer, and
// reading it never calls into the dynamic loader, which may allocate.
extern __thread slot *thread_slot __attribute__((tls_model("initial-exec")));
extern __thread bool thread_on_side_heap __attribute__((tls_model("initial-exec")));
extern __thread thread_cache cache __attribute__((tls_model("initial-exec")));


// ---------------------------------------------------------------------------
// Slots and the owner table

inline bool owned_mode()
{
    return heap.config.how == mode::owned;
}

// glibc's, from 2.32 on; weak, so that without it the process counts as
// threaded. True until the process starts its first thread; a child of fork
// starts with one thread, and glibc sets it there again.
extern "C" char __libc_single_threaded __attribute__((weak));

inline bool only_thread()
{
    return &__libc_single_threaded != nullptr && __libc_single_threaded != 0;
}

// ns of the system's coarse monotonic clock (a few ms fine, no system call).
inline uint64_t coarse_now_ns()
{
    timespec t{};
    (void)clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Releases from other threads that go to the owner as addresses in its ring:
// every one in owned mode, and in every mode those of run objects, whose
// lists only their holder touches (runs.h).
inline bool has_rings()
{
    return owned_mode() || heap.config.runs;
}

// Slots are numbered down from the table's end, which is where the owner
// table begins (setup.cpp): the first thread's slot and the owner entries
// of the first regions share a page, which the slot's claim writes before
// the first allocation reads an entry.
inline slot *slot_at(uint32_t index)
{
    return heap.slots_end - 1 - index;
}

inline slot *slot_of_number(uint32_t entry)
{
    return entry == 0 ? nullptr : slot_at(entry - 1);
}

inline uint32_t granule_of(const void *address)
{
    return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(address) - heap.granule_zero) >> heap.granule_shift);
}

inline bool in_reservation(const void *address)
{
    return reinterpret_cast<uintptr_t>(address) - heap.base < heap.bytes;
}

inline void mark_owner(const void *block, const slot *s)
{
    std::atomic<uint32_t> &entry = heap.owners[granule_of(block)];
    if (entry.load(std::memory_order_relaxed) != s->number)
        entry.store(s->number, std::memory_order_relaxed);
}

inline remote_ring &ring_of(const slot *s)
{
    return heap.rings[s->number - 1];
}

// The ring of `s` for a release on its way there: marked used first, so
// that its holder looks into it from then on, and not before (a ring that
// nothing has reached costs no page, not even a read of one).
inline remote_ring &ring_to(slot *s)
{
    if (!s->ring_used.load(std::memory_order_relaxed))
        s->ring_used.store(true, std::memory_order_relaxed);
    return ring_of(s);
}

// Owned mode, for the holder of `s` (its thread, or the registry lock for a
// retired slot), alone to touch its heap: the bytes of the live block of
// the heap that holds `address`, 0 for none, as kesp_get_size answers, from
// the same region table and map, without its lock wrapper and dispatch (the
// most part of a free's cost). A heap record of another kind (a forged one)
// goes to kesp_get_size, which reports it.
inline uint64_t own_block_bytes(const slot *s, const void *address)
{
    kesp_client *client = s->client;
    const buddy_allocator *heap_record = client->heap;
    if (heap_record->ops != &pfntab_ebuddy) [[unlikely]]
        return kesp_get_size(client, address);
    const ebuddy *e = reinterpret_cast<const ebuddy *>(heap_record);
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    const ebuddy_region *region = e->regions() + e->current;
    if (a - region->start >= region->end - region->start) {
        const uint64_t i = ebuddy_region_index(e, a);
        if (i == e->region_count)
            return 0;
        region = e->regions() + i;
    }
    const sbuddy *b = as_sbuddy(region->static_buddy);
    uintptr_t block;
    unsigned order;
    return sbuddy_find_allocated(b, a, &block, &order) ? b->smallest_size << order : 0;
}

// ---------------------------------------------------------------------------
// Held blocks

// A block that the program released but the layer still holds (in a
// thread's cache, on a remote list, in the large blocks' keep) carries a
// tag in its second word, which a live block's owner never
// sees there: the block's address mixed with a secret of the process. A
// second release of such a block finds its tag and is a double free; the
// exchange that sets it lets exactly one of two racing releases through.
// Blocks are 16 bytes at least, so the word is the block's own; the layer
// clears it before the block goes back to the heap.
inline std::atomic_ref<uintptr_t> held_word(void *block)
{
    return std::atomic_ref<uintptr_t>(static_cast<uintptr_t *>(block)[1]);
}

inline uintptr_t held_tag(const void *block)
{
    return reinterpret_cast<uintptr_t>(block) ^ heap.held_secret;
}

// True when the block was not held already (and now is).
inline bool hold(void *block)
{
    return held_word(block).exchange(held_tag(block), std::memory_order_relaxed) != held_tag(block);
}

// The same for the block's owner thread, which is alone to release a block
// it holds: no exchange needed (a release racing it from another thread is a
// double free of the program's that only the exchange of the other side can
// tell).
inline bool hold_own(void *block)
{
    if (held_word(block).load(std::memory_order_relaxed) == held_tag(block))
        return false;
    held_word(block).store(held_tag(block), std::memory_order_relaxed);
    return true;
}

inline bool is_held(void *block)
{
    return held_word(block).load(std::memory_order_relaxed) == held_tag(block);
}

inline void unhold(void *block)
{
    held_word(block).store(0, std::memory_order_relaxed);
}

inline std::atomic<uint32_t> &owner_entry(const void *address)
{
    return heap.owners[granule_of(address)];
}

// ---------------------------------------------------------------------------
// Between the parts

// setup.cpp: a fresh anonymous mapping of `bytes` that costs no memory until
// written (null when not granted), and the heap, built once by whichever
// thread allocates first (false when it cannot be); heap_ready() is the
// test that paths which ask often make first.
void *reserve(uint64_t bytes);
bool ensure_heap();
// The fork handlers, registered now if the process has started a thread
// and they are still due (setup.cpp).
[[gnu::noinline]] void register_fork_handlers_if_threaded();

// Called by calloc (glibc's pthread_create calls it for the new thread's TLS
// vector before the thread exists), by the allocations that take the slow
// way, and by a thread's first one.
inline void note_threads()
{
    if (fork_handlers_due.load(std::memory_order_relaxed)) [[unlikely]]
        register_fork_handlers_if_threaded();
}
inline bool heap_ready()
{
    return setup_state.load(std::memory_order_acquire) == 2;
}

// slots.cpp: the calling thread's slot (claim_slot makes or adopts one);
// what other threads released to a slot, taken back by its holder;
// the calling thread's cache given back to its slot's heap (`n` blocks of
// one order, or all); the outbox of other threads' blocks.
slot *claim_slot();
void drain_remote(slot *s, bool to_cache);
void flush_order(slot *s, unsigned order, uint32_t n);
void flush_cache(slot *s);
void drop_thread(void *slot_pointer);
void send_all();
void release_to_outbox(slot *owner, void *block);

// purge.cpp: pages of free blocks given back to the system. A running
// thread's heap: its free blocks from `purge_least` bytes on, all but
// their first page, once the thread has released `purge_every` bytes to it
// since the last time (note_released, after each release to the heap that
// the thread makes as its holder). A retired heap: the same at its
// thread's end, and after that each block of `purge_least` bytes or more
// released to it (advise_released, by whoever holds the heap then: the
// registry lock, or the client's lock). trim_heap, at the thread's end and
// at malloc_trim: the same as at the end, and the empty regions given back
// to the context with their pages (the bytes of regions given back).
constexpr uint64_t purge_least = 64 * 1024;
constexpr uint64_t purge_every = 64 * MiB;
extern __thread uint64_t released_since_purge __attribute__((tls_model("initial-exec")));
[[gnu::cold, gnu::noinline]] void purge_thread_heap(slot *s);
void advise_released(void *block, uint64_t bytes);
uint64_t trim_heap(slot *s);
inline void note_released(slot *s, uint64_t bytes)
{
    released_since_purge += bytes;
    if (released_since_purge >= purge_every) [[unlikely]]
        purge_thread_heap(s);
}

// heap.cpp: a pointer that is not the start of a live block, reported (or
// ignored, as the settings say).
[[gnu::cold, gnu::noinline]] void invalid_pointer(const char *call, const void *address, wrong what,
                                                  uintptr_t block = 0, uint64_t bytes = 0);

// side_heap.cpp
bool on_side_heap(const void *address);
void *side_allocate(size_t size, size_t alignment);
uint64_t side_size(const void *address);
void side_release(void *address);

// fork.cpp: the handlers that setup.cpp registers.
void before_fork();
void after_fork_in_parent();
void after_fork_in_child();

// The bytes of the calling thread's cache and its runs' idle bytes, for
// other threads' figures: in the locking modes they read running clients,
// so the count goes with every change; in owned mode no other thread reads a
// running client (its own figures come from the cache and lists
// themselves), and the slot's line is left alone.
inline void note_cached(slot *s)
{
    if (!owned_mode()) [[unlikely]]
        s->published.store(cache.bytes + runs::mine.idle, std::memory_order_relaxed);
}

inline slot *my_slot()
{
    slot *s = thread_slot;
    return s != nullptr ? s : claim_slot();
}

// Whether other threads released blocks of the client of `s` that its
// holder has not taken back yet.
inline bool has_remote(slot *s)
{
    return s->remote.load(std::memory_order_relaxed) != nullptr ||
           (s->ring_used.load(std::memory_order_relaxed) && ring_of(s).has_any(s->ring_head));
}

// The calling thread's slot, with what other threads released of its
// client's blocks taken back first: every allocation does so, whatever its
// kind, or a thread that asks only for aligned blocks would see its list
// grow for as long as it runs.
inline slot *my_slot_drained()
{
    slot *s = my_slot();
    if (s != nullptr && has_remote(s))
        drain_remote(s, true);
    return s;
}

// A block of the calling thread's own, released: into its cache, half of a
// full list going back to the heap first (out of line).
[[gnu::noinline]] void cache_release_full(slot *s, unsigned order, void *block);
[[gnu::always_inline]] inline void cache_release(slot *s, unsigned order, void *block)
{
    if (!cache.put(order, block)) [[unlikely]]
        return cache_release_full(s, order, block);
    note_cached(s);
}

// True when `address` starts the live block of `bytes` that holds it (0:
// none); else says what is wrong with it.
inline bool starts_block(const char *call, const void *address, uint64_t bytes)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    if (bytes == 0)
        return invalid_pointer(call, address, wrong::not_live), false;
    // A live block starts at a multiple of its size.
    if ((a & (bytes - 1)) != 0)
        return invalid_pointer(call, address, wrong::interior, a & ~(bytes - 1), bytes), false;
    return true;
}

} // namespace layer
