// A thread's slot in the process heap, its cache of small blocks, and the
// way a block released by another thread goes back to its owner: in owned
// mode, and a run's object in every mode, as an address in the owner's ring
// (batched in the releasing thread's outbox), checked by the owner, or, the
// ring full, checked here and put on the owner's remote list; in the other
// modes a heap block straight to the owner's client under its lock
// (heap.cpp).
//
// Invariants (besides heap_parts.h's): a slot is made or adopted under the
// registry lock and retired by its own thread's key destructor, its cache
// and remote list empty and its outbox sent first; only the holder of a
// slot (its thread, or the registry lock for a retired one) takes blocks
// off its ring and its remote list; every address in an outbox is of
// another slot's block and goes out before the thread's cache misses, ends
// or is flushed.

#include "heap_parts.h"

#include "large.h"

#include <pthread.h>

namespace layer {

// Initial-exec: a thread's slot is one load from its thread pointer, and
// reading it never calls into the dynamic loader, which may allocate.
__thread slot *thread_slot __attribute__((tls_model("initial-exec")));
__thread thread_cache cache __attribute__((tls_model("initial-exec")));

namespace {

// Addresses of other threads' blocks that this thread released (owned
// mode's, and run objects in every mode), gathered per owner so that they
// go into the owner's ring a batch at a time (one claim of its cells, not
// one each). A few owners at once, by the low bits of their slot number; a
// batch goes when it is full, when its place is wanted for another owner,
// when the thread's cache misses, at the thread's end and when the cache is
// flushed.
struct outbox {
    static constexpr unsigned owners = 8, batch = 15;
    struct entry {
        slot *to;
        uint32_t count;
        uintptr_t addresses[batch];
    } entries[owners];
};
__thread outbox outgoing __attribute__((tls_model("initial-exec")));

} // namespace

// A block released by another thread goes onto its owner's remote list
// (owned mode; a run's object in every mode), linked through its first
// word, whose 4 low bits (a block is 16 bytes at least, and aligned to its
// size) hold its order, or `run_object` for an object of a run (runs.h),
// which is 16 bytes at least and at a multiple of 16. A heap block is at
// most the large blocks' threshold (a request just below it rounded up), of
// order 14.
constexpr unsigned run_object = 15;
static_assert(std::has_single_bit(large::threshold) && static_cast<unsigned>(std::countr_zero(large::threshold / 16)) < run_object);

static void push_remote(slot *s, void *block, unsigned order)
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
    uint64_t released = 0;
    for (; n > 0; --n) {
        void *p = cache.take(order);
        if (p == nullptr)
            break;
        unhold(p);
        kesp_free(s->client, p);
        released += uint64_t{16} << order;
    }
    note_cached(s);
    note_released(s, released);
}

void cache_release_full(slot *s, unsigned order, void *block)
{
    flush_order(s, order, thread_cache::limit(order) / 2);
    (void)cache.put(order, block);
    note_cached(s);
}

void flush_cache(slot *s)
{
    for (unsigned k = 0; k < thread_cache::orders; ++k)
        flush_order(s, k, UINT32_MAX);
}

// A block that another thread released, checked and held, back into the
// heap of `s` by its holder: counted towards the running thread's next
// give-back of free pages (`running`), or, retired, its pages given back
// at once (purge.cpp).
static void free_to_heap(slot *s, void *block, uint64_t bytes, bool running)
{
    unhold(block);
    kesp_free(s->client, block);
    if (running)
        note_released(s, bytes);
    else
        advise_released(block, bytes);
}

// The holder of `s` (its thread, or the registry lock for a retired slot)
// takes back a block that another thread released, which only this lookup
// proves to be one: into the thread's cache where it has room (`to_cache`:
// the thread holds the slot), else into the heap.
static void take_back(slot *s, void *address, bool to_cache, const char *call)
{
    if (runs::is_run_entry(owner_entry(address).load(std::memory_order_relaxed)))
        return runs::release(s, address, call, to_cache);
    const uint64_t bytes = own_block_bytes(s, address);
    if (!starts_block(call, address, bytes))
        return;
    if (!hold_own(address))
        return invalid_pointer(call, address, wrong::held);
    const unsigned order = static_cast<unsigned>(std::countr_zero(bytes)) - 4;
    if (to_cache && order < thread_cache::orders && cache.put(order, address))
        return;
    free_to_heap(s, address, bytes, to_cache);
}

// The holder of `s` takes back what other threads released,
// first from its ring, then from the list that takes what the ring had no
// room for.
void drain_remote(slot *s, bool to_cache)
{
    if (heap.rings != nullptr && s->ring_used.load(std::memory_order_relaxed))
        while (const uintptr_t a = ring_of(s).pop(&s->ring_head))
            take_back(s, reinterpret_cast<void *>(a), to_cache, "free");
    void *list = s->remote.exchange(nullptr, std::memory_order_acquire);
    while (list != nullptr) {
        const uintptr_t link = *static_cast<uintptr_t *>(list);
        void *next = reinterpret_cast<void *>(link & ~uintptr_t{15});
        const unsigned order = static_cast<unsigned>(link & 15);
        if (order == run_object)
            runs::release(s, list, "free", to_cache, true);
        else if (!to_cache || order >= thread_cache::orders || !cache.put(order, list)) {
            free_to_heap(s, list, uint64_t{16} << order, to_cache);
        }
        list = next;
    }
    if (to_cache)
        note_cached(s);
}

// The calling thread's slot: a retired one adopted, or a new one with a new
// client. Null when the heap cannot be built or no client can be made.
slot *claim_slot()
{
    if (!ensure_heap())
        return nullptr;
    note_threads();
    slot *s = nullptr;
    bool adopted = false;
    pthread_mutex_lock(&registry);
    if (heap.retired != nullptr) {
        adopted = true;
        s = heap.retired;
        heap.retired = s->next_retired;
        s->state.store(slot_running, std::memory_order_relaxed);
    } else if (heap.slot_count < heap.slot_capacity) {
        kesp_client *client = kesp_create_client_with(heap.context, &heap.options);
        if (client != nullptr) {
            s = slot_at(heap.slot_count);
            s->client = client;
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
    // A new slot has no blocks yet, so nothing on its way back (and its
    // ring's page stays unread until a release reaches it).
    if (adopted) {
        runs::adopt(s);
        drain_remote(s, true);
    }
    return s;
}

// The key's destructor, at the end of a thread that allocated: its slot is
// retired for the next thread to adopt, with nothing left in its cache or
// on its remote list and its empty regions given back. Should the thread
// allocate again in a later destructor, it claims a slot again and this runs
// once more.
void drop_thread(void *slot_pointer)
{
    slot *s = static_cast<slot *>(slot_pointer);
    send_all();
    flush_cache(s);
    thread_slot = nullptr;
    pthread_mutex_lock(&registry);
    runs::retire(s);
    drain_remote(s, false);
    // The regions its blocks no longer use go back to the context, for any
    // thread (a retired client would keep them for ever otherwise), and the
    // pages of its free blocks and of those regions to the system.
    (void)trim_heap(s);
    s->state.store(slot_retired, std::memory_order_relaxed);
    s->next_retired = heap.retired;
    heap.retired = s;
    pthread_mutex_unlock(&registry);
}

// A block of another slot's client (owned mode; a run's object in every
// mode) goes back to it through its ring (its owner checks it), or where
// the ring is full, checked here and through its remote list; directly
// under the registry lock when no thread holds the slot.
static void release_foreign(slot *owner, void *block, const char *call)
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
    if (ring_to(owner).push(reinterpret_cast<uintptr_t>(block)))
        return;
    if (runs::is_run_entry(owner_entry(block).load(std::memory_order_relaxed))) {
        if (runs::starts_object(call, block, false) == 0)
            return;
        if (!hold(block))
            return invalid_pointer(call, block, wrong::held);
        return push_remote(owner, block, run_object);
    }
    const uint64_t bytes = kesp_get_size_in_context(heap.context, block);
    if (!starts_block(call, block, bytes))
        return;
    if (!hold(block))
        return invalid_pointer(call, block, wrong::held);
    push_remote(owner, block, static_cast<unsigned>(std::countr_zero(bytes)) - 4);
}

// A batch of the outbox goes to its owner's ring, or, when the ring has no
// room for all of it or the owner retired, one address at a time.
static void send(outbox::entry &e)
{
    slot *owner = e.to;
    const uint32_t n = e.count;
    e.count = 0;
    if (n == 0 || (owner->state.load(std::memory_order_relaxed) != slot_retired &&
                   ring_to(owner).push_all(e.addresses, n)))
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

void flush_thread_cache()
{
    if (slot *s = thread_slot) {
        send_all();
        flush_cache(s);
    }
}

} // namespace layer
