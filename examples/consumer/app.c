/* A client in a context, locking when the host layer is there: linked with
 * kesp alone it runs unlocked. */
#include <stdio.h>
#include "kesp.h"

static unsigned char area[4 << 20];

int main(void)
{
    const uint32_t flags = kesp_locking_available() ? KESP_FLAG_LOCKING : 0;
    kesp_context *ctx = kesp_create_context(area, sizeof area, 64, 4096, flags);
    kesp_client *client = kesp_create_client(ctx);
    void *block = kesp_alloc(client, 1000);
    if (block == NULL || kesp_get_size(client, block) != 1024)
        return 1;
    printf("app: %s context, a 1024-byte block\n", flags ? "a locking" : "an unlocked");
    kesp_delete_client(client);
    kesp_delete_context(ctx);
    return 0;
}
