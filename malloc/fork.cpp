// Fork: the parent holds every lock across fork(), so that the child finds
// the context and every client consistent. In owned mode client calls take
// no lock, and in every mode a thread's runs and ring are its alone (runs.h),
// so the slots of the other threads may be half-way through a call: the
// child never touches them again (lost), and keeps its own thread's slot,
// the retired ones and the context. The locking modes without runs retire
// them instead, their clients whole under the locks the parent held.
//
// A process that has never started a second thread (the C library says so)
// takes no lock: nothing can be half-way through a call but the forking
// thread, which is in none. The locks' words lie in pages that the parent
// and the child would each copy again at their first write after the fork;
// a shell forks for every subshell and pipe, and paid three such copies a
// fork for nothing. Such a process has the handlers not even registered:
// set-up leaves that to the first allocation after it starts a thread
// (setup.cpp, finish_set_up).
//
// Invariants: from before_fork to the handler after it, the forking thread
// holds the registry lock, the large blocks' lock and the context, taken in
// that order, or, when `fork_held` is false, none of them; the child leaves
// every slot that was running on another thread lost (with rings: owned
// mode, or runs) or retired.

#include "heap_parts.h"

#include "large.h"

namespace layer {
namespace {

// Whether this thread's fork took the locks: the handlers after it release
// what was taken, whatever the C library says by then. Thread-local, in a
// page that the thread's allocations write anyway.
__thread bool fork_held __attribute__((tls_model("initial-exec")));

void release_after_fork()
{
    kesp_release_context(heap.context);
    large::after_fork();
}

} // namespace

void before_fork()
{
    // Written only to change it: the page it lies in may be one that the
    // last fork left to be copied at the next write.
    if (only_thread()) {
        if (fork_held)
            fork_held = false;
        return;
    }
    fork_held = true;
    pthread_mutex_lock(&registry);
    large::before_fork();
    (void)kesp_hold_context(heap.context);
}

void after_fork_in_parent()
{
    if (!fork_held)
        return;
    release_after_fork();
    pthread_mutex_unlock(&registry);
}

void after_fork_in_child()
{
    if (!fork_held)
        return; // no thread but this one: no slot runs elsewhere
    release_after_fork();
    slot *mine = thread_slot;
    for (uint32_t i = 0; i < heap.slot_count; ++i) {
        slot *s = slot_at(i);
        if (s == mine || s->state.load(std::memory_order_relaxed) != slot_running)
            continue;
        if (has_rings()) {
            s->state.store(slot_lost, std::memory_order_relaxed);
        } else {
            s->state.store(slot_retired, std::memory_order_relaxed);
            s->next_retired = heap.retired;
            heap.retired = s;
        }
    }
    // The registry lock's holder was this thread: it is free again in the child.
    pthread_mutex_unlock(&registry);
}

} // namespace layer
