// The exported allocator interface: each function forwards to the slot of the
// handle's operation table, as a tail call (one load of ops, one load of the
// slot, one indirect jump). Nothing is checked here; the kinds' own
// operations decide what bad input gets.

#include "buddy_impl.h"
#include "checked.h"

void *buddy_alloc(buddy_allocator *handle, uint64_t size)
{
    KESP_CHECKED_ALLOCATOR(handle, "buddy_alloc");
    return handle->ops->alloc(handle, size);
}

void buddy_free(buddy_allocator *handle, void *address)
{
    KESP_CHECKED_ALLOCATOR(handle, "buddy_free");
    handle->ops->free(handle, address);
}

uint64_t buddy_msize(buddy_allocator *handle, const void *address)
{
    return handle->ops->msize(handle, address);
}

void buddy_deinit(buddy_allocator *handle)
{
    KESP_CHECKED_ALLOCATOR_BEFORE(handle, "buddy_deinit");
    handle->ops->deinit(handle);
}

uint64_t buddy_get_smallest_size(buddy_allocator *handle)
{
    return handle->ops->get_smallest_size(handle);
}

uint64_t buddy_get_largest_size(buddy_allocator *handle)
{
    return handle->ops->get_largest_size(handle);
}

uint64_t buddy_get_total_size(buddy_allocator *handle)
{
    return handle->ops->get_total_size(handle);
}

uint64_t buddy_get_largest_free(buddy_allocator *handle)
{
    return handle->ops->get_largest_free(handle);
}

uint64_t buddy_get_total_free(buddy_allocator *handle)
{
    return handle->ops->get_total_free(handle);
}

// The manager's and the resizing calls' own allocations and releases: the
// same operations without the reports of the public entries, since a miss
// there is not yet a refusal of the caller's (the calling function reports
// what it refuses, once).
void *buddy_alloc_quiet(buddy_allocator *handle, uint64_t size)
{
    return handle->ops == &pfntab_sbuddy ? sbuddy_alloc(handle, size) : ebuddy_alloc(handle, size);
}

bool buddy_release_quiet(buddy_allocator *handle, void *address)
{
    if (handle->ops == &pfntab_sbuddy)
        return sbuddy_release(as_sbuddy(handle), reinterpret_cast<uintptr_t>(address));
    return ebuddy_release(handle, address);
}
