/* How far 1 KiB requests get in a 1 GiB context (granule 4096, client blocks
 * of 16) before the first refusal: a client of kesp_create_client, then one
 * with default options, measured through the public interface. */
#include <assert.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include "kesp.h"

#define CONTEXT_BYTES ((uint64_t)1 << 30)

/* Allocates 1 KiB blocks until one is refused; returns the bytes served. */
static uint64_t fill(kesp_client *client)
{
    uint64_t served = 0;
    while (kesp_alloc(client, 1024) != NULL)
        served += 1024;
    return served;
}

int main(void)
{
    void *area = malloc(CONTEXT_BYTES);
    kesp_context *ctx = kesp_create_context(area, CONTEXT_BYTES, 16, 4096, 0);
    assert(ctx != NULL);
    printf("1 KiB requests in a 1 GiB context, until the first refusal:\n");

    kesp_client *plain = kesp_create_client(ctx);
    printf("  kesp_create_client: %" PRIu64 " MiB\n", fill(plain) >> 20);
    kesp_delete_client(plain);

    kesp_client_options options = {.size = sizeof options};
    kesp_client *configured = kesp_create_client_with(ctx, &options);
    const uint64_t served = fill(configured);
    buddy_stats stats = {.size = sizeof stats};
    kesp_get_client_stats(configured, &stats);
    printf("  default options: %" PRIu64 " MiB in %" PRIu64 " regions, %" PRIu64 " %% of the context\n",
           served >> 20, stats.regions, served * 100 / kesp_get_total_size(ctx));
    kesp_delete_client(configured);
    kesp_delete_context(ctx);
    free(area);
    return 0;
}
