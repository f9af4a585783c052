// Integrity checker of a context and its clients, the manager's counterpart of
// buddy_check. Reads only: it writes neither the records nor the area, not
// even the `held` mark of a client record, and takes no memory but a few
// counters on the stack, so a debug build can call it wherever a walk could
// run.
//
// Nothing is read through a pointer before the pointer is placed: the
// context's record before the lock whose handle it holds and before its
// static buddy; each client link (a granule boundary inside the static
// buddy's blocks) before the record behind it; each heap's table (inside the
// client's chunk) before its entries. A damaged context is reported, not
// followed out of its area.
//
// Locks as the walks do. The context check holds the context lock and, in
// the two client modes, reads of a heap only its region table, which changes
// under the context lock alone. The client check holds the client (its
// client_lock's semaphore) and takes the context lock inside it, client
// first, as growth does.

#include "../buddy/buddy_impl.h"
#include "../buddy/check_support.h"
#include "checked.h"
#include "../buddy/tiling.h"
#include "manager.h"

namespace {

uintptr_t addr_of(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

const sbuddy *static_of(const kesp_context *context)
{
    return as_sbuddy(context->static_buddy);
}

const ebuddy *heap_of(const kesp_client *client)
{
    return as_ebuddy(client->heap);
}

bool client_modes(const kesp_context *context)
{
    return heaps_outside_context_lock(context);
}

// One holding of a semaphore (0: none to take), waited on at construction
// and signalled at destruction. Not client_lock: its destructor acts on the
// record's `held` mark, which the checker is there to read, not to trust.
class holding {
public:
    explicit holding(uint64_t sem) : sem_(sem), held_(sem == 0 || kesp_semwait(sem, 1) == 0) {}
    ~holding()
    {
        if (sem_ != 0 && held_)
            (void)kesp_semsig(sem_);
    }
    holding(const holding &) = delete;
    holding &operator=(const holding &) = delete;

    bool held() const { return held_; }

private:
    uint64_t sem_;
    bool held_;
};

// Claimed blocks against allocated ones, as a count and a fingerprint
// (check_support.h), as buddy_check compares a free list with its map.
struct block_tally {
    uint64_t count = 0;
    uint64_t print = 0;

    void add(uint64_t unit)
    {
        count += 1;
        print += unit_fingerprint(unit);
    }
    bool operator==(const block_tally &) const = default;
};

// ---------------------------------------------------------------------------
// Records

// Every field read here is fixed from creation to deletion, so the record
// can be checked before its lock is taken, as it must be: the lock's handle
// is one of them.
int check_context_record(const kesp_context *context)
{
    const uintptr_t record = addr_of(context);
    if (context == nullptr || (record & (kesp_context_align - 1)) != 0)
        return KESP_CHECK_RECORD;
    const uint32_t flags = context->flags;
    const uint32_t modes = KESP_FLAG_CLIENT_LOCKS | KESP_FLAG_OWNED_CLIENTS;
    // Either client mode brings the context lock, and creation keeps client
    // locks alone when both are asked for.
    if ((flags & ~kesp_get_supported_option_flags()) != 0 || ((flags & modes) != 0 && !(flags & KESP_FLAG_LOCKING)) ||
        (flags & modes) == modes)
        return KESP_CHECK_RECORD;
    if (((flags & KESP_FLAG_LOCKING) != 0) != (context->sem != 0))
        return KESP_CHECK_RECORD;
    const uint64_t granule = context->granule;
    const uint64_t smallest = context->client_min_block;
    if (granule < KESP_MIN_GRANULE || !std::has_single_bit(granule) || context->client_chunk != granule)
        return KESP_CHECK_RECORD;
    if (smallest < KESP_MIN_BLOCK || smallest > granule || !std::has_single_bit(smallest))
        return KESP_CHECK_RECORD;
    const uint64_t header = (flags & modes) != 0 ? sizeof(kesp_client_ext) : sizeof(kesp_client);
    if (context->client_hdr_size != header)
        return KESP_CHECK_RECORD;
    // The record is 64-aligned, so the bytes right behind it are already at
    // the 16-byte boundary where buddy_init puts the static buddy's header:
    // that address and no other, which also makes its fields safe to read.
    if (addr_of(context->static_buddy) != record + sizeof(kesp_context))
        return KESP_CHECK_RECORD;
    const sbuddy *b = static_of(context);
    if (b->smallest_size != granule || b->total_size != context->total_size)
        return KESP_CHECK_RECORD;
    return KESP_CHECK_OK;
}

// The fixed fields of a client's record. Its heap lies behind it, so the
// heap header's fixed fields are inside the chunk and readable here too.
int check_client_fields(const kesp_context *context, const kesp_client *client)
{
    if (client->context != context)
        return KESP_CHECK_CLIENT_RECORD;
    // The long record in the two client modes (every client carries a lock
    // or a mark there), else the short one unless the client has options.
    const uintptr_t behind = addr_of(client->heap) - addr_of(client);
    const bool short_record = behind == sizeof(kesp_client) && context->client_hdr_size == sizeof(kesp_client);
    if (!short_record && behind != sizeof(kesp_client_ext))
        return KESP_CHECK_CLIENT_RECORD;
    if (short_record)
        return KESP_CHECK_OK;
    const kesp_client_ext *x = reinterpret_cast<const kesp_client_ext *>(client);
    if ((x->sem != 0) != (mode_of(context) == lock_mode::client_locks))
        return KESP_CHECK_CLIENT_RECORD;
    const ebuddy *e = heap_of(client);
    if (x->expansion_flags != e->flags || x->region_max != e->region_max)
        return KESP_CHECK_CLIENT_RECORD;
    return KESP_CHECK_OK;
}

// The mark of a call in progress: clear whenever no call holds the client,
// and set only in the two client modes. Readable only by whoever holds the
// client, or, outside those modes, by a holder of the context lock.
int check_call_mark(const kesp_client *client)
{
    if (!has_ext_record(client))
        return KESP_CHECK_OK;
    return reinterpret_cast<const kesp_client_ext *>(client)->held == context_not_held ? KESP_CHECK_OK
                                                                                       : KESP_CHECK_CLIENT_RECORD;
}

// ---------------------------------------------------------------------------
// The client list

// Walks the list to its end or to the first code `visit` returns. A link is
// followed only once it names a granule boundary inside the static buddy's
// blocks, where a record can be read. The back links alone would catch a
// cycle that misses the head (its first node met again shows a second
// predecessor); the bound, one client per granule, makes the end of the walk
// plain whatever the links hold.
template <class Visit>
int walk_clients(const kesp_context *context, Visit visit)
{
    const sbuddy *b = static_of(context);
    const dlist_node *head = &context->clients;
    const dlist_node *prev = head;
    uint64_t steps = 0;
    for (const dlist_node *n = head->next; n != head; prev = n, n = n->next) {
        const uintptr_t a = addr_of(n);
        if (++steps > b->unit_count || !sbuddy_in_blocks(b, a) || (a & (context->granule - 1)) != 0 ||
            n->prev != prev)
            return KESP_CHECK_CLIENT_LIST;
        if (const int rc = visit(reinterpret_cast<const kesp_client *>(n)); rc != KESP_CHECK_OK)
            return rc;
    }
    return head->prev == prev ? KESP_CHECK_OK : KESP_CHECK_CLIENT_LIST;
}

// ---------------------------------------------------------------------------
// Heaps

// The heap's header and region table lie inside the client's chunk, and the
// table is one the heap could have: what makes its entries safe to read
// (buddy_check trusts region_max to bound them) and what the ownership step
// reads. Only fields that are fixed or change under the context lock.
int check_table(const kesp_context *context, const kesp_client *client)
{
    const ebuddy *e = heap_of(client);
    const uintptr_t heap = addr_of(e);
    const uintptr_t end = addr_of(client) + context->granule;
    if (!is_kind(&e->head, buddy_kind::extendable))
        return KESP_CHECK_CLIENT_HEAP;
    // The heap sits at most 80 bytes into a chunk of at least 1024.
    const uint64_t room = (end - heap - sizeof(ebuddy)) / sizeof(ebuddy_region);
    if (e->region_max == 0 || e->region_max > room ||
        e->own_start != heap + sizeof(ebuddy) + e->region_max * sizeof(ebuddy_region))
        return KESP_CHECK_CLIENT_HEAP;
    if (e->region_count == 0 || e->region_count > e->region_max)
        return KESP_CHECK_CLIENT_HEAP;
    // The embedded region is the rest of the chunk, to its last byte.
    const bool sound =
        region_table_sound(e, [&](const ebuddy_region &r, bool embedded) { return !embedded || r.end == end; });
    return sound ? KESP_CHECK_OK : KESP_CHECK_CLIENT_HEAP;
}

int check_heap(const kesp_context *context, const kesp_client *client, bool internals)
{
    const int rc = check_table(context, client);
    if (rc != KESP_CHECK_OK || !internals)
        return rc;
    return buddy_check(client->heap) == BUDDY_CHECK_OK ? KESP_CHECK_OK : KESP_CHECK_CLIENT_HEAP;
}

// ---------------------------------------------------------------------------
// Ownership and sizes

// The allocated block of the static buddy that starts at `a`, its size in
// *size; false when none starts there.
bool allocated_at(const sbuddy *b, uintptr_t a, uint64_t *size)
{
    uintptr_t block;
    unsigned order;
    if (!sbuddy_find_allocated(b, a, &block, &order) || block != a)
        return false;
    *size = b->smallest_size << order;
    return true;
}

// Enters the client's claims into *claims: its chunk, a block of one granule
// at the record, and each growth region, which starts at the block that
// cb_alloc returned and ends inside it. *bytes receives the bytes of those
// blocks, what the client holds of the context. The table has passed
// check_table.
int claim_blocks(const kesp_context *context, const kesp_client *client, block_tally *claims, uint64_t *bytes)
{
    const sbuddy *b = static_of(context);
    uint64_t size;
    if (!allocated_at(b, addr_of(client), &size) || size != context->granule)
        return KESP_CHECK_OWNERSHIP;
    claims->add(sbuddy_unit_of(b, addr_of(client)));
    uint64_t held = size;
    const ebuddy *e = heap_of(client);
    for (uint64_t i = 0; i < e->region_count; ++i) {
        const ebuddy_region &r = e->regions()[i];
        if (r.start == e->own_start)
            continue;
        if (!allocated_at(b, r.start, &size) || r.end - r.start > size)
            return KESP_CHECK_OWNERSHIP;
        claims->add(sbuddy_unit_of(b, r.start));
        held += size;
    }
    *bytes = held;
    return KESP_CHECK_OK;
}

// Every allocated block of the static buddy, whose tiling buddy_check found
// sound.
block_tally allocated_blocks(const sbuddy *b)
{
    block_tally t;
    tiling_walker walk(b);
    for (tiling_block blk; walk.next(&blk);)
        if (blk.used())
            t.add(blk.unit);
    return t;
}

// The figures a user reads of a heap against what it holds of the context,
// and against its options. A growth that would take the working size past
// the limit is refused before the context is asked, so only a heap that
// never grew (whose own block already passes the limit) stands above it; no
// growth region is ever asked for above the cap.
int check_sizes(const kesp_client *client, uint64_t context_bytes)
{
    const uint64_t working = buddy_get_total_size(client->heap);
    if (buddy_get_total_free(client->heap) > working || working > context_bytes)
        return KESP_CHECK_SIZES;
    if (!has_ext_record(client))
        return KESP_CHECK_OK;
    const kesp_client_ext *x = reinterpret_cast<const kesp_client_ext *>(client);
    const ebuddy *e = heap_of(client);
    if (x->limit != 0 && working > x->limit && e->region_count > 1)
        return KESP_CHECK_SIZES;
    if (x->region_cap != 0)
        for (uint64_t i = 0; i < e->region_count; ++i) {
            const ebuddy_region &r = e->regions()[i];
            if (r.start != e->own_start && r.end - r.start > x->region_cap)
                return KESP_CHECK_SIZES;
        }
    return KESP_CHECK_OK;
}

} // namespace

int kesp_check_context(kesp_context *context)
{
    int rc = check_context_record(context);
    if (rc != KESP_CHECK_OK)
        return rc;
    const context_lock lock(context);
    if (!lock.held())
        return KESP_CHECK_LOCK;
    if (buddy_check(context->static_buddy) != BUDDY_CHECK_OK)
        return KESP_CHECK_STATIC_BUDDY;

    // Each step walks the whole list before the next begins, so the first
    // code is the first broken invariant in the documented order, whichever
    // client breaks it. The list itself first: every later walk follows it.
    const auto nothing = [](const kesp_client *) { return int{KESP_CHECK_OK}; };
    if ((rc = walk_clients(context, nothing)) != KESP_CHECK_OK)
        return rc;
    const bool internals = !client_modes(context);
    rc = walk_clients(context, [&](const kesp_client *c) {
        const int r = check_client_fields(context, c);
        return r != KESP_CHECK_OK || !internals ? r : check_call_mark(c);
    });
    if (rc != KESP_CHECK_OK)
        return rc;
    if ((rc = walk_clients(context, [&](const kesp_client *c) { return check_heap(context, c, internals); })) !=
        KESP_CHECK_OK)
        return rc;

    block_tally claims;
    rc = walk_clients(context, [&](const kesp_client *c) {
        uint64_t bytes;
        return claim_blocks(context, c, &claims, &bytes);
    });
    if (rc != KESP_CHECK_OK)
        return rc;
    // Every claim starts an allocated block; the same count and fingerprint
    // then mean that the claims are those blocks, each claimed once.
    if (!(claims == allocated_blocks(static_of(context))))
        return KESP_CHECK_OWNERSHIP;

    if (!internals)
        return KESP_CHECK_OK;
    return walk_clients(context, [&](const kesp_client *c) {
        block_tally unused;
        uint64_t bytes = 0;
        (void)claim_blocks(context, c, &unused, &bytes);
        return check_sizes(c, bytes);
    });
}

int kesp_check_client(kesp_client *client)
{
    // The record's own word on where its heap is comes first: a chunk that
    // became something else (a growth region's static buddy, say) has a
    // power of two there, never the record's address plus 32 or 80, and its
    // `context` word must not be followed.
    if (client == nullptr)
        return KESP_CHECK_CLIENT_RECORD;
    const uintptr_t behind = addr_of(client->heap) - addr_of(client);
    if (behind != sizeof(kesp_client) && behind != sizeof(kesp_client_ext))
        return KESP_CHECK_CLIENT_RECORD;
    const kesp_context *context = client->context;
    if (context == nullptr || (addr_of(context) & (kesp_context_align - 1)) != 0)
        return KESP_CHECK_CLIENT_RECORD;
    int rc = check_context_record(context);
    if (rc != KESP_CHECK_OK)
        return rc;
    const uintptr_t chunk = addr_of(client);
    if (!sbuddy_in_blocks(static_of(context), chunk) || (chunk & (context->granule - 1)) != 0)
        return KESP_CHECK_CLIENT_RECORD;
    // A record that deletion marked names no semaphore and no heap any
    // more: nothing it points to is touched.
    if (behind == sizeof(kesp_client_ext) && left_by_deletion(client))
        return KESP_CHECK_OWNERSHIP;
    if ((rc = check_client_fields(context, client)) != KESP_CHECK_OK)
        return rc;

    // What client_lock waits on for the client's own calls, then the context
    // lock where that is a lock of its own: client first, as growth takes
    // them. Given back the other way round.
    const lock_mode mode = mode_of(context);
    const uint64_t own = mode == lock_mode::single         ? context->sem
                         : mode == lock_mode::client_locks ? reinterpret_cast<const kesp_client_ext *>(client)->sem
                                                           : 0;
    const holding client_held(own);
    if (!client_held.held())
        return KESP_CHECK_LOCK;
    if ((rc = check_call_mark(client)) != KESP_CHECK_OK || (rc = check_heap(context, client, true)) != KESP_CHECK_OK)
        return rc;
    const holding context_held(client_modes(context) ? context->sem : 0);
    if (!context_held.held())
        return KESP_CHECK_LOCK;
    if (buddy_check(context->static_buddy) != BUDDY_CHECK_OK)
        return KESP_CHECK_STATIC_BUDDY;

    block_tally claims;
    uint64_t bytes = 0;
    if ((rc = claim_blocks(context, client, &claims, &bytes)) != KESP_CHECK_OK)
        return rc;
    // A client that is on no list has been deleted, whatever its chunk holds
    // now: its handle is stale.
    bool listed = false;
    rc = walk_clients(context, [&](const kesp_client *c) {
        listed = listed || c == client;
        return int{KESP_CHECK_OK};
    });
    if (rc != KESP_CHECK_OK)
        return rc;
    if (!listed)
        return KESP_CHECK_OWNERSHIP;
    return check_sizes(client, bytes);
}

#ifdef KESP_CHECKED
// The checked build's wrappers around every manager call. A failed wait is no
// corruption: the call itself will meet it too.
void checked_context(kesp_context *context, const char *function)
{
    if (context == nullptr)
        return;
    if (const int code = kesp_check_context(context); code != KESP_CHECK_OK && code != KESP_CHECK_LOCK)
        checked_failed(code, function, context);
}

void checked_client(kesp_client *client, const char *function)
{
    if (client == nullptr)
        return;
    if (const int code = kesp_check_client(client); code != KESP_CHECK_OK && code != KESP_CHECK_LOCK)
        checked_failed(code, function, client);
}
#endif
