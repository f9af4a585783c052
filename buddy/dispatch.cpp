// The exported allocator interface: each function forwards to the slot of the
// handle's operation table, as a tail call (one load of ops, kind_of's
// compare with the static table, then, for the extendable kind, with that
// one, and one indirect jump through the slot). The table type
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


// Calls through the handle's table once kind_of has named its kind; a
// handle of no kind gets `function`'s failure value (value-initialised: null,
// 0, or nothing) and a report. Without hardening, no compare.
template <typename Call>
static inline auto through_table(buddy_allocator *handle, const char *function, Call call)
    -> decltype(call(*handle->ops))
{
    if (!hardened || kind_of(handle) != buddy_kind::unknown)
        return call(*handle->ops);
    buddy_report_unknown_kind(handle, function);
    return decltype(call(*handle->ops))();
}

void *buddy_alloc(buddy_allocator *handle, uint64_t size)
{
    KESP_CHECKED_ALLOCATOR(handle, "buddy_alloc");
    return through_table(handle, "buddy_alloc", [&](const buddy_ops &t) { return t.alloc(handle, size); });
}

void buddy_free(buddy_allocator *handle, void *address)
{
    KESP_CHECKED_ALLOCATOR(handle, "buddy_free");
    through_table(handle, "buddy_free", [&](const buddy_ops &t) { t.free(handle, address); });
}

uint64_t buddy_msize(buddy_allocator *handle, const void *address)
{
    return through_table(handle, "buddy_msize", [&](const buddy_ops &t) { return t.msize(handle, address); });
}

void buddy_deinit(buddy_allocator *handle)
{
    KESP_CHECKED_ALLOCATOR_BEFORE(handle, "buddy_deinit");
    through_table(handle, "buddy_deinit", [&](const buddy_ops &t) { t.deinit(handle); });
}

uint64_t buddy_get_smallest_size(buddy_allocator *handle)
{
    return through_table(handle, "buddy_get_smallest_size",
                         [&](const buddy_ops &t) { return t.get_smallest_size(handle); });
}

uint64_t buddy_get_largest_size(buddy_allocator *handle)
{
    return through_table(handle, "buddy_get_largest_size",
                         [&](const buddy_ops &t) { return t.get_largest_size(handle); });
}

uint64_t buddy_get_total_size(buddy_allocator *handle)
{
    return through_table(handle, "buddy_get_total_size",
                         [&](const buddy_ops &t) { return t.get_total_size(handle); });
}

uint64_t buddy_get_largest_free(buddy_allocator *handle)
{
    return through_table(handle, "buddy_get_largest_free",
                         [&](const buddy_ops &t) { return t.get_largest_free(handle); });
}

uint64_t buddy_get_total_free(buddy_allocator *handle)
{
    return through_table(handle, "buddy_get_total_free",
                         [&](const buddy_ops &t) { return t.get_total_free(handle); });
}

// The manager's and the resizing calls' own allocations and releases: the
// same operations without the reports of the public entries, since a miss
// there is not yet a refusal of the caller's (the calling function reports
// what it refuses, once).
void *buddy_alloc_quiet(buddy_allocator *handle, uint64_t size)
{
    switch (kind_of(handle)) {
    case buddy_kind::static_buddy: return sbuddy_alloc(handle, size);
    case buddy_kind::extendable: return ebuddy_alloc(handle, size);
    case buddy_kind::unknown: break;
    }
    return buddy_report_unknown_kind(handle, "buddy_alloc"), nullptr;
}

bool buddy_release_quiet(buddy_allocator *handle, void *address)
{
    switch (kind_of(handle)) {
    case buddy_kind::static_buddy: return sbuddy_release(as_sbuddy(handle), reinterpret_cast<uintptr_t>(address));
    case buddy_kind::extendable: return ebuddy_release(handle, address);
    case buddy_kind::unknown: break;
    }
    return buddy_report_unknown_kind(handle, "buddy_free"), false;
}
