// The malloc layer's internal interface: one process heap (a context over a
// reservation, a client per thread), shared by the C family, the C++
// operators and the exit report.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kesp.h"

#define LAYER_EXPORT extern "C" __attribute__((visibility("default")))

namespace layer {

// malloc's contract: a block of at least `size` bytes aligned to 16 (to its
// own size, in fact), or null with errno set to ENOMEM.
void *allocate(size_t size);
// A block at a multiple of `alignment` (a power of two), or null with errno
// set to ENOMEM.
void *allocate_aligned(size_t size, size_t alignment);
// calloc's: zeroed, null with ENOMEM on overflow or exhaustion.
void *allocate_zeroed(size_t count, size_t size);
// realloc's, with glibc's choice for size 0: the block is released and the
// result is null. A pointer that is not the start of a live block as
// release's; ignored, it counts as null.
void *reallocate(void *address, size_t size);
// Releases a block of this heap from any thread; ignores null. A pointer
// that is not the start of a live block is reported on behalf of `call`
// and ends the process (abort), or with KESP_MALLOC_INVALID=ignore is
// ignored; nothing is written for it. In owned mode another thread's block
// is checked by its owner, when the address reaches it (see heap.cpp's
// outbox): the report may come later, from the owner's thread.
void release(void *address, const char *call = "free");
// Bytes of the block at `address`; 0 for null. Other pointers as release's
// (0 when ignored).
size_t usable_size(const void *address);

// The calling thread's cache of small blocks goes back to its heap.
void flush_thread_cache();

// malloc_trim's: gives what the layer keeps for reuse back (the calling
// thread's cache and its heap's empty regions, the pages of its heap's
// free blocks and of large blocks to the system); the bytes given back
// (the pages not counted).
uint64_t trim();

// For tests: sets the process heap up over the caller's `bytes` at `area`
// (memory that reads as zero, a fresh anonymous mapping) instead of a
// reservation of its own, so that a test can give it a start the system
// would not choose, one that is no multiple of the granule. Only as the
// first thing the heap sees: false once it is set up (or failed), and when
// it cannot be built there.
bool set_up_over(void *area, uint64_t bytes);

// The heap, once it exists: null before the first allocation and when the
// reservation failed.
kesp_context *context();
// True while the fork handlers wait for the process's first thread (a
// process that never starts one never registers them).
bool fork_handlers_waiting();

// Figures for the exit report and kesp_malloc_get_stats. In owned mode a
// client held by a running thread is not read (its owner may be changing
// it), and `readable` says so.
struct client_figures {
    uint32_t index;    // creation order
    bool running;      // held by a thread now
    bool readable;     // usage and working size were read
    uint64_t usage;    // bytes of blocks in use
    uint64_t working;  // bytes of the heap's regions
};
// Calls `each` for every client made so far, under the layer's registry
// lock, the calling thread's cache flushed first (other threads' cached
// blocks are left out of their usage); returns their number.
uint32_t visit_clients(void (*each)(void *ctx, const client_figures &figures), void *ctx);
// The calling thread's figures; false before its first allocation.
bool thread_figures(client_figures *out);

// The exit report's settings, read from the environment at start-up.
// Null for none, "" for stderr, else a path, where "%p" stands for the
// process id (of the process that exits, a forked child's own) and "%%"
// for "%".
const char *stats_destination();
// For stderr: the layer's own copy of the stderr the process started with
// (-1 when none could be made).
int stats_descriptor();
const char *svg_destination();   // null for none, else a path
uint64_t reserved_bytes();
void *reservation();

// Allocation on the calling thread goes to a private heap outside the
// reservation while it is set: the exit report draws the map with stdio and
// the C heap while it holds the context lock, which the process heap would
// need to grow.
void set_side_heap(bool on);

} // namespace layer
