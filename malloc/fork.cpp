// Fork: the parent holds every lock across fork(), so that the child finds
// the context and every client consistent. In owned mode client calls take
// no lock, and in every mode a thread's runs and ring are its alone (runs.h),
// so the slots of the other threads may be half-way through a call: the
// child never touches them again (lost), and keeps its own thread's slot,
// the retired ones and the context. The locking modes without runs retire
// them instead, their clients whole under the locks the parent held.
//
// Invariants: from before_fork to the handler after it, the forking thread
// holds the registry lock, the large blocks' lock and the context, taken in
// that order; the child leaves every slot that was running on another
// thread lost (with rings: owned mode, or runs) or retired.

#include "heap_parts.h"

#include "large.h"

namespace layer {

void before_fork()
{
    pthread_mutex_lock(&registry);
    large::before_fork();
    (void)kesp_hold_context(heap.context);
}

void after_fork_in_parent()
{
    kesp_release_context(heap.context);
    large::after_fork();
    pthread_mutex_unlock(&registry);
}

void after_fork_in_child()
{
    kesp_release_context(heap.context);
    large::after_fork();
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
