// Read-only views of an allocator that are not part of the operation table:
// they depend on the kind, so they look at the handle's table themselves.

#include "buddy_impl.h"

// Adds the static buddy's free blocks per order to counts, so that several
// static buddies of one smallest size can be summed.
static uint64_t sbuddy_add_free_counts(const sbuddy *b, uint64_t *counts, uint64_t capacity)
{
    const dlist_node *lists = b->free_lists();
    for (uint64_t k = 0; k < b->order_count && k < capacity; ++k) {
        uint64_t n = 0;
        for (const dlist_node *p = lists[k].next; p != &lists[k]; p = p->next)
            ++n;
        counts[k] += n;
    }
    return b->order_count;
}

uint64_t buddy_get_free_counts(buddy_allocator *handle, uint64_t *counts, uint64_t capacity)
{
    for (uint64_t k = 0; k < capacity; ++k)
        counts[k] = 0;
    if (handle->ops != &pfntab_ebuddy)
        return sbuddy_add_free_counts(as_sbuddy(handle), counts, capacity);
    // Every region shares the smallest size, so order k means the same block
    // size in each; the allocator has as many sizes as its largest region.
    const ebuddy *e = as_ebuddy(handle);
    uint64_t orders = 0;
    for (uint64_t i = 0; i < e->region_count; ++i) {
        const uint64_t n = sbuddy_add_free_counts(as_sbuddy(e->regions()[i].static_buddy), counts, capacity);
        orders = n > orders ? n : orders;
    }
    return orders;
}
