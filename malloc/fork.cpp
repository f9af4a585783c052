// Fork: the parent holds every lock across fork(), so that the child finds
// the context and every client consistent. In owned mode client calls take
// no lock, so the clients of the other threads may be half-way through a
// call: the child never touches them again (lost), and keeps its own
// thread's client, the retired ones and the context.
//
// Invariants: from before_fork to the handler after it, the forking thread
// holds the registry lock, the large blocks' lock and the context, taken in
// that order; the child leaves every slot that was running on another
// thread lost (owned mode) or retired.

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
        if (owned_mode()) {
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
