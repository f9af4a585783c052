// Checks of the context's client list before the manager writes through its
// links or follows them to a client's lock.
//
// The links live in the client records, inside the context's area, where a
// caller's overflow from the last block of the client below can reach them.
// Only the manager stores into the list head, and only the head itself or a
// record it has checked (or just built), as with the free lists; so a link is
// sound when it is the head, or names a client record's place (a chunk start
// inside the static buddy's block area) whose record links back. A call that
// finds a link unsound reports it (KESP_CHECK_CLIENT_LIST) and changes
// nothing. Without hardening nothing is checked.

#include "../buddy/buddy_impl.h"
#include "../buddy/diagnostic.h"
#include "manager.h"

namespace {

// A client record could start at n: a chunk start wholly inside the static
// buddy's block area (one compare for both ends, a node below the area
// wrapping to a huge offset), aligned to the granule.
bool record_fits(const kesp_context *context, const dlist_node *n)
{
    const sbuddy *b = as_sbuddy(context->static_buddy);
    const uintptr_t a = reinterpret_cast<uintptr_t>(n);
    return a - b->base <= b->total_size - context->client_chunk && (a & (context->granule - 1)) == 0;
}

bool neighbour_fits(const kesp_context *context, const dlist_node *n)
{
    return n == &context->clients || record_fits(context, n);
}

} // namespace

bool client_links_sound(const kesp_context *context, const kesp_client *client, const char *function)
{
    if (!hardened)
        return true;
    const dlist_node *const self = &client->link;
    const dlist_node *const next = self->next;
    const dlist_node *const prev = self->prev;
    if (neighbour_fits(context, next) && neighbour_fits(context, prev) && next->prev == self && prev->next == self)
        return true;
    (void)kesp_report_corruption(KESP_CHECK_CLIENT_LIST, function, client, diag_arg(self));
    return false;
}

// The head's prev is the manager's own store (the last record appended, or
// a checked neighbour of one unlinked), so only its back link is read.
bool client_list_appendable(const kesp_context *context, const char *function)
{
    if (!hardened)
        return true;
    const dlist_node *const head = &context->clients;
    const dlist_node *const last = head->prev;
    if (last->next == head)
        return true;
    (void)kesp_report_corruption(KESP_CHECK_CLIENT_LIST, function, context, diag_arg(last));
    return false;
}

// Every record in turn, each linking back to the one before, and the head
// back to the last. The back links alone end a walk that would cycle without
// meeting the head: the first record met again would need a second
// predecessor.
bool client_list_sound(const kesp_context *context, const char *function)
{
    if (!hardened)
        return true;
    const dlist_node *const head = &context->clients;
    const dlist_node *prev = head;
    for (const dlist_node *n = head->next; n != head; prev = n, n = n->next)
        if (!record_fits(context, n) || n->prev != prev)
            return (void)kesp_report_corruption(KESP_CHECK_CLIENT_LIST, function, context, diag_arg(n)), false;
    if (head->prev == prev)
        return true;
    (void)kesp_report_corruption(KESP_CHECK_CLIENT_LIST, function, context, diag_arg(head));
    return false;
}
