/*
 * kesp demo: allocators inside memory that the program reserves itself.
 *
 * Runs a mixed workload of allocations and releases on a static buddy built
 * in a buffer of this program, then prints the allocator's figures and its
 * free blocks per size, the way /proc/buddyinfo prints a zone.
 */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "kesp.h"

#define ARENA_BYTES (4u << 20)
#define LIVE_SLOTS 512
#define STEPS 200000

static unsigned char arena[ARENA_BYTES] __attribute__((aligned(4096)));

/* A small deterministic generator, so every run prints the same figures. */
static uint64_t rng_state = 0x2545F4914F6CDD1Dull;
static uint64_t next_random(void)
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state;
}

/* Log-uniform sizes from 1 byte to 64 KiB: many small blocks, a few large. */
static uint64_t random_size(void)
{
    const unsigned shift = (unsigned)(next_random() % 16);
    const uint64_t low = (uint64_t)1 << shift;
    return low + next_random() % low;
}

static void print_buddyinfo(const char *title, buddy_allocator *heap)
{
    uint64_t counts[64];
    const uint64_t orders = buddy_get_free_counts(heap, counts, 64);
    const uint64_t smallest = buddy_get_smallest_size(heap);
    printf("%s: free blocks per size\n ", title);
    for (uint64_t k = 0; k < orders && k < 64; ++k) {
        const uint64_t size = smallest << k;
        if (size >= (1u << 20))
            printf(" %5" PRIu64 "M", size >> 20);
        else if (size >= 1024)
            printf(" %5" PRIu64 "K", size >> 10);
        else
            printf(" %6" PRIu64, size);
    }
    printf("\n ");
    for (uint64_t k = 0; k < orders && k < 64; ++k)
        printf(" %6" PRIu64, counts[k]);
    printf("\n");
}

static int run_static_buddy(void)
{
    void *live[LIVE_SLOTS];
    uint64_t requested[LIVE_SLOTS];
    uint64_t allocations = 0, refusals = 0, live_bytes = 0, peak_live = 0;
    memset(live, 0, sizeof live);

    buddy_allocator *heap = buddy_init(arena, sizeof arena, 64);
    if (heap == NULL) {
        fprintf(stderr, "buddy_init refused the arena\n");
        return 1;
    }
    printf("static buddy over %u bytes at %p: %" PRIu64 " bytes in blocks of %" PRIu64
           " to %" PRIu64 " bytes\n",
           ARENA_BYTES, (void *)arena, buddy_get_total_size(heap), buddy_get_smallest_size(heap),
           buddy_get_largest_size(heap));

    for (unsigned step = 0; step < STEPS; ++step) {
        const unsigned slot = (unsigned)(next_random() % LIVE_SLOTS);
        if (live[slot] != NULL) {
            live_bytes -= requested[slot];
            buddy_free(heap, live[slot]);
            live[slot] = NULL;
        } else {
            const uint64_t size = random_size();
            live[slot] = buddy_alloc(heap, size);
            if (live[slot] == NULL) {
                ++refusals;
                continue;
            }
            memset(live[slot], (int)(slot & 0xFF), size);
            requested[slot] = size;
            live_bytes += size;
            ++allocations;
            if (live_bytes > peak_live)
                peak_live = live_bytes;
        }
    }

    uint64_t live_blocks = 0, block_bytes = 0;
    for (unsigned i = 0; i < LIVE_SLOTS; ++i)
        if (live[i] != NULL) {
            ++live_blocks;
            block_bytes += buddy_msize(heap, live[i]);
        }
    printf("  %u steps: %" PRIu64 " allocations, %" PRIu64 " refused, peak %" PRIu64
           " bytes requested at once\n",
           STEPS, allocations, refusals, peak_live);
    printf("  now: %" PRIu64 " live blocks holding %" PRIu64 " requested bytes in %" PRIu64
           " block bytes\n",
           live_blocks, live_bytes, block_bytes);
    printf("  free %" PRIu64 " bytes, largest free block %" PRIu64 " bytes, integrity check %d\n",
           buddy_get_total_free(heap), buddy_get_largest_free(heap), buddy_check(heap));
    print_buddyinfo("  static buddy", heap);

    for (unsigned i = 0; i < LIVE_SLOTS; ++i)
        buddy_free(heap, live[i]);
    printf("  after releasing everything: free %" PRIu64 " of %" PRIu64 " bytes, check %d\n",
           buddy_get_total_free(heap), buddy_get_total_size(heap), buddy_check(heap));
    return buddy_check(heap) != BUDDY_CHECK_OK;
}

int main(void)
{
    return run_static_buddy();
}
