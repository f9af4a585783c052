// Contexts and extendable heaps with any flag the options records accept,
// for tests that need a client mode, the zeroed-area promise or fallback
// growth: the seed creation functions keep only their own bits.
#pragma once

#include <cstdint>

#include "kesp.h"

inline kesp_context *context_with(void *area, uint64_t size, uint64_t client_min_block, uint64_t granule,
                                  uint32_t flags)
{
    const kesp_context_options o{sizeof o, client_min_block, granule, flags, 0};
    return kesp_create_context_with(area, size, &o);
}

inline buddy_allocator *extendable_with(void *area, uint64_t size, uint64_t smallest, uint64_t region_max,
                                        uint32_t flags, void *cb_ctx, buddy_region_alloc_fn cb_alloc,
                                        buddy_region_free_fn cb_free)
{
    const buddy_extendable_options o{sizeof o, smallest, region_max, flags, 0, cb_ctx, cb_alloc, cb_free};
    return buddy_init_extendable_with(area, size, &o);
}
