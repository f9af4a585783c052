/*
 * The host layer on the plain link line, `-lkesp -lkesp_host` with
 * --as-needed: a program that includes kesp_host.h keeps the layer and gets
 * a locking context. Built without the header (HOST_HEADER_LEFT_OUT) the
 * layer is dropped, and the refusal of a locking context says how to mend
 * the link. Exits 0 when the program gets what its build promises.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef HOST_HEADER_LEFT_OUT
#include "kesp.h"
#else
#include "kesp_host.h"
#endif

static unsigned char area[1 << 20];

int main(void)
{
    kesp_context *ctx = kesp_create_context(area, sizeof area, 64, 4096, KESP_FLAG_LOCKING);
#ifdef HOST_HEADER_LEFT_OUT
    struct kesp_diagnostic d;
    kesp_get_last_diagnostic(&d);
    const char *text = kesp_reason_string(d.reason);
    if (ctx != NULL || kesp_locking_available() || d.reason != KESP_REASON_NO_PLATFORM) {
        fprintf(stderr, "the host layer was kept without the header\n");
        return 1;
    }
    if (strstr(text, "kesp_host.h") == NULL || strstr(text, "--no-as-needed") == NULL ||
        strstr(text, "kesp::host") == NULL || strstr(text, "kesp-host") == NULL) {
        fprintf(stderr, "the refusal does not say how to link the layer: %s\n", text);
        return 1;
    }
    printf("without kesp_host.h: %s\n", text);
#else
    if (ctx == NULL || !kesp_locking_available() || kesp_get_accepted_flags(ctx) != KESP_FLAG_LOCKING) {
        fprintf(stderr, "no locking context: the host layer was dropped from the link\n");
        return 1;
    }
    printf("with kesp_host.h: a locking context\n");
    kesp_delete_context(ctx);
#endif
    return 0;
}
