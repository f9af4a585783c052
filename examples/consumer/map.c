/* A heap map of a context with two clients, written to the file named. */
#include "kesp.h"
#include "kesp_svg.h"

static unsigned char area[4 << 20];

int main(int argc, char **argv)
{
    kesp_context *ctx = kesp_create_context(area, sizeof area, 64, 4096, KESP_FLAG_LOCKING);
    if (ctx == NULL || argc < 2)
        return 1;
    kesp_client *a = kesp_create_client(ctx), *b = kesp_create_client(ctx);
    if (kesp_alloc(a, 100000) == NULL || kesp_alloc(b, 5000) == NULL)
        return 1;
    return kesp_svg_write_file(ctx, argv[1], NULL) != 0;
}
