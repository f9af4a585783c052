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
    uint32_t flags;                // KESP_FLAG_* in effect, nothing above bit 1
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
