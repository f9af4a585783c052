/* The sizes the guide and the README work out, from the fixed-size
 * constants of kesp.h, checked against what the library builds. */
#include <assert.h>
#include <inttypes.h>
#include <stdio.h>
#include "kesp.h"

static unsigned char area[1 << 20] __attribute__((aligned(4096)));
static unsigned char reservation[16 << 20] __attribute__((aligned(4096)));

static uint64_t round_up(uint64_t n, uint64_t pow2) { return (n + pow2 - 1) & ~(pow2 - 1); }

/* The first block of the allocator, whatever its state: a walk's first
 * entry after the region's own. */
static int first_block(void *ctx, const struct buddy_walk_entry *e)
{
    if (e->type == BUDDY_WALK_REGION)
        return 0;
    *(const void **)ctx = e->address;
    return 1;
}

int main(void)
{
    /* example-begin static */
    /* A static buddy over 1 MiB (aligned to 4096) with blocks of 64 bytes and
     * up keeps its header, a free-list head per block size and one map byte
     * per block of 64 before its first block, which starts at a multiple of 64. */
    buddy_allocator *heap = buddy_init(area, sizeof area, 64);
    buddy_stats stats = {.size = sizeof stats};
    buddy_get_stats(heap, &stats);
    const uint64_t units = stats.total_bytes / 64;
    const uint64_t bookkeeping = round_up(KESP_BUDDY_HEADER_BYTES + KESP_BUDDY_ORDER_BYTES * stats.orders + units, 64);
    /* 14 block sizes (64 B .. 512 KiB), 16127 blocks: 16448 bytes, 1.6 % */
    /* example-end static */
    const void *first = NULL;
    buddy_walk(heap, first_block, &first);
    assert((const unsigned char *)first == area + bookkeeping);
    assert(stats.orders == 14 && units == 16127 && bookkeeping == 16448);
    assert(bookkeeping + stats.total_bytes == sizeof area);
    printf("static buddy, 1 MiB, blocks from 64: %" PRIu64 " block sizes, %" PRIu64
           " blocks, %" PRIu64 " bytes of bookkeeping\n", stats.orders, units, bookkeeping);

    /* Twice the block is not always enough; the least area that always is. */
    assert(buddy_min_area_for_block(32768, 16) == 69919);
    printf("buddy_min_area_for_block(32768, 16) = %" PRIu64 "\n", buddy_min_area_for_block(32768, 16));

    /* An extendable buddy's header and table, at the worst alignment. */
    assert(buddy_extendable_overhead(16) ==
           KESP_EXTENDABLE_HEADER_BYTES + 16 * KESP_REGION_ENTRY_BYTES + KESP_HANDLE_ALIGN - 1);

    /* A client of kesp_create_client, granule 4096, client blocks of 64: the
     * record, the heap's header and table of 14 entries, then the embedded
     * static buddy, its header aligned to 16, with 6 block sizes (64 B ..
     * 2 KiB) and 51 map bytes; its blocks from the next multiple of 64. */
    kesp_context *ctx = kesp_create_context(reservation, sizeof reservation, 64, 4096, 0);
    kesp_client *client = kesp_create_client(ctx);
    const uint64_t heap_start = KESP_CLIENT_RECORD_BYTES + KESP_EXTENDABLE_HEADER_BYTES +
                                (KESP_CLIENT_GROWTH_REGIONS + 1) * KESP_REGION_ENTRY_BYTES;
    const uint64_t client_bookkeeping =
        round_up(round_up(heap_start, KESP_HANDLE_ALIGN) + KESP_BUDDY_HEADER_BYTES + 6 * KESP_BUDDY_ORDER_BYTES + 51, 64);
    assert(client_bookkeeping == 4096 - kesp_get_client_working_size(client));
    printf("client, granule 4096, blocks from 64: %" PRIu64 " bytes of bookkeeping, %" PRIu64
           " in blocks\n", client_bookkeeping, kesp_get_client_working_size(client));
    kesp_delete_context(ctx);

    /* The context a fresh client with default options needs for 1 MiB. */
    const uint64_t least = buddy_min_area_for_block(1 << 20, 16);
    printf("buddy_min_area_for_block(1 MiB, 16) = %" PRIu64 "; kesp_min_context_size(1 MiB, 16, 4096) = %" PRIu64 "\n",
           least, kesp_min_context_size(1 << 20, 16, 4096));
    return 0;
}
