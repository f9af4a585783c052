/* A diagnostic hook that prints every refusal, and the refusals the guide
 * names. */
#include <assert.h>
#include <stdio.h>
#include <string.h>
#include "kesp.h"

static unsigned char area[1 << 20];

/* example-begin hook */
static int print_refusal(void *ctx, const struct kesp_diagnostic *d)
{
    char line[256];
    kesp_describe_diagnostic(d, line, sizeof line);
    fprintf((FILE *)ctx, "%s\n", line);
    return 0;
}
/* example-end hook */

int main(void)
{
    /* example-begin set */
    kesp_set_diagnostic_hook(print_refusal, stdout);
    /* example-end set */

    /* A granule below the least: refused, argument 4. */
    assert(kesp_create_context(area, sizeof area, 64, 512, 0) == NULL);
    struct kesp_diagnostic last;
    kesp_get_last_diagnostic(&last);
    assert(last.reason == KESP_REASON_BAD_ARGUMENT && last.argument == 4 &&
           strcmp(last.function, "kesp_create_context") == 0);

    /* An options record with its reserved member set: the member is named. */
    kesp_context *ctx = kesp_create_context(area, sizeof area, 64, 4096, 0);
    kesp_client_options o = {.size = sizeof o, .reserved = 1};
    assert(kesp_create_client_with(ctx, &o) == NULL);
    kesp_get_last_diagnostic(&last);
    assert(last.reason == KESP_REASON_BAD_ARGUMENT && strcmp(kesp_diagnostic_field_name(&last), "reserved") == 0);

    /* A client at its limit. */
    o = (kesp_client_options){.size = sizeof o, .limit = 64 << 10};
    kesp_client *c = kesp_create_client_with(ctx, &o);
    assert(kesp_alloc(c, 128 << 10) == NULL);
    kesp_get_last_diagnostic(&last);
    assert(last.reason == KESP_REASON_LIMIT);

    /* More than the context has: the growth the heap asked for is refused. */
    kesp_client *d = kesp_create_client(ctx);
    assert(kesp_alloc(d, 2 << 20) == NULL);
    kesp_get_last_diagnostic(&last);
    assert(last.reason == KESP_REASON_GROWTH_REFUSED && last.args[KESP_DIAG_GROWTH] == 16 << 20);
    return 0;
}
