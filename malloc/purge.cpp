// Pages of free memory given back to the system. A thread's heap keeps its
// regions, and the free blocks in them, for its next requests (and, once
// the thread ends, for the thread that adopts its slot), and the context
// keeps the regions that heaps give back: without this, every page that a
// released block had touched would stay in memory for as long as the
// process runs, in every heap that ever held it.
//
// What a free block holds is its list links, in its first 16 bytes (its
// mark is in the region's map, outside the blocks): every page after its
// first is the program's old data, which nothing reads again before the
// block, or a part of it, is handed out, when the page reads as zeros.
//
//   running heap  every free block of `purge_least` bytes or more, all but
//                 its first page (MADV_DONTNEED), once its thread has
//                 released `purge_every` bytes to it since the last time:
//                 a heap holds about that much of free pages in its larger
//                 blocks at most, and a release costs an add and a compare,
//                 not a system call of its own (the heap takes most of its
//                 free blocks back soon, and would fault each page in again)
//   at the end    the same at the thread's end, whatever it released, and
//                 at malloc_trim
//   retired heap  after that, each block of `purge_least` bytes or more
//                 that other threads' releases give back to it, at once (no
//                 thread takes it before one adopts the slot)
//   trimmed       the regions that a heap gives back to the context (at its
//                 thread's end, at malloc_trim), where they lie in the
//                 context's free blocks, all but such a block's first page:
//                 looked up in the context's lists under its lock, since
//                 another thread may take them at once
//
// Invariants: a heap's lists are walked by its holder (the thread that
// holds the slot, or the registry lock for a retired one) under the
// client's lock where there is one; a list whose links fail the checks
// that the heap's own steps make ends the walk there, nothing advised past
// it (the heap reports the list at its next use); no page is advised that
// is not wholly inside a free block, after its first page.

#include "heap_parts.h"

#include <sys/mman.h>

#include "../buddy/dlist.h"

namespace layer {

__thread uint64_t released_since_purge __attribute__((tls_model("initial-exec")));

namespace {

constexpr uint64_t page = 4096;

struct range {
    uintptr_t start, end;
};

// All but the first page of each free block of `b` of `least` bytes or
// more, where it meets `within`.
void advise_free_blocks(const sbuddy *b, uint64_t least, range within)
{
    const dlist_node *lists = b->free_lists();
    for (uint64_t k = 0; k < b->order_count; ++k) {
        const uint64_t bytes = b->smallest_size << k;
        if (bytes < least)
            continue;
        const dlist_node *const head = &lists[k];
        const dlist_node *prev = head;
        for (const dlist_node *x = head->next; x != head; prev = x, x = x->next) {
            const uintptr_t at = reinterpret_cast<uintptr_t>(x);
            if (at - b->base > b->total_size - bytes || (at & (bytes - 1)) != 0 ||
                b->map[(at - b->base) >> b->min_shift] != k || x->prev != prev)
                break;
            const uintptr_t from = at + page > within.start ? at + page : within.start;
            const uintptr_t to = at + bytes < within.end ? at + bytes : within.end;
            if (from < to)
                (void)madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
        }
    }
}

// A region that the heap's trim gives back: empty, and not the one that
// holds the heap's own record.
bool leaves(const ebuddy *e, const ebuddy_region &r)
{
    return r.live == 0 && r.start != e->own_start;
}

// The free blocks of the heap of `s`, for its holder: those of the regions
// about to go back too unless `but_leaving`.
void purge_heap(slot *s, bool but_leaving)
{
    kesp_client *client = s->client;
    const client_lock lock(client);
    if (!lock.held() || client->heap->ops != &pfntab_ebuddy)
        return;
    const ebuddy *e = as_ebuddy(client->heap);
    for (uint64_t i = 0; i < e->region_count; ++i) {
        const ebuddy_region &r = e->regions()[i];
        if (!but_leaving || !leaves(e, r))
            advise_free_blocks(as_sbuddy(r.static_buddy), purge_least, {0, UINTPTR_MAX});
    }
}

} // namespace

void purge_thread_heap(slot *s)
{
    released_since_purge = 0;
    purge_heap(s, false);
}

void advise_released(void *block, uint64_t bytes)
{
    if (bytes >= purge_least)
        (void)madvise(static_cast<char *>(block) + page, bytes - page, MADV_DONTNEED);
}

uint64_t trim_heap(slot *s)
{
    released_since_purge = 0;
    purge_heap(s, true);
    // The regions that go back, noted first: a region's entry goes with it.
    // Under the client's lock, where other threads release into the heap
    // (the locking modes): those releases only empty regions further, so
    // what is noted goes back, and perhaps more.
    constexpr unsigned most = 64;
    range leaving[most];
    unsigned n = 0;
    {
        const client_lock lock(s->client);
        if (lock.held() && s->client->heap->ops == &pfntab_ebuddy) {
            const ebuddy *e = as_ebuddy(s->client->heap);
            for (uint64_t i = 0; i < e->region_count && n < most; ++i)
                if (leaves(e, e->regions()[i]))
                    leaving[n++] = {e->regions()[i].start, e->regions()[i].end};
        }
    }
    const uint64_t given = kesp_trim_client(s->client);
    if (given == 0)
        return given;
    const context_lock held(heap.context);
    if (held.held())
        for (unsigned i = 0; i < n; ++i)
            advise_free_blocks(as_sbuddy(heap.context->static_buddy), 0, leaving[i]);
    return given;
}

} // namespace layer
