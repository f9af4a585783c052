// The exported allocator interface: each function forwards to the slot of the
// handle's operation table, as a tail call (one load of ops, a compare with
// the static table, then, for the extendable kind, with that one, and one
// indirect jump through the slot of the table it matched). The table type
// is not public, so a valid handle never points anywhere else: a header
// whose first word was overwritten gets the call's failure value and a
// report, instead of a jump to wherever it points.
// Nothing else is checked here; the kinds' own operations decide what bad
// input gets. Without hardening the table is not compared at all: one load
// of ops and the jump through its slot.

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
    if (!hardened || ops == &pfntab_sbuddy)
        return ops->alloc(handle, size);
    if (ops == &pfntab_ebuddy)
        return ops->alloc(handle, size);
    return buddy_report_unknown_kind(handle, "buddy_alloc"), nullptr;
}

void buddy_free(buddy_allocator *handle, void *address)
{
    KESP_CHECKED_ALLOCATOR(handle, "buddy_free");
    const buddy_ops *const ops = handle->ops;
    if (!hardened || ops == &pfntab_sbuddy)
        return ops->free(handle, address);
    if (ops == &pfntab_ebuddy)
        return ops->free(handle, address);
    buddy_report_unknown_kind(handle, "buddy_free");
}

uint64_t buddy_msize(buddy_allocator *handle, const void *address)
{
    const buddy_ops *const ops = handle->ops;
    if (!hardened || ops == &pfntab_sbuddy)
        return ops->msize(handle, address);
    if (ops == &pfntab_ebuddy)
        return ops->msize(handle, address);
    return buddy_report_unknown_kind(handle, "buddy_msize"), 0;
}

void buddy_deinit(buddy_allocator *handle)
{
    KESP_CHECKED_ALLOCATOR_BEFORE(handle, "buddy_deinit");
    const buddy_ops *const ops = handle->ops;
    if (!hardened || ops == &pfntab_sbuddy)
        return ops->deinit(handle);
    if (ops == &pfntab_ebuddy)
        return ops->deinit(handle);
    buddy_report_unknown_kind(handle, "buddy_deinit");
}

uint64_t buddy_get_smallest_size(buddy_allocator *handle)
{
    const buddy_ops *const ops = handle->ops;
    if (!hardened || ops == &pfntab_sbuddy)
        return ops->get_smallest_size(handle);
    if (ops == &pfntab_ebuddy)
        return ops->get_smallest_size(handle);
    return buddy_report_unknown_kind(handle, "buddy_get_smallest_size"), 0;
}

uint64_t buddy_get_largest_size(buddy_allocator *handle)
{
    const buddy_ops *const ops = handle->ops;
    if (!hardened || ops == &pfntab_sbuddy)
        return ops->get_largest_size(handle);
    if (ops == &pfntab_ebuddy)
        return ops->get_largest_size(handle);
    return buddy_report_unknown_kind(handle, "buddy_get_largest_size"), 0;
}

uint64_t buddy_get_total_size(buddy_allocator *handle)
{
    const buddy_ops *const ops = handle->ops;
    if (!hardened || ops == &pfntab_sbuddy)
        return ops->get_total_size(handle);
    if (ops == &pfntab_ebuddy)
        return ops->get_total_size(handle);
    return buddy_report_unknown_kind(handle, "buddy_get_total_size"), 0;
}

uint64_t buddy_get_largest_free(buddy_allocator *handle)
{
    const buddy_ops *const ops = handle->ops;
    if (!hardened || ops == &pfntab_sbuddy)
        return ops->get_largest_free(handle);
    if (ops == &pfntab_ebuddy)
        return ops->get_largest_free(handle);
    return buddy_report_unknown_kind(handle, "buddy_get_largest_free"), 0;
}

uint64_t buddy_get_total_free(buddy_allocator *handle)
{
    const buddy_ops *const ops = handle->ops;
    if (!hardened || ops == &pfntab_sbuddy)
        return ops->get_total_free(handle);
    if (ops == &pfntab_ebuddy)
        return ops->get_total_free(handle);
    return buddy_report_unknown_kind(handle, "buddy_get_total_free"), 0;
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
