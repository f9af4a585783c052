// Contexts: one caller area managed by a static buddy whose unit is the
// context's granule, with the 80-byte record at the area's first 64-byte
// boundary (layout in manager.h). Creation obtains the semaphore last, after
// every step that can fail, so a failed creation holds nothing.

#include <cstring>

#include "../buddy/buddy_impl.h"
#include "checked.h"
#include "../buddy/diagnostic.h"
#include "../buddy/refusal.h"
#include "../buddy/memcheck.h"
#include "../buddy/options_record.h"
#include "manager.h"

// What kesp_create_context keeps of its flags; every other bit is dropped,
// as its callers were promised, so none of them can ever take a meaning there.
static constexpr uint32_t kesp_seed_flags = KESP_FLAG_LOCKING | KESP_FLAG_CONSERVATIVE;
static_assert(kesp_seed_flags == 3);
// What kesp_create_context_with accepts; it refuses every other bit.
static constexpr uint32_t kesp_option_flags = kesp_seed_flags | KESP_FLAG_CLIENT_LOCKS | KESP_FLAG_OWNED_CLIENTS |
                                              KESP_FLAG_ZEROED_AREA;
static_assert(kesp_option_flags == 31);

// The locking mode bits kept from a creation argument: either mode needs the
// context lock, and client locks win over owned clients when both are asked,
// since they keep every promise that owned clients make.
static uint32_t mode_bits(uint32_t flags)
{
    if (flags & KESP_FLAG_CLIENT_LOCKS)
        return KESP_FLAG_CLIENT_LOCKS;
    return flags & KESP_FLAG_OWNED_CLIENTS;
}

uint32_t kesp_get_supported_flags(void)
{
    return kesp_seed_flags;
}

uint32_t kesp_get_supported_option_flags(void)
{
    return kesp_option_flags;
}

// Which of the two sizes either creation function refuses, granule first.
enum class size_fault { none, granule, client_min_block };

static size_fault sizes_refused(uint64_t client_min_block, uint64_t granule)
{
    if (granule < KESP_MIN_GRANULE || !std::has_single_bit(granule))
        return size_fault::granule;
    if (client_min_block < KESP_MIN_BLOCK || !std::has_single_bit(client_min_block) || client_min_block > granule)
        return size_fault::client_min_block;
    return size_fault::none;
}

// Why kesp_create_context refuses these arguments, with its argument
// numbers, in the order it tests them; every refusal here leaves the area
// untouched. Written so that no sum can wrap: `area + size` and
// `2 * granule + 80` are both tested against the top of their range before
// they are formed.
static refusal context_refusal(uintptr_t area, uint64_t size, uint64_t client_min_block, uint64_t granule)
{
    if (area == 0)
        return {KESP_REASON_BAD_ARGUMENT, 1};
    if (size > UINTPTR_MAX - area)
        return {KESP_REASON_BAD_ARGUMENT, 2};
    switch (sizes_refused(client_min_block, granule)) {
    case size_fault::granule: return {KESP_REASON_BAD_ARGUMENT, 4};
    case size_fault::client_min_block: return {KESP_REASON_BAD_ARGUMENT, 3};
    case size_fault::none: break;
    }
    if (size < kesp_context_align || granule > (UINT64_MAX - sizeof(kesp_context)) / 2 ||
        2 * granule + sizeof(kesp_context) > size)
        return {KESP_REASON_TOO_SMALL};
    return {};
}

// The call being served, for its reports: the seed function reports its
// five arguments, the options function its three.
struct creation_call {
    const char *function;
    uint64_t args[5];
};

static kesp_context *refuse_creation(refusal why, const creation_call &call)
{
    return static_cast<kesp_context *>(kesp_refuse(why, call.function, nullptr, call.args[0], call.args[1],
                                                   call.args[2], call.args[3], call.args[4]));
}

// Both creation functions end here, with flags they have already reduced to
// what they accept.
static kesp_context *build_context(void *area, uint64_t size, uint64_t client_min_block, uint64_t granule,
                                   uint32_t flags, const creation_call &call)
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(area);
    if (const refusal why = context_refusal(start, size, client_min_block, granule))
        return refuse_creation(why, call);

    // The size test above ignores the skipped bytes; at most 63 of them, so
    // the record still ends well inside the area and the buddy gets the rest.
    const uintptr_t record = (start + kesp_context_align - 1) & ~(kesp_context_align - 1);
    const uintptr_t buddy_area = record + sizeof(kesp_context);
    kesp_context *context = reinterpret_cast<kesp_context *>(record);
    // The record may still be poisoned from a context deleted over the area.
    memcheck_hand_over(record, buddy_area);
    std::memset(context, 0, sizeof *context);
    dlist_init(&context->clients);

    // The granule was accepted and the area lies inside the caller's: all
    // the static buddy can refuse is the room.
    context->static_buddy = sbuddy_build(reinterpret_cast<void *>(buddy_area), start + size - buddy_area,
                                         granule, (flags & KESP_FLAG_ZEROED_AREA) != 0)
                                .value;
    if (context->static_buddy == nullptr)
        return refuse_creation({KESP_REASON_TOO_SMALL}, call);
    context->total_size = buddy_get_total_size(context->static_buddy);

    const uint32_t mode = mode_bits(flags);
    if ((flags & KESP_FLAG_LOCKING) || mode != 0) {
        context->sem = kesp_semget(1);
        if (context->sem == 0)
            return refuse_creation({KESP_REASON_NO_PLATFORM}, call);
        context->flags |= KESP_FLAG_LOCKING | mode;
    }
    context->flags |= flags & (KESP_FLAG_CONSERVATIVE | KESP_FLAG_ZEROED_AREA);
    // In the two client modes every client carries a lock or a `held` mark,
    // so every record is the long one.
    context->client_hdr_size = mode != 0 ? sizeof(kesp_client_ext) : sizeof(kesp_client);
    context->client_chunk = granule;
    context->granule = granule;
    context->client_min_block = client_min_block;
    memcheck_forbid_bookkeeping(record, buddy_area);
    KESP_CHECKED_CONTEXT_BEFORE(context, call.function);
    return context;
}

kesp_context *kesp_create_context(void *area, uint64_t size, uint64_t client_min_block, uint64_t granule,
                                  uint32_t flags)
{
    const creation_call call{"kesp_create_context",
                             {reinterpret_cast<uintptr_t>(area), size, client_min_block, granule, flags}};
    return build_context(area, size, client_min_block, granule, flags & kesp_seed_flags, call);
}

// Which member of the record to refuse, as its field code, or 0 to build.
// Everything it refuses is refused before a byte is written.
static uint32_t context_options_refusal(const kesp_context_options &o)
{
    using R = kesp_context_options;
    switch (sizes_refused(o.client_min_block, o.granule)) {
    case size_fault::granule: return field_code(offsetof(R, granule));
    case size_fault::client_min_block: return field_code(offsetof(R, client_min_block));
    case size_fault::none: break;
    }
    return 0;
}

kesp_context *kesp_create_context_with(void *area, uint64_t size, const kesp_context_options *options)
{
    const creation_call call{"kesp_create_context_with",
                             {reinterpret_cast<uintptr_t>(area), size, diag_arg(options), 0, 0}};
    if (options == nullptr)
        return refuse_creation({KESP_REASON_BAD_ARGUMENT, 3}, call);
    kesp_context_options o{};
    if (const uint32_t field = accept_creation_record(options, &o, kesp_option_flags, context_options_refusal);
        field != 0)
        return refuse_creation({KESP_REASON_BAD_ARGUMENT, 3, field}, call);
    return build_context(area, size, o.client_min_block, o.granule, o.flags, call);
}

void kesp_delete_context(kesp_context *context)
{
    KESP_CHECKED_CONTEXT_BEFORE(context, "kesp_delete_context");
    // Clients are forgotten, not torn down; but with client locks each holds
    // a semaphore of the platform, which would otherwise outlive the context.
    // A list whose links are broken is not followed: its clients' locks
    // are left to the platform.
    if (mode_of(context) == lock_mode::client_locks && client_list_sound(context, "kesp_delete_context"))
        for (dlist_node *n = context->clients.next; n != &context->clients; n = n->next)
            kesp_semdel(ext_of(reinterpret_cast<kesp_client *>(n))->sem);
    if (context->flags & KESP_FLAG_LOCKING)
        kesp_semdel(context->sem);
    buddy_deinit(context->static_buddy);
    // The record is the caller's memory again.
    memcheck_hand_over(reinterpret_cast<uintptr_t>(context), reinterpret_cast<uintptr_t>(context + 1));
    std::memset(context, 0, sizeof *context);
}

uint32_t kesp_get_accepted_flags(kesp_context *context)
{
    return context->flags;
}

uint64_t kesp_get_total_size(kesp_context *context)
{
    return context->total_size;
}

uint64_t kesp_get_free_size(kesp_context *context)
{
    KESP_CHECKED_CONTEXT_BEFORE(context, "kesp_get_free_size");
    const naming_call named(manager_call::get_free_size);
    const context_lock lock(context);
    if (!lock.held())
        return (void)kesp_refuse({KESP_REASON_LOCK_FAILED}, "kesp_get_free_size", context), 0;
    return buddy_get_total_free(context->static_buddy);
}

uint64_t kesp_populate_free_size(kesp_context *context)
{
    KESP_CHECKED_CONTEXT_BEFORE(context, "kesp_populate_free_size");
    const naming_call named(manager_call::populate_free_size);
    const context_lock lock(context);
    if (!lock.held())
        return (void)kesp_refuse({KESP_REASON_LOCK_FAILED}, "kesp_populate_free_size", context), 0;
    uint64_t free_bytes = buddy_get_total_free(context->static_buddy);
    // Client heaps that live outside the context lock are their holders' to
    // read: counting them here would race with their owners.
    if (heaps_outside_context_lock(context))
        return free_bytes;
    if (!client_list_sound(context, "kesp_populate_free_size"))
        return 0;
    for (const dlist_node *n = context->clients.next; n != &context->clients; n = n->next)
        free_bytes += buddy_get_total_free(reinterpret_cast<const kesp_client *>(n)->heap);
    return free_bytes;
}

uint64_t kesp_get_free_counts(kesp_context *context, uint64_t *counts, uint64_t capacity)
{
    KESP_CHECKED_CONTEXT_BEFORE(context, "kesp_get_free_counts");
    const naming_call named(manager_call::get_free_counts);
    const context_lock lock(context);
    if (!lock.held())
        return (void)kesp_refuse({KESP_REASON_LOCK_FAILED}, "kesp_get_free_counts", context), 0;
    return buddy_get_free_counts(context->static_buddy, counts, capacity);
}

uint64_t kesp_get_size_in_context(kesp_context *context, const void *address)
{
    KESP_CHECKED_CONTEXT_BEFORE(context, "kesp_get_size_in_context");
    const context_lock lock(context);
    if (!lock.held())
        return (void)kesp_refuse({KESP_REASON_LOCK_FAILED}, "kesp_get_size_in_context", context), 0;
    // The context block around the address: blocks are aligned to their own
    // size, so its start is the address with the low bits cleared.
    const uint64_t block = buddy_msize(context->static_buddy, address);
    if (block == 0)
        return 0;
    const uintptr_t start = reinterpret_cast<uintptr_t>(address) & ~(block - 1);
    // A client's chunk begins with its record, whose heap pointer is the
    // chunk's start plus the record's length (32 or 80). A growth region
    // begins with the header of the static buddy built in it, whose word at
    // that offset is its largest block size: a power of two, which neither
    // sum is, the start being a non-zero multiple of the granule.
    const kesp_client *client = reinterpret_cast<const kesp_client *>(start);
    const uintptr_t heap = reinterpret_cast<uintptr_t>(client->heap);
    // The heap may be in its holder's use meanwhile: its table is the
    // context lock's, the rest of its header the holder's.
    if (heap == start + sizeof(kesp_client) || heap == start + sizeof(kesp_client_ext))
        return is_kind(client->heap, buddy_kind::extendable) ? ebuddy_msize_from_table(as_ebuddy(client->heap), address)
                                                   : buddy_msize(client->heap, address);
    return buddy_msize(reinterpret_cast<buddy_allocator *>(start), address);
}

// Client locks are taken in list order, then the context lock: the order of
// every call (client, then context), so a holder of one client's lock that
// waits for the context lock finishes before this waits on the next client.
// They are given back latest first.
static void signal_clients_before(kesp_context *context, dlist_node *end)
{
    for (dlist_node *n = end->prev; n != &context->clients; n = n->prev)
        (void)kesp_semsig(ext_of(reinterpret_cast<kesp_client *>(n))->sem);
}

int kesp_hold_context(kesp_context *context)
{
    const bool client_locks = mode_of(context) == lock_mode::client_locks;
    if (client_locks && !client_list_sound(context, "kesp_hold_context"))
        return -1;
    dlist_node *n = client_locks ? context->clients.next : &context->clients;
    if (client_locks)
        for (; n != &context->clients; n = n->next)
            if (kesp_semwait(ext_of(reinterpret_cast<kesp_client *>(n))->sem, 1) != 0)
                break;
    if (n == &context->clients && (!(context->flags & KESP_FLAG_LOCKING) || kesp_semwait(context->sem, 1) == 0))
        return 0;
    if (client_locks)
        signal_clients_before(context, n);
    (void)kesp_refuse({KESP_REASON_LOCK_FAILED}, "kesp_hold_context", context);
    return -1;
}

void kesp_release_context(kesp_context *context)
{
    if (context->flags & KESP_FLAG_LOCKING)
        (void)kesp_semsig(context->sem);
    // A list broken while held is not followed: its clients stay held.
    if (mode_of(context) == lock_mode::client_locks && client_list_sound(context, "kesp_release_context"))
        signal_clients_before(context, &context->clients);
}
