// Read-only views of an allocator that are not part of the operation table:
// they depend on the kind, so they look at the handle's table themselves.

#include "buddy_impl.h"

static uint64_t sbuddy_free_counts(const sbuddy *b, uint64_t *counts, uint64_t capacity)
{
    const dlist_node *lists = b->free_lists();
    for (uint64_t k = 0; k < b->order_count && k < capacity; ++k) {
        uint64_t n = 0;
        for (const dlist_node *p = lists[k].next; p != &lists[k]; p = p->next)
            ++n;
        counts[k] = n;
    }
    return b->order_count;
}

uint64_t buddy_get_free_counts(buddy_allocator *handle, uint64_t *counts, uint64_t capacity)
{
    for (uint64_t k = 0; k < capacity; ++k)
        counts[k] = 0;
    return sbuddy_free_counts(as_sbuddy(handle), counts, capacity);
}
