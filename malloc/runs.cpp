// Runs (runs.h): their making, the check of an address given back, the
// release of an object, and the runs' end at a thread's end and at trim.

#include "runs.h"

#include "heap_parts.h"

namespace layer::runs {

__thread lists mine __attribute__((tls_model("initial-exec")));

namespace {

// Not the held tag of any block: a run's first word is its header's, and a
// block that the layer holds has its tag in its second.
constexpr uintptr_t run_salt = 0x72756e5f68656164u;

uintptr_t run_tag(const run *r)
{
    return (reinterpret_cast<uintptr_t>(r) ^ heap.held_secret) + run_salt;
}

// Other threads read a run's header (object_bytes) while its holder may be
// making or ending it: the words they read go through atomic_ref.
template <class T> T peek(const T &field)
{
    return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_relaxed);
}

template <class T> void poke(T &field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

void mark(const run *r, uint32_t entry)
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(r);
    for (uintptr_t g = start; g < start + run_bytes; g += heap.config.granule)
        owner_entry(reinterpret_cast<const void *>(g)).store(entry, std::memory_order_relaxed);
}

// A new run goes first, the one the class's requests take from; a run that
// gets an object back goes last, so that requests fill one run before the
// next and the runs that the program empties are left alone to empty
// (and go back), rather than each taking a new object at every release.
void open_run(run *r, bool first)
{
    const unsigned c = r->class_index;
    r->open = true;
    if (first || mine.open[c] == nullptr) {
        r->prev = nullptr;
        r->next = mine.open[c];
        if (r->next != nullptr)
            r->next->prev = r;
        else
            mine.last[c] = r;
        mine.open[c] = r;
    } else {
        r->next = nullptr;
        r->prev = mine.last[c];
        r->prev->next = r;
        mine.last[c] = r;
    }
}

// Takes `r` off the list that starts at `first` (and ends at `*last`, for a
// thread's lists, which keep their end).
void take_off(run *&first, run **last, run *r)
{
    if (r->prev != nullptr)
        r->prev->next = r->next;
    else
        first = r->next;
    if (r->next != nullptr)
        r->next->prev = r->prev;
    else if (last != nullptr)
        *last = r->prev;
    r->next = r->prev = nullptr;
    r->open = false;
}

void unlink(run *r)
{
    take_off(mine.open[r->class_index], &mine.last[r->class_index], r);
}

// The run goes back to the heap as the free block it is: its granules the
// client's plain ones again, before any other block can start in them.
void give_back(slot *s, run *r)
{
    // Its free objects' tags go with it: a block that starts where one of
    // them did must not read as held.
    for (void *p = r->free; p != nullptr; p = *static_cast<void **>(p))
        unhold(p);
    poke(r->tag, uintptr_t{0});
    mark(r, s->number);
    kesp_free(s->client, r);
}

// The same for the calling thread's own run, its bytes out of its idle ones.
void drop(slot *s, run *r)
{
    give_back(s, r);
    mine.idle -= run_bytes;
    note_released(s, run_bytes);
}

// A retired slot's runs with free objects wait on its parked chain, linked
// as on a thread's lists, for the next thread that adopts the slot; its
// idle bytes in the slot's `cached` (which a retired slot's cache, empty,
// has no use for).
// Registry lock held.
void park(slot *s, run *r)
{
    r->open = true;
    r->prev = nullptr;
    r->next = s->parked;
    if (r->next != nullptr)
        r->next->prev = r;
    s->parked = r;
}

void unpark(slot *s, run *r)
{
    take_off(s->parked, nullptr, r);
}

void add_retired_idle(slot *s, int64_t bytes)
{
    s->cached.store(s->cached.load(std::memory_order_relaxed) + static_cast<uint64_t>(bytes),
                    std::memory_order_relaxed);
}

} // namespace

uint64_t starts_object(const char *call, const void *address, bool holder)
{
    const run *r = run_of(address);
    // Entries with the run bit name live runs; another thread that read one
    // just before the run went back (the program's release racing the
    // run's last one) finds the tag gone.
    if (peek(r->tag) != run_tag(r))
        return invalid_pointer(call, address, wrong::not_live), 0;
    // An address in the header is below the first object: its offset
    // wraps, and the index with it, far beyond any run's capacity (the
    // reciprocal is under 2^27, the header's 64 bytes times it under 2^33).
    const uint64_t offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(r) - header_bytes;
    const uint32_t size = peek(r->size);
    const uint64_t index = (offset * peek(r->reciprocal)) >> 32;
    const uintptr_t object = reinterpret_cast<uintptr_t>(r) + header_bytes + index * size;
    if (index >= (holder ? r->bumped : peek(r->capacity)))
        return invalid_pointer(call, address, wrong::not_live), 0;
    if (object != reinterpret_cast<uintptr_t>(address))
        return invalid_pointer(call, address, wrong::interior, object, size), 0;
    return size;
}

void close(run *r)
{
    unlink(r);
}

void *close_noted(slot *s, run *r, void *p)
{
    close(r);
    note_cached(s);
    return p;
}

// A thread's first small blocks are the buddy's: runs begin once its heap
// has taken a region of more than `deferred_granules` granules (the fourth
// region of a heap that doubles from one granule, when it holds fifteen,
// 960 KiB with the default granule), or after a count of requests that
// found no run: in a process that has started a thread, `deferred_threaded`
// of them; in one that has not, twice `deferred_alone`, the second count
// ending less than `deferred_window_ns` after the first (counted again when
// it took longer; the clock is read at the end of a count, so that a short
// process never reads it).
//
// A run costs its class 64 KiB of heap: a short process that asks for
// fifteen classes (sed, bash) grew its heap to two megabytes, each region
// built writing its map (a page per 64 KiB) and its free blocks' links,
// some eighty pages in all. And a run's header is written by each
// allocation and release of its class, so that a process that forks (a
// shell, for every subshell and pipe) copied one page more after each fork
// for each class it used, where the buddy's blocks of a small heap share a
// few pages of bookkeeping. Once both are warm the buddy serves a request
// some 7 ns slower than a run: what that costs a thread that allocates
// fewer than 32,768 times a second is under a thousandth of its time (a
// shell: some 20,000), while one that allocates without end gets its runs
// within milliseconds. A process with threads seldom forks so, and each of
// its threads would keep both a small heap's buddy blocks and runs (eight
// threads: 1.9 times glibc's peak, 2.8 with the longer count).
constexpr uint64_t deferred_granules = 4;
constexpr uint32_t deferred_alone = 32768;
constexpr uint64_t deferred_window_ns = 1000000000; // a second
constexpr uint32_t deferred_threaded = 256;
constexpr uint32_t runs_began = UINT32_MAX; // `deferred` once the count ran out

static bool heap_is_small(const slot *s)
{
    const buddy_allocator *h = s->client->heap;
    return h->ops == &pfntab_ebuddy &&
           reinterpret_cast<const ebuddy *>(h)->last_size <= deferred_granules * heap.config.granule;
}

// Whether the thread's next small request is still the buddy's, its heap
// being small; counted.
static bool still_deferred()
{
    if (!only_thread()) {
        if (mine.deferred >= deferred_threaded)
            return false;
    } else if (mine.deferred == runs_began) {
        return false;
    } else if (mine.deferred >= deferred_alone) {
        const uint64_t now = coarse_now_ns();
        if (mine.deferred_since != 0 && now - mine.deferred_since < deferred_window_ns) {
            mine.deferred = runs_began;
            return false;
        }
        mine.deferred = 0;
        mine.deferred_since = now;
    }
    ++mine.deferred;
    return true;
}

void *refill(slot *s, unsigned c)
{
    if (heap_is_small(s) && still_deferred())
        return nullptr;
    send_all(); // as before any request that goes to the heap (heap.cpp)
    void *block = kesp_alloc_aligned(s->client, run_bytes, run_bytes);
    if (block == nullptr)
        return nullptr;
    run *r = static_cast<run *>(block);
    const uint32_t size = class_bytes[c];
    r->next = r->prev = nullptr;
    r->free = nullptr;
    r->size = size;
    r->reciprocal = static_cast<uint32_t>(((uint64_t{1} << 32) + size - 1) / size);
    r->live = 0;
    r->capacity = static_cast<uint16_t>((run_bytes - header_bytes) / size);
    r->bumped = 0;
    r->class_index = static_cast<uint8_t>(c);
    r->open = false;
    poke(r->tag, run_tag(r));
    mark(r, s->number | entry_bit);
    mine.idle += run_bytes;
    open_run(r, true);
    return allocate(s, c);
}

void release(slot *s, void *address, const char *call, bool running, bool held)
{
    // What another thread checked (`held`) it could not check against the
    // objects handed out so far: that is told here, for every address.
    if (starts_object(call, address, true) == 0)
        return;
    if (!held && !hold_own(address))
        return invalid_pointer(call, address, wrong::held);
    run *r = run_of(address);
    *static_cast<void **>(address) = r->free;
    r->free = address;
    --r->live;
    if (running) {
        mine.idle += r->size;
        if (r->live == 0 || !r->open)
            settle(s, r);
    } else {
        add_retired_idle(s, r->size);
        if (r->live == 0) {
            if (r->open)
                unpark(s, r);
            give_back(s, r);
            advise_released(r, run_bytes);
            add_retired_idle(s, -static_cast<int64_t>(run_bytes));
        } else if (!r->open) {
            park(s, r);
        }
    }
}

void settle(slot *s, run *r)
{
    if (!r->open)
        open_run(r, false);
    // An empty run stays while it is its class's only open one (the next
    // request of the class would make it again); else it goes back.
    if (r->live == 0 && (r->next != nullptr || r->prev != nullptr)) {
        unlink(r);
        drop(s, r);
    }
    note_cached(s);
}

void retire(slot *s)
{
    for (unsigned c = 0; c < classes; ++c)
        while (run *r = mine.open[c]) {
            unlink(r);
            if (r->live == 0)
                drop(s, r);
            else
                park(s, r);
        }
    s->cached.store(mine.idle, std::memory_order_relaxed);
    mine.idle = 0;
}

void adopt(slot *s)
{
    mine.idle = s->cached.load(std::memory_order_relaxed);
    s->cached.store(0, std::memory_order_relaxed);
    run *r = s->parked;
    s->parked = nullptr;
    while (r != nullptr) {
        run *next = r->next;
        r->next = r->prev = nullptr;
        r->open = false;
        if (r->live == 0)
            drop(s, r);
        else
            open_run(r, false);
        r = next;
    }
}

uint64_t trim(slot *s)
{
    uint64_t given = 0;
    for (unsigned c = 0; c < classes; ++c)
        for (run *r = mine.open[c]; r != nullptr;) {
            run *next = r->next;
            if (r->live == 0) {
                unlink(r);
                drop(s, r);
                given += run_bytes;
            }
            r = next;
        }
    return given;
}

} // namespace layer::runs
