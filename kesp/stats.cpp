// A client's heap figures in one call, under one holding of the client as
// its other statistics and its walk take it, so that every figure describes
// the same state of the heap.

#include "../buddy/diagnostic.h"
#include "../buddy/refusal.h"
#include "checked.h"
#include "manager.h"

uint64_t kesp_get_client_stats(kesp_client *client, buddy_stats *out)
{
    // A record that buddy_get_stats would refuse costs no lock.
    if (client == nullptr || out == nullptr || out->size < sizeof out->size)
        return 0;
    KESP_CHECKED_CLIENT(client, "kesp_get_client_stats");
    const naming_call named(manager_call::get_client_stats);
    client_lock lock(client);
    if (!lock.held())
        return (void)kesp_refuse({KESP_REASON_LOCK_FAILED}, "kesp_get_client_stats", client, diag_arg(out)), 0;
    return buddy_get_stats(client->heap, out);
}
