// What a client call holds beyond its own lock: the context lock, taken on
// behalf of a client whose mode keeps its heap outside that lock (client
// locks, owned clients) when the call must change what the context lock
// guards (growth, giving regions back), and given back when the call ends.
// The class that wraps every client call is client_lock in manager.h; these
// are its out-of-line parts, kept off the hot path.
//
// The client's `held` mark says where a call stands: context_not_held (no
// call holds the context lock for the client), client_holds_context, or
// context_wait_failed, so that a growth callback inside the call sees a
// failed wait and refuses instead of waiting again.

#include "manager.h"

bool client_lock::take_context()
{
    return hold_context_for(client_);
}

bool hold_context_for(kesp_client *client)
{
    if (!heaps_outside_context_lock(client->context))
        return true; // held by the call already, or there is no lock
    kesp_client_ext *x = ext_of(client);
    if (x->held != context_not_held)
        return x->held == client_holds_context;
    if (kesp_semwait(client->context->sem, 1) != 0) {
        x->held = context_wait_failed;
        return false;
    }
    x->held = client_holds_context;
    return true;
}

void drop_context_for(kesp_client *client)
{
    if (!heaps_outside_context_lock(client->context))
        return;
    kesp_client_ext *x = ext_of(client);
    const bool holds = x->held == client_holds_context;
    x->held = context_not_held;
    if (holds)
        (void)kesp_semsig(client->context->sem);
}
