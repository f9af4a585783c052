// How large a context must be for one client to allocate a given size: the
// answer a program needs before it reserves memory. Built on the static and
// extendable sizing answers, with the manager's own layout on top: up to 63
// bytes skipped to the record, the 80-byte record, then a static buddy whose
// blocks must hold the client's chunk and, when the chunk's own memory
// cannot serve the request, the region that fallback growth asks for.

#include "manager.h"

// Bytes the context takes before its static buddy, at the worst alignment.
static constexpr uint64_t context_prefix = kesp_context_align - 1 + sizeof(kesp_context);

static bool valid_sizes(uint64_t client_min_block, uint64_t granule)
{
    return granule >= KESP_MIN_GRANULE && std::has_single_bit(granule) && client_min_block >= KESP_MIN_BLOCK &&
           std::has_single_bit(client_min_block) && client_min_block <= granule && granule <= (uint64_t{1} << 62);
}

// The least context for blocks of at least `block` bytes at the worst
// address, or 0 when it does not fit in 64 bits.
static uint64_t context_for_block(uint64_t block, uint64_t granule)
{
    const uint64_t buddy = buddy_min_area_for_block(block, granule);
    return buddy == 0 || buddy > UINT64_MAX - context_prefix ? 0 : buddy + context_prefix;
}

uint64_t kesp_min_context_size(uint64_t size, uint64_t client_min_block, uint64_t granule)
{
    if (!valid_sizes(client_min_block, granule))
        return 0;
    // The chunk alone, when its embedded region serves the request: a table
    // sized for this context can only be smaller in a smaller one, which
    // leaves the embedded region more room, so the test holds for the answer.
    const uint64_t chunk_only = context_for_block(granule, granule);
    const uint64_t table = default_table(chunk_only, granule);
    const uint64_t embedded = buddy_min_extendable_area_for_block(size, client_min_block, table);
    if (chunk_only != 0 && embedded != 0 && embedded <= granule - sizeof(kesp_client_ext))
        return chunk_only;

    // Otherwise the chunk and the region that fallback growth asks for when
    // the doubled one is not there: the least region that serves the request
    // wherever it lies, rounded to a block of the context. A static buddy
    // that holds a block of that size at every address also holds a granule
    // beside it once the region is two granules or more; a one-granule region
    // needs room for two.
    const uint64_t least = buddy_min_area_for_block(size, client_min_block);
    if (least == 0 || least > (uint64_t{1} << 62))
        return 0;
    uint64_t region = std::bit_ceil(least);
    if (region < 2 * granule)
        region = 2 * granule;
    return context_for_block(region, granule);
}
