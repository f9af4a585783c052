/* A user of an installed kesp: a context with two clients, and a heap map
 * when asked for one (argv[1] names the file). Linked with the host layer it
 * asks for a locking context (so the layer must have been linked and kept);
 * built with CONSUMER_NO_HOST it links no platform, so locking must be
 * refused and an unlocked context works. Exits 0 when every figure is as
 * expected. */
#include <stdio.h>
#include <stdlib.h>

#include "kesp.h"
#ifndef CONSUMER_NO_SVG
#include "kesp_svg.h"
#endif

#ifdef CONSUMER_NO_HOST
#define CONSUMER_FLAGS 0
#else
#define CONSUMER_FLAGS KESP_FLAG_LOCKING
#endif

int main(int argc, char **argv)
{
    enum { AREA = 4 << 20 };
    void *area = malloc(AREA);
#ifdef CONSUMER_NO_HOST
    if (area == NULL || kesp_locking_available() ||
        kesp_create_context(area, AREA, 64, 4096, KESP_FLAG_LOCKING) != NULL) {
        fprintf(stderr, "locking without a platform: something supplied the semaphores\n");
        return 1;
    }
#endif
    kesp_context *ctx = area ? kesp_create_context(area, AREA, 64, 4096, CONSUMER_FLAGS) : NULL;
    if (ctx == NULL || (kesp_get_accepted_flags(ctx) & KESP_FLAG_LOCKING) != CONSUMER_FLAGS) {
        fprintf(stderr, "no context as asked for: the host layer is not linked, or linked unasked\n");
        return 1;
    }
    kesp_client *a = kesp_create_client(ctx), *b = kesp_create_client(ctx);
    void *p = kesp_alloc(a, 1500), *q = kesp_alloc(b, 70000);
    int bad = p == NULL || q == NULL || kesp_get_size(a, p) != 2048 || kesp_test_address(b, p) != NULL;
#ifndef CONSUMER_NO_SVG
    if (argc > 1 && kesp_svg_write_file(ctx, argv[1], NULL) != 0)
        bad = 1;
#else
    (void)argv;
#endif
    (void)argc;
    kesp_free(a, p);
    kesp_free(b, q);
    bad |= kesp_get_client_usage(a) != 0 || kesp_get_client_usage(b) != 0;
    kesp_delete_client(a);
    kesp_delete_client(b);
    bad |= kesp_get_free_size(ctx) != kesp_get_total_size(ctx);
    kesp_delete_context(ctx);
    free(area);
    printf("C consumer: %s\n", bad ? "FAILED" : "ok");
    return bad;
}
