// Walking a context: every block of its static buddy in address order, each
// allocated one attributed to the client that holds it, and inside every
// client block the heap's own blocks with the bytes between them. Built on
// buddy_walk alone, like the rest of the manager on the exported allocator
// interface; the whole walk runs under one holding of the context lock, so
// the picture it gives is one state of the context. Owners are found from
// the heaps' region tables alone (each region skipped before its blocks),
// which change only under the context lock in every mode.

#include "../buddy/checked.h"
#include "../buddy/diagnostic.h"
#include "manager.h"

namespace {

// The visitor's verdict that stops every walk below: any non-zero value.
constexpr int stop_walk = 2;

struct outer_walk {
    kesp_context *context;
    kesp_walk_fn visitor;
    void *ctx;
    int verdict; // what the caller's visitor said last; non-zero ends the walk
};

// Finds whether one of a heap's regions begins inside [lo, hi): the regions
// are visited by their entries alone, each skipped before its blocks.
struct region_search {
    uintptr_t lo, hi;
    bool found;
};

// Tiles one client block with the caller's entries: overhead for every gap
// before, between and after the heap blocks of the one region inside it.
struct inner_walk {
    outer_walk *outer;
    kesp_walk_entry entry; // owner fields preset; kind, address and size per piece
    uintptr_t lo, hi;      // the context block
    uintptr_t cursor;      // first byte not yet reported
    bool inside;           // the heap walk has reached the region in [lo, hi)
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

int find_region(void *ctx, const buddy_walk_entry *e)
{
    region_search *s = static_cast<region_search *>(ctx);
    const uintptr_t start = reinterpret_cast<uintptr_t>(e->region_start);
    if (start >= s->lo && start < s->hi) {
        s->found = true;
        return stop_walk;
    }
    return BUDDY_WALK_SKIP_REGION;
}

int visit_heap(void *ctx, const buddy_walk_entry *e)
{
    inner_walk *w = static_cast<inner_walk *>(ctx);
    const uintptr_t start = reinterpret_cast<uintptr_t>(e->region_start);
    if (e->type == BUDDY_WALK_REGION) {
        if (start >= w->lo && start < w->hi) {
            w->inside = true;
            return 0;
        }
        // Regions come in address order: once past ours, nothing more is in it.
        return w->inside ? stop_walk : BUDDY_WALK_SKIP_REGION;
    }
    const uintptr_t a = reinterpret_cast<uintptr_t>(e->address);
    if (!report_overhead(w, a))
        return stop_walk;
    w->entry.kind = e->type == BUDDY_WALK_USED ? KESP_WALK_HEAP_USED : KESP_WALK_HEAP_FREE;
    w->entry.address = e->address;
    w->entry.size = e->size;
    w->cursor = a + e->size;
    return report(w->outer, w->entry) ? 0 : stop_walk;
}

// The live client that holds the context block [lo, lo + size), with its
// position in the client list, or null: its own block starts with its record,
// a growth region of its heap starts inside the block.
kesp_client *owner_of(const kesp_context *context, uintptr_t lo, uint64_t size, uint32_t *index,
                      uint32_t *kind)
{
    uint32_t i = 0;
    for (const dlist_node *n = context->clients.next; n != &context->clients; n = n->next, ++i) {
        kesp_client *c = reinterpret_cast<kesp_client *>(const_cast<dlist_node *>(n));
        if (reinterpret_cast<uintptr_t>(c) == lo) {
            *index = i;
            *kind = KESP_WALK_CLIENT;
            return c;
        }
        region_search s{lo, lo + size, false};
        (void)buddy_walk(c->heap, find_region, &s);
        if (s.found) {
            *index = i;
            *kind = KESP_WALK_EXPANSION;
            return c;
        }
    }
    return nullptr;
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
    entry.client = owner_of(w->context, lo, e->size, &entry.client_index, &entry.kind);
    if (entry.client == nullptr)
        entry.kind = KESP_WALK_UNOWNED;
    if (!report(w, entry))
        return stop_walk;
    // A heap outside the context lock is its holder's to read: the pieces
    // inside its blocks come from kesp_walk_client.
    if (entry.client == nullptr || heaps_outside_context_lock(w->context))
        return 0;

    inner_walk inner{w, entry, lo, lo + e->size, lo, false};
    (void)buddy_walk(entry.client->heap, visit_heap, &inner);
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
        return (void)kesp_report(KESP_REASON_LOCK_FAILED, 0, "kesp_walk_context", context), -1;
    outer_walk w{context, visitor, ctx, 0};
    (void)buddy_walk(context->static_buddy, visit_context_block, &w);
    return w.verdict;
}
