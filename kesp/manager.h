// Records of the memory manager in caller memory, and the context lock.
//
// Context area:
//
//   area | 0..63 skipped | kesp_context (80) | static buddy over the rest ...
//                        ^ first multiple of 64 at or above area
//
// Client chunk, one block of `granule` bytes of the context's static buddy,
// so a multiple of `granule` as an absolute address:
//
//   chunk | kesp_client (32) | extendable heap: header, region table, embedded region
//                            ^ chunk + 32, already 16-byte aligned: the heap handle
//
// Invariants: every field of a context but `clients` is fixed from creation to
// deletion, and KESP_FLAG_LOCKING is in `flags` exactly when `sem` holds the
// semaphore that creation obtained. `clients` holds every live client in
// creation order and changes only in client creation and deletion, under
// the context lock when there is one. A client's `context` and `heap` never
// change; its chunk and every region of its heap are blocks of the context's
// static buddy.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "../buddy/dlist.h"
#include "kesp.h"

struct kesp_context {
    uint64_t sem;                  // semaphore handle, 0 without KESP_FLAG_LOCKING
    uint32_t flags;                // KESP_FLAG_* in effect, nothing above bit 4
    buddy_allocator *static_buddy; // manages everything behind the record
    uint64_t granule;              // smallest block of the static buddy, bytes
    uint64_t client_min_block;     // smallest block of every client heap, bytes
    uint64_t total_size;           // bytes of all blocks of the static buddy
    uint64_t client_chunk;         // bytes taken for each new client: the granule
    uint64_t client_hdr_size;      // bytes of the client record at the chunk's start
    dlist_node clients;            // live kesp_client records, oldest first
};
static_assert(sizeof(kesp_context) == 80);
static_assert(offsetof(kesp_context, sem) == 0 && offsetof(kesp_context, flags) == 8 &&
              offsetof(kesp_context, static_buddy) == 16 && offsetof(kesp_context, granule) == 24 &&
              offsetof(kesp_context, client_min_block) == 32 && offsetof(kesp_context, total_size) == 40 &&
              offsetof(kesp_context, client_chunk) == 48 && offsetof(kesp_context, client_hdr_size) == 56 &&
              offsetof(kesp_context, clients) == 64);

// The list node comes first, so a node's address is its client's address.
struct kesp_client {
    dlist_node link;         // next, prev in the context's `clients`
    kesp_context *context;   // the owning context
    buddy_allocator *heap;   // the extendable heap behind the record
};
static_assert(sizeof(kesp_client) == 32);
static_assert(offsetof(kesp_client, link) == 0 && offsetof(kesp_client, context) == 16 &&
              offsetof(kesp_client, heap) == 24);

inline constexpr uint64_t kesp_context_align = 64;

// The record of every client that needs more than the four fields above: each
// client of a context with client locks or owned clients, and each client
// created with options. Its heap starts right behind it, so `heap - client`
// tells a client's record apart without a field of its own (32 for the plain
// record, 80 for this one).
//
//   chunk | kesp_client_ext (80) | extendable heap ...
//                                ^ chunk + 80, 16-byte aligned: the heap handle
//
// Every field but `held`, `refusal` and `given_back` is fixed from creation
// to deletion. Those three belong to the call that holds the client at the
// moment (through its lock, or its owner), so no other thread reads them, and
// they mean something only during that call; `refusal` is 0 again when it
// ends. Deletion, as its last write before the chunk goes back, leaves `sem`
// 0 and `held` client_deleted: what tells a stale handle's record from a
// live one without a wait on a semaphore that no longer exists.
struct kesp_client_ext {
    kesp_client base;
    uint64_t sem;             // the client's own lock (client-locks mode), else 0
    uint64_t limit;           // working-size limit, bytes; 0 for none
    uint64_t region_cap;      // largest expansion region, bytes; 0 for none
    uint64_t region_max;      // heap table entries, the embedded one included
    uint32_t expansion_flags; // the heap's BUDDY_EXPAND_* bits
    uint16_t held;            // context_* below: the context lock in the current call
    uint16_t refusal;         // KESP_REASON_* of the current call's refused growth, 0 for none
    uint64_t given_back;      // bytes of context blocks the current call gave back
};
static_assert(sizeof(kesp_client_ext) == 80);
static_assert(offsetof(kesp_client_ext, base) == 0 && offsetof(kesp_client_ext, sem) == 32 &&
              offsetof(kesp_client_ext, limit) == 40 && offsetof(kesp_client_ext, region_cap) == 48 &&
              offsetof(kesp_client_ext, region_max) == 56 && offsetof(kesp_client_ext, expansion_flags) == 64 &&
              offsetof(kesp_client_ext, held) == 68 && offsetof(kesp_client_ext, refusal) == 70 &&
              offsetof(kesp_client_ext, given_back) == 72);

// The public header states these sizes to its users as constants.
static_assert(KESP_CONTEXT_RECORD_BYTES == sizeof(kesp_context) && KESP_CONTEXT_ALIGN == kesp_context_align &&
              KESP_CLIENT_RECORD_BYTES == sizeof(kesp_client) &&
              KESP_CLIENT_LONG_RECORD_BYTES == sizeof(kesp_client_ext));

// What the current call of a client has of the context lock. A failed wait
// is remembered to the end of the call, so that no later step of the same
// call (the second ask of fallback growth) waits again: a call whose wait
// failed must change nothing.
inline constexpr uint16_t context_not_held = 0;
inline constexpr uint16_t client_holds_context = 1;
inline constexpr uint16_t context_wait_failed = 2;
inline constexpr uint16_t client_deleted = 3;

// The long record of a deleted client, as deletion left it. `sem` is fixed
// while the client lives, and `held` is read only when `sem` shows none, so
// the test reads nothing that another thread's call on a live client
// changes (a live client with client locks always has a semaphore).
inline bool left_by_deletion(const kesp_client *client)
{
    const kesp_client_ext *x = reinterpret_cast<const kesp_client_ext *>(client);
    return x->sem == 0 && x->held == client_deleted;
}

inline bool has_ext_record(const kesp_client *client)
{
    return reinterpret_cast<uintptr_t>(client->heap) - reinterpret_cast<uintptr_t>(client) ==
           sizeof(kesp_client_ext);
}

inline kesp_client_ext *ext_of(kesp_client *client)
{
    return reinterpret_cast<kesp_client_ext *>(client);
}

// Region entries that fit in a chunk of `chunk` bytes behind the long
// record, leaving room for the smallest static buddy that can be built (its
// 72-byte header and alignment) in the embedded region.
inline uint64_t table_room(uint64_t chunk)
{
    constexpr uint64_t heap_header = KESP_EXTENDABLE_HEADER_BYTES; // the extendable buddy's own record
    constexpr uint64_t entry = KESP_REGION_ENTRY_BYTES;            // one region table entry
    // 8 bytes of alignment, then more than the static buddy's header (a
    // multiple of 8 above it).
    constexpr uint64_t least_static = 8 + KESP_BUDDY_HEADER_BYTES + 8;
    static_assert(least_static == 88);
    constexpr uint64_t fixed = sizeof(kesp_client_ext) + heap_header + least_static;
    return chunk > fixed ? (chunk - fixed) / entry : 0;
}

// The table of a client with default options in a context of `total` bytes:
// entries for a heap that doubles from its chunk until one region would take
// the whole context, and three times as many again: once the context cannot
// give the doubled region, fallback growth takes the least region and the
// doubling starts over from it through what is left (measured: 1 KiB
// requests fill 76 entries of a 1 GiB context, 91 % of it). No more than fit.
inline uint64_t default_table(uint64_t total, uint64_t chunk)
{
    const uint64_t doublings = static_cast<uint64_t>(std::bit_width(total / chunk));
    const uint64_t wanted = 4 * (doublings + 1);
    const uint64_t room = table_room(chunk);
    return wanted < room ? wanted : room;
}

// How a context serialises its work, from its flags. `single`: one lock for
// everything (KESP_FLAG_LOCKING alone). `client_locks`: each client's own lock
// for its heap, the context lock for the static buddy, the client list,
// growth and give-back. `owned`: no lock for a client's own heap, the context
// lock as with client locks.
enum class lock_mode { none, single, client_locks, owned };

inline lock_mode mode_of(const kesp_context *context)
{
    if (!(context->flags & KESP_FLAG_LOCKING))
        return lock_mode::none;
    if (context->flags & KESP_FLAG_CLIENT_LOCKS)
        return lock_mode::client_locks;
    if (context->flags & KESP_FLAG_OWNED_CLIENTS)
        return lock_mode::owned;
    return lock_mode::single;
}

// In these modes a client's own heap is not under the context lock, so
// anything that reads a heap under the context lock alone must not.
inline bool heaps_outside_context_lock(const kesp_context *context)
{
    const lock_mode m = mode_of(context);
    return m == lock_mode::client_locks || m == lock_mode::owned;
}

// One holding of the context lock, for the lifetime of the object: the wait
// happens on construction, the signal on destruction, so it comes after the
// caller's result is computed and nothing runs unlocked in between. A wait
// that fails leaves held() false and signals nothing.
class context_lock {
public:
    explicit context_lock(const kesp_context *context)
        : sem_(context->sem), locking_((context->flags & KESP_FLAG_LOCKING) != 0),
          held_(!locking_ || kesp_semwait(sem_, 1) == 0)
    {
    }
    ~context_lock()
    {
        if (locking_ && held_)
            (void)kesp_semsig(sem_);
    }
    context_lock(const context_lock &) = delete;
    context_lock &operator=(const context_lock &) = delete;

    bool held() const { return held_; }

private:
    uint64_t sem_;
    bool locking_;
    bool held_;
};

// The client list's links, checked (in a hardened build) before the manager
// writes through them or follows them (client_list.cpp): a client's two
// neighbours, before it is unlinked; the last record, before one is
// appended; every record, before a walk. Each reports what fails
// (KESP_CHECK_CLIENT_LIST) on behalf of `function`, and the call changes
// nothing.
bool client_links_sound(const kesp_context *context, const kesp_client *client, const char *function);
bool client_list_appendable(const kesp_context *context, const char *function);
bool client_list_sound(const kesp_context *context, const char *function);

// Takes the context lock on behalf of a client whose mode keeps its heap
// outside it, unless a call already holds it for that client; false when the
// wait fails. The holding ends with the client call (client_lock's
// destructor), so a heap's table changes right after a growth are covered.
// These and client_lock::take_context live in client_lock.cpp.
bool hold_context_for(kesp_client *client);
void drop_context_for(kesp_client *client);

// Everything one client call holds, taken in the one lock order: the
// client's own lock, then the context lock. Construction takes what the
// context's mode needs for the client's heap (the context lock in single
// mode, the client's lock with client locks, nothing for owned clients or
// without locking); take_context() adds the context lock where that is a
// lock of its own, for the calls that change what it guards. The growth
// callbacks take it through the same record (`held`) when a heap grows.
// Destruction gives back what was taken, context first. Inline, and no more
// than a test of the mode on the paths that take no lock: it wraps every
// allocation and release.
class client_lock {
public:
    // Always inline: an out-of-line copy on a cold path would make the
    // compiler keep the object in memory on the hot ones too.
    [[gnu::always_inline]] explicit client_lock(kesp_client *client)
        : client_(client), mode_(mode_of(client->context))
    {
        if (mode_ == lock_mode::single)
            sem_ = client->context->sem;
        else if (mode_ == lock_mode::client_locks)
            sem_ = ext_of(client)->sem;
        held_ = sem_ == 0 || kesp_semwait(sem_, 1) == 0;
    }
    [[gnu::always_inline]] ~client_lock()
    {
        if (!held_)
            return;
        if ((mode_ == lock_mode::client_locks || mode_ == lock_mode::owned) &&
            ext_of(client_)->held != context_not_held)
            drop_context_for(client_);
        if (sem_ != 0)
            (void)kesp_semsig(sem_);
    }
    client_lock(const client_lock &) = delete;
    client_lock &operator=(const client_lock &) = delete;

    bool held() const { return held_; }
    // False when the wait for the context lock failed; nothing is held then
    // beyond what construction took.
    bool take_context();

private:
    kesp_client *client_;
    lock_mode mode_;
    bool held_ = true;
    uint64_t sem_ = 0; // the semaphore construction waited on, 0 for none
};

