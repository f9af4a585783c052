/* A context over one reservation, clients in it, and clients with options.
 * The context locks, so the program includes kesp_host.h and links the host
 * layer. */
#include <assert.h>
#include <stdio.h>
#include <string.h>
#include "kesp_host.h"

static unsigned char reservation[64 << 20];   /* reserved once, up front */

/* example-begin clients */
static void example(void)
{
    /* Granule 4096: client records and client regions are 4 KiB blocks and up;
     * client heaps hand out blocks of 64 bytes and up. */
    kesp_context *ctx = kesp_create_context(reservation, sizeof reservation, 64, 4096,
                                            KESP_FLAG_LOCKING);
    assert(ctx != NULL);                      /* null: no host layer linked */
    kesp_client *audio = kesp_create_client(ctx);
    kesp_client *net = kesp_create_client(ctx);

    void *frame = kesp_alloc(audio, 1500);    /* the heap grows as needed */
    void *packet = kesp_alloc(net, 9000);
    assert(kesp_get_size(audio, frame) == 2048 && kesp_test_address(net, frame) == NULL);
    kesp_free(audio, frame);
    kesp_free(net, packet);

    kesp_delete_client(audio);                /* its regions go back to the context */
    kesp_delete_client(net);
    kesp_delete_context(ctx);                 /* the reservation is yours again */
}
/* example-end clients */

static void with_options(kesp_context *ctx)
{
    /* example-begin options */
    kesp_client_options options = {.size = sizeof options};   /* every default */
    kesp_client *cache = kesp_create_client_with(ctx, &options);
    /* regions double as it grows; when a doubled region is not there, it asks
     * for the least that serves; a region goes back as soon as it is empty */
    options.limit = 16 << 20;                                  /* never past 16 MiB */
    kesp_client *bounded = kesp_create_client_with(ctx, &options);
    kesp_trim_client(bounded);                                 /* give empty regions back now */
    /* example-end options */
    assert(cache != NULL && bounded != NULL);

    /* The limit holds: a request whose region would pass 16 MiB is refused. */
    assert(kesp_alloc(bounded, 16 << 20) == NULL);
    void *big = kesp_alloc(cache, 8 << 20);
    assert(big != NULL);
    /* With RELEASE among the defaults, the region goes back once empty. */
    const uint64_t before = kesp_get_free_size(ctx);
    kesp_free(cache, big);
    assert(kesp_get_free_size(ctx) > before);
    kesp_delete_client(cache);
    kesp_delete_client(bounded);
}

static void with_client_locks(void)
{
    /* example-begin modes */
    kesp_context_options options = {.size = sizeof options,
                                     .client_min_block = 64,
                                     .granule = 4096,
                                     .flags = KESP_FLAG_CLIENT_LOCKS};
    kesp_context *ctx = kesp_create_context_with(reservation, sizeof reservation, &options);
    assert(kesp_get_accepted_flags(ctx) == (KESP_FLAG_LOCKING | KESP_FLAG_CLIENT_LOCKS));

    options.flags = 1u << 20;            /* a bit this library does not know */
    assert(kesp_create_context_with(reservation, sizeof reservation, &options) == NULL);
    struct kesp_diagnostic why;
    kesp_get_last_diagnostic(&why);      /* says which member was refused */
    assert(strcmp(kesp_diagnostic_field_name(&why), "flags") == 0);
    /* example-end modes */
    kesp_delete_context(ctx);
}

int main(void)
{
    example();
    with_client_locks();
    kesp_context *ctx = kesp_create_context(reservation, sizeof reservation, 64, 4096, KESP_FLAG_LOCKING);
    assert(ctx != NULL);
    with_options(ctx);
    assert(kesp_check_context(ctx) == KESP_CHECK_OK);
    assert(kesp_get_free_size(ctx) == kesp_get_total_size(ctx));
    kesp_delete_context(ctx);
    puts("clients: every check held");
    return 0;
}
