// The exported allocator interface: each function forwards to the slot of the
// handle's operation table, as a tail call (one load of ops, a compare with
// each of the library's two tables, one load of the slot, one indirect
// jump). The table type is not public, so a valid handle never points
// anywhere else: a header whose first word was overwritten gets the call's
// failure value and a report, instead of a jump to wherever it points.
// Nothing else is checked here; the kinds' own operations decide what bad
// input gets.

#include "buddy_impl.h"
#include "checked.h"
#include "diagnostic.h"

void buddy_report_unknown_kind(const buddy_allocator *handle, const char *function)
{
    (void)kesp_report_corruption(BUDDY_CHECK_HANDLE, function, handle);
}


void *buddy_alloc(buddy_allocator *handle, uint64_t size)
{
    KESP_CHECKED_ALLOCATOR(handle, "buddy_alloc");
    const buddy_ops *const ops = handle->ops;
    if (!buddy_known_kind(ops)) [[unlikely]]
        return buddy_report_unknown_kind(handle, "buddy_alloc"), nullptr;
    return ops->alloc(handle, size);
}

void buddy_free(buddy_allocator *handle, void *address)
{
    KESP_CHECKED_ALLOCATOR(handle, "buddy_free");
    const buddy_ops *const ops = handle->ops;
    if (!buddy_known_kind(ops)) [[unlikely]]
        return buddy_report_unknown_kind(handle, "buddy_free");
    ops->free(handle, address);
}

uint64_t buddy_msize(buddy_allocator *handle, const void *address)
{
    const buddy_ops *const ops = handle->ops;
    if (!buddy_known_kind(ops)) [[unlikely]]
        return buddy_report_unknown_kind(handle, "buddy_msize"), 0;
    return ops->msize(handle, address);
}

void buddy_deinit(buddy_allocator *handle)
{
    KESP_CHECKED_ALLOCATOR_BEFORE(handle, "buddy_deinit");
    const buddy_ops *const ops = handle->ops;
    if (!buddy_known_kind(ops)) [[unlikely]]
        return buddy_report_unknown_kind(handle, "buddy_deinit");
    ops->deinit(handle);
}

uint64_t buddy_get_smallest_size(buddy_allocator *handle)
{
    const buddy_ops *const ops = handle->ops;
    if (!buddy_known_kind(ops)) [[unlikely]]
        return buddy_report_unknown_kind(handle, "buddy_get_smallest_size"), 0;
    return ops->get_smallest_size(handle);
}

uint64_t buddy_get_largest_size(buddy_allocator *handle)
{
    const buddy_ops *const ops = handle->ops;
    if (!buddy_known_kind(ops)) [[unlikely]]
        return buddy_report_unknown_kind(handle, "buddy_get_largest_size"), 0;
    return ops->get_largest_size(handle);
}

uint64_t buddy_get_total_size(buddy_allocator *handle)
{
    const buddy_ops *const ops = handle->ops;
    if (!buddy_known_kind(ops)) [[unlikely]]
        return buddy_report_unknown_kind(handle, "buddy_get_total_size"), 0;
    return ops->get_total_size(handle);
}

uint64_t buddy_get_largest_free(buddy_allocator *handle)
{
    const buddy_ops *const ops = handle->ops;
    if (!buddy_known_kind(ops)) [[unlikely]]
        return buddy_report_unknown_kind(handle, "buddy_get_largest_free"), 0;
    return ops->get_largest_free(handle);
}

uint64_t buddy_get_total_free(buddy_allocator *handle)
{
    const buddy_ops *const ops = handle->ops;
    if (!buddy_known_kind(ops)) [[unlikely]]
        return buddy_report_unknown_kind(handle, "buddy_get_total_free"), 0;
    return ops->get_total_free(handle);
}

// The manager's and the resizing calls' own allocations and releases: the
// same operations without the reports of the public entries, since a miss
// there is not yet a refusal of the caller's (the calling function reports
// what it refuses, once).
void *buddy_alloc_quiet(buddy_allocator *handle, uint64_t size)
{
    const buddy_ops *const ops = handle->ops;
    if (ops == &pfntab_sbuddy)
        return sbuddy_alloc(handle, size);
    if (ops == &pfntab_ebuddy)
        return ebuddy_alloc(handle, size);
    return buddy_report_unknown_kind(handle, "buddy_alloc"), nullptr;
}

bool buddy_release_quiet(buddy_allocator *handle, void *address)
{
    const buddy_ops *const ops = handle->ops;
    if (ops == &pfntab_sbuddy)
        return sbuddy_release(as_sbuddy(handle), reinterpret_cast<uintptr_t>(address));
    if (ops == &pfntab_ebuddy)
        return ebuddy_release(handle, address);
    return buddy_report_unknown_kind(handle, "buddy_free"), false;
}
