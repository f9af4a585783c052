// Walking a context: every block of its static buddy in address order, each
// allocated one attributed to the client that holds it, and inside every
// client block the heap's own blocks with the bytes between them. The whole
// walk runs under one holding of the context lock, so the picture it gives
// is one state of the context. Owners are found from the client records and
// the heaps' region tables alone, which change only under the context lock in
// every mode; no heap's blocks are read for it.
//
// The owner of an allocated block [lo, hi) is the oldest live client whose
// record is at lo or one of whose regions begins inside the block; the block
// is the owner's own block when its record is at lo. Every record address and
// region start (a mark) lies in one block, and the static buddy is walked in
// address order, so the walk takes the marks in address order too: batches of
// the lowest marks not yet taken, each gathered on the stack by one pass over
// the client list and the tables. One batch serves every client whose marks
// fit in it; beyond, each further batch costs another pass (a walk may use
// neither the heap nor the context for a larger sort, and the client's
// position in the list is known only by counting along it).

#include "checked.h"
#include "../buddy/diagnostic.h"
#include "../buddy/refusal.h"
#include "../buddy/layout.h"
#include "manager.h"

namespace {

// The visitor's verdict that stops every walk below: any non-zero value.
constexpr int stop_walk = 2;

// Where a client's memory begins: its record (slot 0) or the first byte of
// region slot - 1 of its heap's table. Marks are ordered by address, then by
// the client's position, then by slot, so no two of them are equal.
struct owner_mark {
    uintptr_t key;
    kesp_client *client;
    uint32_t index; // the client's position in the list, oldest 0
    uint32_t slot;
};
static_assert(sizeof(owner_mark) == 24);

bool precedes(const owner_mark &a, const owner_mark &b)
{
    if (a.key != b.key)
        return a.key < b.key;
    if (a.index != b.index)
        return a.index < b.index;
    return a.slot < b.slot;
}

// Marks per batch: 6 KiB of stack. Each batch past the first costs one pass
// over every client and table entry, so a walk of m marks makes about
// m / 256 passes.
constexpr uint32_t batch_capacity = 256;

// The lowest marks above `after`, in ascending order from `next`. `last`
// says that no mark lies above the batch's highest one.
struct owner_batch {
    const kesp_context *context;
    uint32_t count;
    uint32_t next;
    bool started; // a batch was gathered, so `after` holds
    bool last;
    owner_mark after; // the highest mark of the batch before
    owner_mark marks[batch_capacity];
};

// Restores the max-heap order of marks[0, n) below position i.
void sift_down(owner_mark *marks, uint32_t n, uint32_t i)
{
    for (;;) {
        const uint32_t l = 2 * i + 1;
        if (l >= n)
            return;
        const uint32_t r = l + 1;
        const uint32_t top = r < n && precedes(marks[l], marks[r]) ? r : l;
        if (!precedes(marks[i], marks[top]))
            return;
        const owner_mark t = marks[i];
        marks[i] = marks[top];
        marks[top] = t;
        i = top;
    }
}

void sift_up(owner_mark *marks, uint32_t i)
{
    while (i > 0) {
        const uint32_t parent = (i - 1) / 2;
        if (!precedes(marks[parent], marks[i]))
            return;
        const owner_mark t = marks[i];
        marks[i] = marks[parent];
        marks[parent] = t;
        i = parent;
    }
}

// Keeps the lowest `batch_capacity` marks above `after` seen so far, as a
// max-heap: a mark at or above the highest kept one, once the batch is full,
// costs one comparison.
void offer(owner_batch *b, const owner_mark &m)
{
    if (b->started && !precedes(b->after, m))
        return;
    if (b->count < batch_capacity) {
        b->marks[b->count] = m;
        sift_up(b->marks, b->count++);
    } else if (precedes(m, b->marks[0])) {
        b->marks[0] = m;
        sift_down(b->marks, b->count, 0);
    }
}

// The next batch: every client's record and region starts are offered, in
// list order, counting positions as the list gives them.
void gather(owner_batch *b)
{
    b->count = 0;
    b->next = 0;
    uint32_t i = 0;
    const dlist_node *head = &b->context->clients;
    for (const dlist_node *n = head->next; n != head; n = n->next, ++i) {
        kesp_client *c = reinterpret_cast<kesp_client *>(const_cast<dlist_node *>(n));
        offer(b, owner_mark{reinterpret_cast<uintptr_t>(c), c, i, 0});
        const ebuddy *heap = reinterpret_cast<const ebuddy *>(c->heap);
        const ebuddy_region *table = heap->regions();
        for (uint64_t r = 0; r < heap->region_count; ++r)
            offer(b, owner_mark{table[r].start, c, i, static_cast<uint32_t>(r + 1)});
    }
    // Heap order to ascending order, in place.
    for (uint32_t n = b->count; n > 1; --n) {
        const owner_mark t = b->marks[0];
        b->marks[0] = b->marks[n - 1];
        b->marks[n - 1] = t;
        sift_down(b->marks, n - 1, 0);
    }
    b->last = b->count < batch_capacity;
    b->started = true;
    if (b->count != 0)
        b->after = b->marks[b->count - 1];
}

// The lowest mark not yet taken, or null when none is left. The first batch
// is gathered here, so a context without allocated blocks reads no client.
const owner_mark *peek(owner_batch *b)
{
    while (b->next == b->count) {
        if (b->started && b->last)
            return nullptr;
        gather(b);
    }
    return &b->marks[b->next];
}

// The owner of the allocated block [lo, hi), taking every mark inside it:
// the lowest position among them, and the owner's first region in table
// order that begins in the block (UINT64_MAX for none).
struct owner {
    kesp_client *client; // null for none
    uint32_t index;
    uint64_t first_region;
};

owner owner_of(owner_batch *b, uintptr_t lo, uintptr_t hi)
{
    const owner_mark *m;
    // Marks in the free blocks passed since the last allocated one.
    while ((m = peek(b)) != nullptr && m->key < lo)
        ++b->next;
    owner o{nullptr, UINT32_MAX, UINT64_MAX};
    for (; (m = peek(b)) != nullptr && m->key < hi; ++b->next) {
        // A record makes its client the owner only at the block's start.
        if (m->slot == 0 && m->key != lo)
            continue;
        if (o.client == nullptr || m->index < o.index)
            o = owner{m->client, m->index, UINT64_MAX};
        if (m->index == o.index && m->slot != 0 && m->slot - 1 < o.first_region)
            o.first_region = m->slot - 1;
    }
    return o;
}

struct outer_walk {
    owner_batch *owners;
    kesp_walk_fn visitor;
    void *ctx;
    int verdict; // what the caller's visitor said last; non-zero ends the walk
};

// Tiles one client block with the caller's entries: overhead for every gap
// before, between and after the heap blocks of the regions inside it.
struct inner_walk {
    outer_walk *outer;
    kesp_walk_entry entry; // owner fields preset; kind, address and size per piece
    uintptr_t hi;          // one past the context block
    uintptr_t cursor;      // first byte not yet reported
};

bool report(outer_walk *w, const kesp_walk_entry &e)
{
    w->verdict = w->visitor(w->ctx, &e);
    return w->verdict == 0;
}

bool report_overhead(inner_walk *w, uintptr_t up_to)
{
    if (up_to <= w->cursor)
        return true;
    w->entry.kind = KESP_WALK_OVERHEAD;
    w->entry.address = reinterpret_cast<void *>(w->cursor);
    w->entry.size = up_to - w->cursor;
    w->cursor = up_to;
    return report(w->outer, w->entry);
}

// The blocks of one region's static buddy; its own region entry says nothing
// the table did not.
int visit_region_block(void *ctx, const buddy_walk_entry *e)
{
    inner_walk *w = static_cast<inner_walk *>(ctx);
    if (e->type == BUDDY_WALK_REGION)
        return 0;
    const uintptr_t a = reinterpret_cast<uintptr_t>(e->address);
    if (!report_overhead(w, a))
        return stop_walk;
    w->entry.kind = e->type == BUDDY_WALK_USED ? KESP_WALK_HEAP_USED : KESP_WALK_HEAP_FREE;
    w->entry.address = e->address;
    w->entry.size = e->size;
    w->cursor = a + e->size;
    return report(w->outer, w->entry) ? 0 : stop_walk;
}

// The heap blocks inside a client block: from the owner's first region that
// begins in it, every region of the table that follows on and begins in it
// too, as a walk of the heap would give them.
void walk_inside(inner_walk *w, const kesp_client *client, uint64_t first_region, uintptr_t lo)
{
    const ebuddy *heap = reinterpret_cast<const ebuddy *>(client->heap);
    const ebuddy_region *table = heap->regions();
    for (uint64_t r = first_region; r < heap->region_count && table[r].start >= lo && table[r].start < w->hi;
         ++r) {
        (void)buddy_walk(table[r].static_buddy, visit_region_block, w);
        if (w->outer->verdict != 0)
            return;
    }
}

int visit_context_block(void *ctx, const buddy_walk_entry *e)
{
    outer_walk *w = static_cast<outer_walk *>(ctx);
    if (e->type == BUDDY_WALK_REGION)
        return 0;
    kesp_walk_entry entry{KESP_WALK_FREE, UINT32_MAX, nullptr, e->address, e->size};
    if (e->type == BUDDY_WALK_FREE)
        return report(w, entry) ? 0 : stop_walk;

    const uintptr_t lo = reinterpret_cast<uintptr_t>(e->address);
    const owner o = owner_of(w->owners, lo, lo + e->size);
    entry.client = o.client;
    if (o.client == nullptr)
        entry.kind = KESP_WALK_UNOWNED;
    else {
        entry.client_index = o.index;
        entry.kind = reinterpret_cast<uintptr_t>(o.client) == lo ? KESP_WALK_CLIENT : KESP_WALK_EXPANSION;
    }
    if (!report(w, entry))
        return stop_walk;
    // A heap outside the context lock is its holder's to read: the pieces
    // inside its blocks come from kesp_walk_client.
    if (o.client == nullptr || heaps_outside_context_lock(w->owners->context))
        return 0;

    inner_walk inner{w, entry, lo + e->size, lo};
    walk_inside(&inner, o.client, o.first_region, lo);
    if (w->verdict == 0)
        (void)report_overhead(&inner, inner.hi);
    return w->verdict == 0 ? 0 : stop_walk;
}

} // namespace

int kesp_walk_context(kesp_context *context, kesp_walk_fn visitor, void *ctx)
{
    KESP_CHECKED_CONTEXT_BEFORE(context, "kesp_walk_context");
    const context_lock lock(context);
    if (!lock.held())
        return (void)kesp_refuse({KESP_REASON_LOCK_FAILED}, "kesp_walk_context", context), -1;
    // The owner batches follow the client list: a forged link is refused
    // (and reported) before anything is read through it.
    if (!client_list_sound(context, "kesp_walk_context"))
        return -1;
    owner_batch owners;
    owners.context = context;
    owners.count = 0;
    owners.next = 0;
    owners.started = false;
    owners.last = false;
    outer_walk w{&owners, visitor, ctx, 0};
    (void)buddy_walk(context->static_buddy, visit_context_block, &w);
    return w.verdict;
}
