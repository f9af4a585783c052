/* The regions a client of kesp_create_client grows by, in growth order,
 * measured through the public interface: a context of 512 MiB with granule
 * 4096 and client blocks of 64. */
#include <assert.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include "kesp.h"

#define CONTEXT_BYTES ((uint64_t)512 << 20)

struct regions {
    const kesp_client *client;
    uint64_t size[64];
    unsigned count;
};

/* Each region a heap grows by is larger than every one before it, so the
 * regions sorted by size are the regions in the order they came. */
static int collect(void *ctx, const struct kesp_walk_entry *e)
{
    struct regions *r = ctx;
    if (e->kind == KESP_WALK_EXPANSION && e->client == r->client) {
        unsigned i = r->count++;
        for (; i > 0 && r->size[i - 1] > e->size; --i)
            r->size[i] = r->size[i - 1];
        r->size[i] = e->size;
    }
    return 0;
}

static void print_regions(kesp_context *ctx, kesp_client *client, const char *what)
{
    struct regions r = {.client = client};
    kesp_walk_context(ctx, collect, &r);
    printf("%s:", what);
    for (unsigned i = 0; i < r.count; ++i) {
        if (i > 0)
            assert(r.size[i] == 8 * r.size[i - 1]);   /* each eight times the one before */
        if (r.size[i] >= (1u << 20))
            printf(" %" PRIu64 " MiB", r.size[i] >> 20);
        else
            printf(" %" PRIu64 " KiB", r.size[i] >> 10);
    }
    printf("\n");
}

int main(void)
{
    void *area = malloc(CONTEXT_BYTES);
    kesp_context *ctx = kesp_create_context(area, CONTEXT_BYTES, 64, 4096, 0);
    assert(ctx != NULL);

    /* 1 KiB requests until the heap has grown five times. */
    kesp_client *small = kesp_create_client(ctx);
    buddy_stats stats = {.size = sizeof stats};
    do {
        assert(kesp_alloc(small, 1024) != NULL);
        kesp_get_client_stats(small, &stats);
    } while (stats.regions < 6);
    print_regions(ctx, small, "1 KiB requests");

    /* One request of 1 MiB in a fresh client. */
    kesp_client *large = kesp_create_client(ctx);
    assert(kesp_alloc(large, 1 << 20) != NULL);
    print_regions(ctx, large, "one 1 MiB request");

    /* The fixed policy, as kesp_get_client_options reports it. */
    kesp_client_options o = {.size = sizeof o};
    kesp_get_client_options(small, &o);
    assert(o.region_max == KESP_CLIENT_GROWTH_REGIONS + 1);
    assert(o.expansion_flags == (KESP_CLIENT_EXPANSION_GIVEN | BUDDY_EXPAND_POW2 | BUDDY_EXPAND_LARGE |
                                 BUDDY_EXPAND_MONOTONIC));
    kesp_delete_context(ctx);

    ctx = kesp_create_context(area, CONTEXT_BYTES, 64, 4096, KESP_FLAG_CONSERVATIVE);
    kesp_get_client_options(kesp_create_client(ctx), &o);
    assert(o.region_max == KESP_CONSERVATIVE_GROWTH_REGIONS + 1 &&
           o.expansion_flags == (KESP_CLIENT_EXPANSION_GIVEN | BUDDY_EXPAND_POW2));
    kesp_delete_context(ctx);
    free(area);
    return 0;
}
