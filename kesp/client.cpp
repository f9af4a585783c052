// Clients: a private extendable heap per client, whose record and bookkeeping
// share one `client_chunk`-byte block of the context's static buddy and whose
// every later region is another block of it (layout in manager.h).
//
// Locks, per context mode (manager.h, lock_mode):
//  - none / single: every call runs under the context's one lock, if any; the
//    expansion callbacks run inside that holding and take no lock;
//  - client locks / owned clients: a call holds its client (the client's lock,
//    or the owner's promise) and takes the context lock only when it changes
//    what the context lock guards: the static buddy, the client list, or a
//    heap's region table. Growth takes it inside cb_alloc and keeps it to the
//    end of the call, so the table insertion that follows the callback is
//    covered; a release that will give a region back takes it before the
//    release, since the region leaves the table before cb_free runs. The
//    order is always client, then context.

#include <cstring>

#include "../buddy/buddy_impl.h"
#include "checked.h"
#include "../buddy/diagnostic.h"
#include "../buddy/refusal.h"
#include "../buddy/memcheck.h"
#include "../buddy/options_record.h"
#include "manager.h"

// Heap shapes of kesp_create_client: region table entries (the embedded
// region included) and expansion flags. The default grows fast and never
// shrinks the step, the conservative one grows by twice the request, with
// more entries to make up.
static constexpr uint64_t heap_regions = 14;
static constexpr uint32_t heap_flags = BUDDY_EXPAND_POW2 | BUDDY_EXPAND_LARGE | BUDDY_EXPAND_MONOTONIC;
static constexpr uint64_t conservative_heap_regions = 24;
static constexpr uint32_t conservative_heap_flags = BUDDY_EXPAND_POW2;

// What a zeroed options record asks for: regions that double, each a whole
// block of the context, a second smaller ask when the doubled one is not
// there, and empty regions back to the context at once.
static constexpr uint32_t options_default_flags =
    BUDDY_EXPAND_RELEASE | BUDDY_EXPAND_POW2 | BUDDY_EXPAND_MONOTONIC | BUDDY_EXPAND_FALLBACK;

struct heap_policy {
    uint64_t region_max;
    uint32_t flags;
    uint64_t region_cap;
    uint64_t limit;
    bool table_given = false; // region_max is the caller's, not a default that fits
};

// ---------------------------------------------------------------------------
// Expansion callbacks

// Plain clients (kesp_create_client in a context without client modes):
// cb_ctx is the context's static buddy. The heap calls them only from inside
// kesp_alloc, kesp_delete_client and kesp_trim_client, which already hold
// the lock.
static void *wrap_buddy_alloc(void *cb_ctx, uint64_t size)
{
    buddy_allocator *context_buddy = static_cast<buddy_allocator *>(cb_ctx);
    void *region = buddy_alloc_quiet(context_buddy, size);
    if (region == nullptr) [[unlikely]]
        kesp_growth_note.largest_free = buddy_get_largest_free(context_buddy);
    return region;
}

static void wrap_buddy_free(void *cb_ctx, void *address)
{
    (void)buddy_release_quiet(static_cast<buddy_allocator *>(cb_ctx), address);
}

// Clients with the long record: cb_ctx is the client. A region above the cap,
// or one whose bytes could take the working size past the limit, is refused
// before anything is asked of the context, so the heap stays as it was (and,
// with fallback growth, asks once more for the least that serves).
// Each refusal leaves its reason in the record for the call to report; a
// region obtained clears it, so that a call whose second ask succeeded
// ends with none.
static void *client_region_alloc(void *cb_ctx, uint64_t size)
{
    kesp_client *client = static_cast<kesp_client *>(cb_ctx);
    kesp_client_ext *x = ext_of(client);
    if ((x->region_cap != 0 && size > x->region_cap) ||
        (x->limit != 0 && (size > x->limit || buddy_get_total_size(client->heap) > x->limit - size))) {
        x->refusal = KESP_REASON_LIMIT;
        return nullptr;
    }
    if (!hold_context_for(client)) {
        x->refusal = KESP_REASON_LOCK_FAILED;
        return nullptr;
    }
    void *region = buddy_alloc_quiet(client->context->static_buddy, size);
    x->refusal = region != nullptr ? KESP_REASON_NONE : KESP_REASON_GROWTH_REFUSED;
    if (region == nullptr)
        kesp_growth_note.largest_free = buddy_get_largest_free(client->context->static_buddy);
    return region;
}

// Every path that gives a region back already holds the context for the
// client (growth, a release that empties a region, trim, deletion), so the
// wait below never happens; it is there so that no path can reach the static
// buddy unlocked.
static void client_region_free(void *cb_ctx, void *address)
{
    kesp_client *client = static_cast<kesp_client *>(cb_ctx);
    if (!hold_context_for(client))
        return;
    // A region need not be a power of two; the context takes back its whole
    // block, which is what a trim reports.
    ext_of(client)->given_back += buddy_msize(client->context->static_buddy, address);
    (void)buddy_release_quiet(client->context->static_buddy, address);
}

// A client's heap header lies in the context's area right behind the
// client's record, where a caller's overflow from the block below can
// reach it. Before the heap grows or gives a region back, the manager
// checks that it can only call back into the manager: the record is one of
// the two lengths, the heap is of the extendable kind, and its callbacks
// and their context are the pair that creation gave it. kesp_alloc and
// kesp_free take these steps apart (ebuddy_alloc_found, then the check and
// ebuddy_alloc_grown; ebuddy_release_keeping, then the check and
// ebuddy_give_back), so that their common path checks the kind alone.
// The heap's operation table names the extendable kind: the size queries
// go through it, and a heap they refuse must not go on serving blocks.
// Without hardening neither is checked.
static bool heap_is_extendable(const kesp_client *client)
{
    return !hardened || is_kind(client->heap, buddy_kind::extendable);
}

static bool heap_calls_back_home(const kesp_client *client)
{
    if (!hardened)
        return true;
    const ebuddy *e = reinterpret_cast<const ebuddy *>(client->heap);
    const uintptr_t record = reinterpret_cast<uintptr_t>(client->heap) - reinterpret_cast<uintptr_t>(client);
    if (!heap_is_extendable(client))
        return false;
    if (record == sizeof(kesp_client_ext))
        return e->cb_alloc == client_region_alloc && e->cb_free == client_region_free && e->cb_ctx == client;
    return record == sizeof(kesp_client) && e->cb_alloc == wrap_buddy_alloc && e->cb_free == wrap_buddy_free &&
           e->cb_ctx == client->context->static_buddy;
}

[[gnu::cold, gnu::noinline]] static void report_foreign_heap(const kesp_client *client, const char *fn)
{
    (void)kesp_report_corruption(KESP_CHECK_CLIENT_HEAP, fn, client);
}

// ---------------------------------------------------------------------------
// Creation and deletion

static heap_policy default_policy(const kesp_context *context)
{
    if (context->flags & KESP_FLAG_CONSERVATIVE)
        return {conservative_heap_regions, conservative_heap_flags, 0, 0};
    return {heap_regions, heap_flags, 0, 0};
}

// Reads the caller's record: fields it does not have take their defaults,
// and a longer record than this library knows is accepted only when the
// bytes it does not know are zero (they would ask for something it cannot
// do). Returns 0, or the field code of the member to refuse.
static uint32_t read_options(const kesp_context *context, const kesp_client_options *options, heap_policy *p)
{
    kesp_client_options o{};
    if (options != nullptr) {
        if (const uint32_t field = read_options_record(options, &o, sizeof o.size); field != 0)
            return field;
        if (o.reserved != 0)
            return field_code(offsetof(kesp_client_options, reserved));
    }
    p->flags = (o.expansion_flags & KESP_CLIENT_EXPANSION_GIVEN) ? o.expansion_flags & buddy_expansion_flags
                                                                 : options_default_flags;
    p->region_max = o.region_max != 0 ? o.region_max : default_table(context->total_size, context->client_chunk);
    p->region_cap = o.region_cap;
    p->limit = o.limit;
    p->table_given = o.region_max != 0;
    return 0;
}

static kesp_client *create_client(kesp_context *context, const heap_policy &p, bool long_record, const char *fn,
                                 const kesp_client_options *options)
{
    const context_lock lock(context);
    if (!lock.held()) {
        (void)kesp_refuse({KESP_REASON_LOCK_FAILED}, fn, context, diag_arg(options));
        return nullptr;
    }
    if (!client_list_appendable(context, fn))
        return nullptr;
    void *chunk = buddy_alloc_quiet(context->static_buddy, context->client_chunk);
    if (chunk == nullptr) {
        (void)kesp_refuse({KESP_REASON_NO_BLOCK}, fn, context, diag_arg(options));
        return nullptr;
    }

    kesp_client *client = static_cast<kesp_client *>(chunk);
    const uint64_t record = long_record ? sizeof(kesp_client_ext) : sizeof(kesp_client);
    std::memset(client, 0, record);
    void *cb_ctx = long_record ? static_cast<void *>(client) : context->static_buddy;
    // Through the options record: a heap's flags may hold FALLBACK, which
    // buddy_init_extendable drops.
    const buddy_extendable_options heap_options{sizeof heap_options,
                                                context->client_min_block,
                                                p.region_max,
                                                p.flags,
                                                0,
                                                cb_ctx,
                                                long_record ? client_region_alloc : wrap_buddy_alloc,
                                                long_record ? client_region_free : wrap_buddy_free};
    client->heap = buddy_init_extendable_with(static_cast<uint8_t *>(chunk) + record,
                                              context->client_chunk - record, &heap_options);
    if (client->heap == nullptr) {
        (void)buddy_release_quiet(context->static_buddy, chunk);
        // A default table fits the chunk by construction; the caller's may not.
        if (p.table_given)
            (void)kesp_refuse({KESP_REASON_BAD_ARGUMENT, 2, field_code(offsetof(kesp_client_options, region_max))},
                              fn, context, diag_arg(options));
        else
            (void)kesp_refuse({KESP_REASON_TOO_SMALL}, fn, context, diag_arg(options));
        return nullptr;
    }
    if (long_record) {
        kesp_client_ext *x = ext_of(client);
        x->limit = p.limit;
        x->region_cap = p.region_cap;
        x->region_max = p.region_max;
        x->expansion_flags = p.flags;
        // Last of all, so that a client without its lock never existed: the
        // heap holds nothing outside the chunk yet.
        if (mode_of(context) == lock_mode::client_locks && (x->sem = kesp_semget(1)) == 0) {
            (void)buddy_release_quiet(context->static_buddy, chunk);
            (void)kesp_refuse({KESP_REASON_NO_PLATFORM}, fn, context, diag_arg(options));
            return nullptr;
        }
    }
    client->context = context;
    dlist_push_back(&context->clients, &client->link);
    memcheck_forbid_bookkeeping(reinterpret_cast<uintptr_t>(client), reinterpret_cast<uintptr_t>(client) + record);
    return client;
}

kesp_client *kesp_create_client(kesp_context *context)
{
    KESP_CHECKED_CONTEXT(context, "kesp_create_client");
    const naming_call named(manager_call::create_client);
    return create_client(context, default_policy(context), context->client_hdr_size == sizeof(kesp_client_ext),
                         "kesp_create_client", nullptr);
}

kesp_client *kesp_create_client_with(kesp_context *context, const kesp_client_options *options)
{
    KESP_CHECKED_CONTEXT(context, "kesp_create_client_with");
    const naming_call named(manager_call::create_client_with);
    heap_policy p;
    if (const uint32_t field = read_options(context, options, &p); field != 0) {
        (void)kesp_refuse({KESP_REASON_BAD_ARGUMENT, 2, field}, "kesp_create_client_with", context, diag_arg(options));
        return nullptr;
    }
    return create_client(context, p, true, "kesp_create_client_with", options);
}

// Unlinks the client and gives everything it took back to the context, with
// the context lock held. Regions first: the chunk holds the heap's table,
// which the teardown reads, and giving the chunk back lets the static buddy
// write its links over the record.
static bool dismantle(kesp_client *client)
{
    if (!heap_calls_back_home(client))
        return report_foreign_heap(client, "kesp_delete_client"), false;
    if (!client_links_sound(client->context, client, "kesp_delete_client"))
        return false;
    dlist_remove(&client->link);
    buddy_deinit(client->heap);
    if (has_ext_record(client)) {
        ext_of(client)->sem = 0;
        ext_of(client)->held = client_deleted;
    }
    (void)buddy_release_quiet(client->context->static_buddy, client);
    return true;
}

void kesp_delete_client(kesp_client *client)
{
    KESP_CHECKED_CLIENT_BEFORE(client, "kesp_delete_client");
    KESP_CHECKED_CONTEXT(client->context, "kesp_delete_client");
    const naming_call named(manager_call::delete_client);
    // A long record that deletion marked is a stale handle: a second
    // deletion would unlink the static buddy's free block from its list.
    if (has_ext_record(client) && left_by_deletion(client)) [[unlikely]]
        return (void)kesp_refuse({KESP_REASON_NOT_LIVE}, "kesp_delete_client", client);
    kesp_context *context = client->context;
    if (!heaps_outside_context_lock(context)) {
        const context_lock lock(context);
        if (lock.held())
            (void)dismantle(client);
        else
            (void)kesp_refuse({KESP_REASON_LOCK_FAILED}, "kesp_delete_client", client);
        return;
    }
    // Client, then context, as every call takes them. The client's semaphore
    // is deleted while held: nothing may wait on a client being deleted.
    kesp_client_ext *x = ext_of(client);
    const uint64_t own = x->sem;
    if (own != 0 && kesp_semwait(own, 1) != 0) {
        (void)kesp_refuse({KESP_REASON_LOCK_FAILED}, "kesp_delete_client", client);
        return;
    }
    if (kesp_semwait(context->sem, 1) != 0) {
        if (own != 0)
            (void)kesp_semsig(own);
        (void)kesp_refuse({KESP_REASON_LOCK_FAILED}, "kesp_delete_client", client);
        return;
    }
    x->held = client_holds_context;
    const bool dismantled = dismantle(client);
    (void)kesp_semsig(context->sem);
    if (!dismantled) {
        // Left as it was, its lock given back.
        x->held = context_not_held;
        if (own != 0)
            (void)kesp_semsig(own);
        return;
    }
    if (own != 0)
        kesp_semdel(own);
}

// ---------------------------------------------------------------------------
// Blocks

// Why a heap call of this client failed: a failed wait first, then what
// its growth callback was refused for (the limit or cap, or the context),
// then a full table or a growth the context refused; else no block. Reads
// and clears the record's refusal. Out of line: only a refusal needs it.
[[gnu::cold, gnu::noinline]] static refusal growth_refusal(kesp_client *client)
{
    uint32_t why = KESP_REASON_NONE;
    if (has_ext_record(client)) {
        kesp_client_ext *x = ext_of(client);
        why = x->held == context_wait_failed ? KESP_REASON_LOCK_FAILED : x->refusal;
        x->refusal = KESP_REASON_NONE;
    }
    if (why == KESP_REASON_NONE)
        why = ebuddy_refusal(reinterpret_cast<const ebuddy *>(client->heap));
    return {why};
}

// A heap that no lock guards (a context without locking, or an owned
// client, whose one thread at a time is the caller's promise) gets paths of
// its own for the two calls that run most: no lock state to set up or give
// back, the heap's kind checked before its regions serve, the whole check
// only before growth and give-back, which run out of line. Those two hold
// the client as the locked paths do, which in a context without locking is
// nothing and for an owned client is the context lock that its growth or
// give-back takes, given back when they end.
[[gnu::noinline]] static void *alloc_grown_unlocked(kesp_client *client, uint64_t size)
{
    const client_lock lock(client);
    if (!heap_calls_back_home(client)) [[unlikely]]
        return report_foreign_heap(client, "kesp_alloc"), nullptr;
    void *p = ebuddy_alloc_grown(client->heap, size);
    return p != nullptr ? p : kesp_refuse(growth_refusal(client), "kesp_alloc", client, size);
}

static inline void *alloc_unlocked(kesp_client *client, uint64_t size)
{
    if (!heap_is_extendable(client)) [[unlikely]]
        return report_foreign_heap(client, "kesp_alloc"), nullptr;
    if (void *p = ebuddy_alloc_found(client->heap, size)) [[likely]]
        return p;
    return alloc_grown_unlocked(client, size);
}

[[gnu::noinline]] static void give_back_unlocked(kesp_client *client, uint64_t emptied)
{
    const client_lock lock(client);
    if (!heap_calls_back_home(client))
        return report_foreign_heap(client, "kesp_free");
    ebuddy_give_back(client->heap, emptied);
}

static inline void free_unlocked(kesp_client *client, void *address)
{
    if (!heap_is_extendable(client)) [[unlikely]]
        return report_foreign_heap(client, "kesp_free");
    uint64_t emptied;
    if (!ebuddy_release_keeping(client->heap, address, &emptied)) [[unlikely]]
        return (void)kesp_refuse({KESP_REASON_NOT_LIVE}, "kesp_free", client, diag_arg(address));
    if (emptied != reinterpret_cast<const ebuddy *>(client->heap)->region_count) [[unlikely]]
        give_back_unlocked(client, emptied);
}

// The flags are read apart from the test of the locking bit before this
// one (a relaxed load is never merged with it), which then stays one
// instruction on the path of a context without locking.
static bool is_owned_client(const kesp_client *client)
{
    const uint32_t flags = __atomic_load_n(&client->context->flags, __ATOMIC_RELAXED);
    return (flags & (KESP_FLAG_LOCKING | KESP_FLAG_CLIENT_LOCKS | KESP_FLAG_OWNED_CLIENTS)) ==
           (KESP_FLAG_LOCKING | KESP_FLAG_OWNED_CLIENTS);
}

// An owned client's heap is guarded by no lock: the unlocked paths, out of
// line here so that neither a context without locking nor the locking
// modes save registers for them. A release that may give a region straight
// back to the context is the exception: it takes the context lock before
// the release (ready_to_release), on the locked path.
[[gnu::noinline]] static void *alloc_owned(kesp_client *client, uint64_t size)
{
    return alloc_unlocked(client, size);
}

[[gnu::noinline]] static void free_owned(kesp_client *client, void *address)
{
    free_unlocked(client, address);
}

static bool releases_without_lock(kesp_client *client)
{
    return is_owned_client(client) &&
           !(ext_of(client)->expansion_flags & BUDDY_EXPAND_RELEASE);
}

// The locking modes, out of line so that the unlocked path saves no
// registers for them.
[[gnu::noinline]] static void *alloc_locked(kesp_client *client, uint64_t size)
{
    client_lock lock(client);
    if (!lock.held())
        return kesp_refuse({KESP_REASON_LOCK_FAILED}, "kesp_alloc", client, size);
    // The regions it has first, which calls nothing back; the whole check
    // only before the heap grows.
    if (!heap_is_extendable(client)) [[unlikely]]
        return report_foreign_heap(client, "kesp_alloc"), nullptr;
    if (void *p = ebuddy_alloc_found(client->heap, size))
        return p;
    if (!heap_calls_back_home(client)) [[unlikely]]
        return report_foreign_heap(client, "kesp_alloc"), nullptr;
    void *p = ebuddy_alloc_grown(client->heap, size);
    return p != nullptr ? p : kesp_refuse(growth_refusal(client), "kesp_alloc", client, size);
}

void *kesp_alloc(kesp_client *client, uint64_t size)
{
    KESP_CHECKED_CLIENT(client, "kesp_alloc");
    const naming_call named(manager_call::alloc);
    if (!(client->context->flags & KESP_FLAG_LOCKING)) [[likely]]
        return alloc_unlocked(client, size);
    if (is_owned_client(client))
        return alloc_owned(client, size);
    return alloc_locked(client, size);
}

// Readies a release of `address` (by kesp_free, or by a resize that moves):
// when it will empty a region that then goes to cb_free, and the context
// lock is a lock of its own, takes that lock first, since the region leaves
// the heap's table before cb_free runs. False when that wait fails.
static bool ready_to_release(client_lock &lock, kesp_client *client, const void *address)
{
    const bool gives_back = has_ext_record(client) && heaps_outside_context_lock(client->context) &&
                            (ext_of(client)->expansion_flags & BUDDY_EXPAND_RELEASE) != 0 &&
                            buddy_free_would_release(client->heap, address);
    return !gives_back || lock.take_context();
}

[[gnu::noinline]] static void free_locked(kesp_client *client, void *address)
{
    client_lock lock(client);
    if (!lock.held() || !ready_to_release(lock, client, address))
        return (void)kesp_refuse({KESP_REASON_LOCK_FAILED}, "kesp_free", client, diag_arg(address));
    // The release first, which calls nothing back; the whole check only
    // before an emptied region goes back (it then stays, empty).
    if (!heap_is_extendable(client)) [[unlikely]]
        return report_foreign_heap(client, "kesp_free");
    uint64_t emptied;
    if (!ebuddy_release_keeping(client->heap, address, &emptied))
        return (void)kesp_refuse({KESP_REASON_NOT_LIVE}, "kesp_free", client, diag_arg(address));
    if (emptied == reinterpret_cast<const ebuddy *>(client->heap)->region_count) [[likely]]
        return;
    if (!heap_calls_back_home(client))
        return report_foreign_heap(client, "kesp_free");
    ebuddy_give_back(client->heap, emptied);
}

void kesp_free(kesp_client *client, void *address)
{
    KESP_CHECKED_CLIENT(client, "kesp_free");
    const naming_call named(manager_call::free);
    if (!(client->context->flags & KESP_FLAG_LOCKING)) [[likely]]
        return free_unlocked(client, address);
    if (releases_without_lock(client))
        return free_owned(client, address);
    free_locked(client, address);
}

// A heap call's refusal in the client's terms: a heap without room says
// what its growth was refused for (growth_refusal); anything else (a bad
// argument, an overflow, a dead block) stands as the heap said it.
static refusal client_refusal(kesp_client *client, refusal why)
{
    const uint32_t r = why.reason;
    if (r == KESP_REASON_NO_BLOCK || r == KESP_REASON_TABLE_FULL || r == KESP_REASON_GROWTH_REFUSED)
        return growth_refusal(client);
    return why;
}

// The allocating calls beside kesp_alloc: `allocate` (one of the heap's
// quiet calls) under the client's lock, its refusal reported, with the
// call's two arguments, before the lock is given back.
template <typename Allocate>
static void *allocate_holding(kesp_client *client, const char *function, uint64_t a0, uint64_t a1,
                              Allocate allocate)
{
    const client_lock lock(client);
    if (!lock.held())
        return kesp_refuse({KESP_REASON_LOCK_FAILED}, function, client, a0, a1);
    if (!heap_calls_back_home(client))
        return report_foreign_heap(client, function), nullptr;
    const outcome<void *> p = allocate(client->heap);
    if (p.value == nullptr)
        kesp_refuse(client_refusal(client, p.why), function, client, a0, a1);
    return p.value;
}

void *kesp_realloc(kesp_client *client, void *address, uint64_t size)
{
    KESP_CHECKED_CLIENT(client, "kesp_realloc");
    const naming_call named(manager_call::realloc);
    client_lock lock(client);
    // A move releases the old block; in place the lock taken for that is
    // simply not used.
    if (!lock.held() || !ready_to_release(lock, client, address)) {
        (void)kesp_refuse({KESP_REASON_LOCK_FAILED}, "kesp_realloc", client, diag_arg(address), size);
        return nullptr;
    }
    if (!heap_calls_back_home(client))
        return report_foreign_heap(client, "kesp_realloc"), nullptr;
    const outcome<void *> p = buddy_realloc_quiet(client->heap, address, size);
    if (p.why)
        kesp_refuse(client_refusal(client, p.why), "kesp_realloc", client, diag_arg(address), size);
    return p.value;
}

void *kesp_calloc(kesp_client *client, uint64_t count, uint64_t size)
{
    KESP_CHECKED_CLIENT(client, "kesp_calloc");
    const naming_call named(manager_call::calloc);
    return allocate_holding(client, "kesp_calloc", count, size,
                            [=](buddy_allocator *heap) { return buddy_calloc_quiet(heap, count, size); });
}

void *kesp_alloc_aligned(kesp_client *client, uint64_t size, uint64_t alignment)
{
    KESP_CHECKED_CLIENT(client, "kesp_alloc_aligned");
    const naming_call named(manager_call::alloc_aligned);
    return allocate_holding(client, "kesp_alloc_aligned", size, alignment,
                            [=](buddy_allocator *heap) { return buddy_alloc_aligned_quiet(heap, size, alignment); });
}

uint64_t kesp_get_size(kesp_client *client, const void *address)
{
    KESP_CHECKED_CLIENT_BEFORE(client, "kesp_get_size");
    client_lock lock(client);
    if (!lock.held())
        return (void)kesp_refuse({KESP_REASON_LOCK_FAILED}, "kesp_get_size", client, diag_arg(address)), 0;
    return buddy_msize(client->heap, address);
}

void *kesp_test_address(kesp_client *client, const void *address)
{
    KESP_CHECKED_CLIENT_BEFORE(client, "kesp_test_address");
    client_lock lock(client);
    if (!lock.held())
        return (void)kesp_refuse({KESP_REASON_LOCK_FAILED}, "kesp_test_address", client, diag_arg(address)), nullptr;
    if (buddy_msize(client->heap, address) == 0)
        return nullptr;
    return const_cast<void *>(address);
}

uint64_t kesp_trim_client(kesp_client *client)
{
    KESP_CHECKED_CLIENT(client, "kesp_trim_client");
    const naming_call named(manager_call::trim_client);
    client_lock lock(client);
    if (!lock.held() || !lock.take_context())
        return (void)kesp_refuse({KESP_REASON_LOCK_FAILED}, "kesp_trim_client", client), 0;
    if (!heap_calls_back_home(client))
        return report_foreign_heap(client, "kesp_trim_client"), 0;
    // A plain client's regions are whole blocks of the context (its growth
    // sizes are powers of two of at least two granules), so what the heap
    // gives back is what the context gets.
    if (!has_ext_record(client))
        return buddy_trim(client->heap);
    kesp_client_ext *x = ext_of(client);
    x->given_back = 0;
    (void)buddy_trim(client->heap);
    return x->given_back;
}

int kesp_walk_client(kesp_client *client, buddy_walk_fn visitor, void *ctx)
{
    KESP_CHECKED_CLIENT(client, "kesp_walk_client");
    client_lock lock(client);
    if (!lock.held())
        return (void)kesp_refuse({KESP_REASON_LOCK_FAILED}, "kesp_walk_client", client), -1;
    return buddy_walk(client->heap, visitor, ctx);
}

// ---------------------------------------------------------------------------
// Statistics and options

uint64_t kesp_get_client_limit(kesp_client *)
{
    return 0;
}

uint64_t kesp_get_client_working_size(kesp_client *client)
{
    KESP_CHECKED_CLIENT_BEFORE(client, "kesp_get_client_working_size");
    const naming_call named(manager_call::get_client_working_size);
    client_lock lock(client);
    if (!lock.held())
        return (void)kesp_refuse({KESP_REASON_LOCK_FAILED}, "kesp_get_client_working_size", client), 0;
    return buddy_get_total_size(client->heap);
}

uint64_t kesp_get_client_usage(kesp_client *client)
{
    KESP_CHECKED_CLIENT_BEFORE(client, "kesp_get_client_usage");
    const naming_call named(manager_call::get_client_usage);
    client_lock lock(client);
    if (!lock.held())
        return (void)kesp_refuse({KESP_REASON_LOCK_FAILED}, "kesp_get_client_usage", client), 0;
    return buddy_get_total_size(client->heap) - buddy_get_total_free(client->heap);
}

uint64_t kesp_get_client_byte_limit(kesp_client *client)
{
    return has_ext_record(client) ? ext_of(client)->limit : 0;
}

uint64_t kesp_get_client_options(kesp_client *client, kesp_client_options *out)
{
    heap_policy p = default_policy(client->context);
    if (has_ext_record(client)) {
        const kesp_client_ext *x = ext_of(client);
        p = {x->region_max, x->expansion_flags, x->region_cap, x->limit};
    }
    kesp_client_options o{};
    o.size = sizeof o;
    o.expansion_flags = p.flags | KESP_CLIENT_EXPANSION_GIVEN;
    o.region_max = p.region_max;
    o.region_cap = p.region_cap;
    o.limit = p.limit;
    const uint64_t room = out->size;
    // Not even its own size field: nothing filled, as the statistics say.
    if (room < sizeof o.size)
        return 0;
    const uint64_t n = room < sizeof o ? room : sizeof o;
    // The caller's own idea of the record's size stays as it wrote it.
    if (n > sizeof o.size)
        std::memcpy(reinterpret_cast<uint8_t *>(out) + sizeof o.size,
                    reinterpret_cast<const uint8_t *>(&o) + sizeof o.size, n - sizeof o.size);
    return n;
}

uint64_t kesp_populate_cached_blocks(kesp_client *)
{
    return 0;
}

void kesp_purge_client_cache(kesp_client *) {}
