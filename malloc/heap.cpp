// The family's core: allocate, release, realloc, usable size and trim over
// the process heap, for the C functions (family.cpp) and the C++ operators
// (operators.cpp). A request is served, by its size, from the calling
// thread's cache, its heap (slots.cpp) or the large blocks (large.h); a
// pointer given back is looked up once (owner table, then the block's
// size) and goes to where it came from.
//
// Invariants: a pointer that is not the start of a live block of the layer
// is reported before anything is written for it (or, ignored, treated as
// null); in owned mode another thread's block is not measured here but by
// its owner (slots.cpp), which alone may look into its heap.

#include "heap_parts.h"

#include "large.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace layer {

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
    if (!heap_ready() && !ensure_heap())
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
} // namespace

void invalid_pointer(const char *call, const void *address, wrong what, uintptr_t block, uint64_t bytes)
{
    const bool ignore = setup_state.load(std::memory_order_acquire) == 2
                            ? heap.config.ignore_invalid
                            : is_word(getenv("KESP_MALLOC_INVALID"), "ignore");
    if (!ignore)
        report_invalid(call, address, what, block, bytes);
}

namespace {

// What a pointer given to the family is, once it has proved to be the start
// of a live block: a block of a thread's heap (its owner's slot), a large
// block, one of the report's private heap or an own mapping; and its bytes.
enum class kind { none, heap_block, run_object, large_block, side_block, mapping };

struct found {
    kind what;
    slot *owner;
    uint64_t bytes;
};

// A block or object of a thread's heap, which carries the held tag while
// the layer holds it released.
bool in_a_threads_heap(const found &f)
{
    return f.what == kind::heap_block || f.what == kind::run_object;
}

// Looks `address` up: for the reservation, the owner table, then the size
// of the block that holds it (a large block's from its entry; a heap
// block's from the owner's client, on its own thread or wherever the
// client's lock serialises, else from the context). `kind::none`, having
// said so, for a pointer that is not the start of a live block; a block
// that the layer holds already (released, not yet taken back) is a double
// free. Without `foreign_size`, another thread's block is left unmeasured:
// in owned mode its owner looks it up (release sends it there), in the
// others release_to_client does, under the lock it releases it with.
found look_up(const char *call, const void *address, bool foreign_size = true)
{
    if (setup_state.load(std::memory_order_acquire) != 2 || !in_reservation(address)) {
        if (on_side_heap(address))
            return {kind::side_block, nullptr, side_size(address)};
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
    if (runs::is_run_entry(entry)) {
        slot *owner = slot_of_number(entry & ~runs::entry_bit);
        const bool mine = owner == thread_slot;
        if (!mine && !foreign_size)
            return {kind::run_object, owner, 0}; // checked by its owner, as a block
        const uint64_t bytes = runs::starts_object(call, address, mine);
        return bytes != 0 ? found{kind::run_object, owner, bytes} : found{kind::none, nullptr, 0};
    }
    slot *owner = slot_of_number(entry);
    if (owner == nullptr)
        return invalid_pointer(call, address, wrong::not_live), found{kind::none, nullptr, 0};
    const bool mine = owner == thread_slot;
    if (!mine && !foreign_size)
        return {kind::heap_block, owner, 0}; // looked up where it is released
    const uint64_t bytes = !owned_mode() ? kesp_get_size(owner->client, address)
                           : mine        ? own_block_bytes(owner, address)
                                         : kesp_get_size_in_context(heap.context, address);
    if (!starts_block(call, address, bytes))
        return {kind::none, nullptr, 0};
    return {kind::heap_block, owner, bytes};
}

} // namespace

namespace {

// Every allocation but the common one (see allocate).
[[gnu::noinline]] void *allocate_anyhow(size_t size)
{
    note_threads();
    if (thread_on_side_heap)
        return side_allocate(size, 0);
    if (is_large_request(size, 0))
        return allocate_large(size, 0, false);
    slot *s = my_slot_drained();
    if (s == nullptr)
        return no_memory();
    if (heap.config.runs) {
        const unsigned c = runs::class_of(size);
        if (c != runs::no_class)
            if (void *p = runs::allocate(s, c)) {
                note_cached(s);
                return p;
            }
    }
    const unsigned order = thread_cache::order_of_request(size);
    if (order < thread_cache::orders)
        if (void *p = cache.take(order)) {
            unhold(p);
            note_cached(s);
            return p;
        }
    if (has_rings())
        send_all();
    void *p = kesp_alloc(s->client, size);
    if (p == nullptr)
        return no_memory();
    mark_owner(p, s);
    return p;
}

} // namespace

// The common allocation first, inline, with no call that returns here (so
// that it saves no register): an object of one of the calling thread's open
// runs, with nothing that other threads released waiting for the thread.
// Anything else takes the whole way.
void *allocate(size_t size)
{
    slot *const s = thread_slot;
    if (s != nullptr && size <= runs::largest && heap.config.runs && !thread_on_side_heap && !has_remote(s)) {
        const unsigned c = runs::class_of(size);
        if (c != runs::no_class)
            if (runs::run *r = runs::mine.open[c]) {
                void *p = runs::take(r);
                if (r->live == r->capacity) [[unlikely]]
                    return runs::close_noted(s, r, p);
                note_cached(s);
                return p;
            }
    }
    return allocate_anyhow(size);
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
            note_cached(s);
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
    note_threads();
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

namespace {

// Client-locks and single mode: another thread's block goes straight to its
// owner's client, looked up and released under one holding of the client's
// lock (kesp_get_size, then kesp_free, would take it twice, and other
// threads' releases make it the most contended lock of the process). The
// release is the heap's own, as kesp_free's is when no region can go back:
// with regions given back on release (KESP_MALLOC_RELEASE=1, or a heap
// record that says so) it is kesp_free's, which takes the context lock
// first when the block empties its region, and the lookup a call of its own.
void release_to_client(slot *owner, void *address, const char *call)
{
    // A tag that matches names a block start that the layer holds already.
    if (is_held(address))
        return invalid_pointer(call, address, wrong::held);
    kesp_client *client = owner->client;
    uint64_t bytes = 0;
    bool looked_up = false;
    if (!heap.config.release_regions) {
        const client_lock lock(client);
        buddy_allocator *heap_record = client->heap;
        if (lock.held() && heap_record->ops == &pfntab_ebuddy &&
            (reinterpret_cast<const ebuddy *>(heap_record)->flags & BUDDY_EXPAND_RELEASE) == 0) {
            looked_up = true;
            bytes = buddy_msize(heap_record, address);
            if (bytes != 0 && (reinterpret_cast<uintptr_t>(address) & (bytes - 1)) == 0) {
                buddy_free(heap_record, address);
                // Under the lock: the thread that adopts the slot next waits for it.
                if (owner->state.load(std::memory_order_relaxed) == slot_retired)
                    advise_released(address, bytes);
                return;
            }
        }
    }
    // What is wrong is said once the lock is given back.
    if (looked_up)
        return (void)starts_block(call, address, bytes);
    if (starts_block(call, address, kesp_get_size(client, address)))
        kesp_free(client, address);
}

// Every release but the common one (see release).
[[gnu::noinline]] void release_looked_up(void *address, const char *call)
{
    const found f = look_up(call, address, false);
    switch (f.what) {
    case kind::none:
        return;
    case kind::side_block:
        side_release(address);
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
    case kind::run_object:
        if (f.owner != thread_slot)
            return release_to_outbox(f.owner, address); // in every mode: runs are its alone
        runs::release(f.owner, address, call, true);
        return note_cached(f.owner);
    case kind::heap_block:
        break;
    }
    // A block in its owner's cache or on its remote list is live until the
    // owner takes it back: its tag tells a second release.
    if (f.owner != thread_slot)
        return owned_mode() ? release_to_outbox(f.owner, address) : release_to_client(f.owner, address, call);
    const unsigned order = static_cast<unsigned>(std::countr_zero(f.bytes)) - 4;
    if (!hold_own(address))
        return invalid_pointer(call, address, wrong::held);
    if (order < thread_cache::orders)
        return cache_release(f.owner, order, address);
    unhold(address);
    kesp_free(f.owner->client, address);
    note_released(f.owner, f.bytes);
}

// Owned mode: a block of the calling thread's own heap (its owner entry
// says so), into the thread's cache when it is small and `address` starts
// it and it is not held; else the whole way.
[[gnu::noinline]] void release_own_block(slot *mine, void *address, const char *call)
{
    const uint64_t bytes = own_block_bytes(mine, address);
    const unsigned order = static_cast<unsigned>(std::countr_zero(bytes)) - 4;
    if (bytes != 0 && (reinterpret_cast<uintptr_t>(address) & (bytes - 1)) == 0 && order < thread_cache::orders &&
        hold_own(address))
        return cache_release(mine, order, address);
    release_looked_up(address, call);
}

} // namespace

// The common release first, inline (with no call that returns here, so
// that it saves no register): an object of one of the calling
// thread's own runs, in every mode, or in owned mode a small block of its
// own heap, started by `address` and not held, into the thread's cache
// (in the locking modes other threads change the heap under its lock).
// Anything else (or a pointer that proves to be none of these) takes the
// whole way, which looks the pointer up again and says what is wrong with
// it.
void release(void *address, const char *call)
{
    if (address == nullptr)
        return;
    slot *const mine = thread_slot;
    if (mine != nullptr && in_reservation(address)) {
        const uint32_t entry = owner_entry(address).load(std::memory_order_relaxed);
        if (entry == (mine->number | runs::entry_bit)) {
            switch (runs::put_own(address, held_tag(address))) {
            case runs::put: return note_cached(mine);
            case runs::unsettled: return runs::settle(mine, runs::run_of(address));
            case runs::refused: break;
            }
        } else if (entry == mine->number && owned_mode()) {
            return release_own_block(mine, address, call);
        }
    }
    release_looked_up(address, call);
}

size_t usable_size(const void *address)
{
    if (address == nullptr)
        return 0;
    const found f = look_up("malloc_usable_size", address);
    if (in_a_threads_heap(f) && is_held(const_cast<void *>(address)))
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
    if (in_a_threads_heap(f) && is_held(address)) {
        invalid_pointer("realloc", address, wrong::held);
        return allocate(size);
    }
    // The heap resizes its own blocks in place (splitting or merging with a
    // free buddy) from the cache's largest order on; a smaller block moves,
    // so that the bytes go through the cache and the lists of their new
    // size: resized in place, small blocks split the heap's larger free
    // blocks and merge them back at every call, and a program that resizes
    // many (a growing array each) grows its regions to several times what
    // it holds.
    constexpr uint64_t in_place_from = uint64_t{16} << (thread_cache::orders - 1);
    slot *s = thread_on_side_heap || f.what != kind::heap_block || (f.bytes < in_place_from && size < in_place_from)
                  ? nullptr
                  : my_slot_drained();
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
    const uint64_t idle_runs = thread_slot != nullptr ? runs::trim(thread_slot) : 0;
    if (thread_slot != nullptr)
        note_cached(thread_slot);
    const uint64_t regions = thread_slot != nullptr ? trim_heap(thread_slot) : 0;
    return cached + idle_runs + regions + large::trim();
}

} // namespace layer
