// Clients: a private extendable heap per client, whose record and bookkeeping
// share one `client_chunk`-byte block of the context's static buddy and whose
// every later region is another block of it (layout in manager.h). All work
// runs under the context's lock, the one lock for the static buddy, the
// client list and every heap; the expansion callbacks run inside that holding
// and so take no lock of their own.

#include <cstring>

#include "manager.h"

// Heap shapes: region table entries (the embedded region included) and
// expansion flags. The default grows fast and never shrinks the step, the
// conservative one grows by twice the request, with more entries to make up.
static constexpr uint64_t heap_regions = 14;
static constexpr uint32_t heap_flags = BUDDY_EXPAND_POW2 | BUDDY_EXPAND_LARGE | BUDDY_EXPAND_MONOTONIC;
static constexpr uint64_t conservative_heap_regions = 24;
static constexpr uint32_t conservative_heap_flags = BUDDY_EXPAND_POW2;

// Expansion callbacks of every client heap; cb_ctx is the context's static
// buddy. The heap calls them only from inside kesp_alloc and
// kesp_delete_client, which already hold the lock.
static void *wrap_buddy_alloc(void *cb_ctx, uint64_t size)
{
    return buddy_alloc(static_cast<buddy_allocator *>(cb_ctx), size);
}

static void wrap_buddy_free(void *cb_ctx, void *address)
{
    buddy_free(static_cast<buddy_allocator *>(cb_ctx), address);
}

kesp_client *kesp_create_client(kesp_context *context)
{
    const context_lock lock(context);
    if (!lock.held())
        return nullptr;
    void *chunk = buddy_alloc(context->static_buddy, context->client_chunk);
    if (chunk == nullptr)
        return nullptr;

    kesp_client *client = static_cast<kesp_client *>(chunk);
    std::memset(client, 0, context->client_hdr_size);
    const bool conservative = (context->flags & KESP_FLAG_CONSERVATIVE) != 0;
    client->heap = buddy_init_extendable(static_cast<uint8_t *>(chunk) + context->client_hdr_size,
                                         context->client_chunk - context->client_hdr_size,
                                         context->client_min_block,
                                         conservative ? conservative_heap_regions : heap_regions,
                                         conservative ? conservative_heap_flags : heap_flags,
                                         context->static_buddy, wrap_buddy_alloc, wrap_buddy_free);
    if (client->heap == nullptr) {
        buddy_free(context->static_buddy, chunk);
        return nullptr;
    }
    client->context = context;
    dlist_push_back(&context->clients, &client->link);
    return client;
}

void kesp_delete_client(kesp_client *client)
{
    kesp_context *context = client->context;
    const context_lock lock(context);
    if (!lock.held())
        return;
    dlist_remove(&client->link);
    // Regions first: the chunk holds the heap's table, which the teardown
    // reads, and giving the chunk back lets the static buddy write its links
    // over the record.
    buddy_deinit(client->heap);
    buddy_free(context->static_buddy, client);
}

void *kesp_alloc(kesp_client *client, uint64_t size)
{
    const context_lock lock(client->context);
    if (!lock.held())
        return nullptr;
    return buddy_alloc(client->heap, size);
}

void kesp_free(kesp_client *client, void *address)
{
    const context_lock lock(client->context);
    if (!lock.held())
        return;
    buddy_free(client->heap, address);
}

uint64_t kesp_get_size(kesp_client *client, const void *address)
{
    const context_lock lock(client->context);
    if (!lock.held())
        return 0;
    return buddy_msize(client->heap, address);
}

void *kesp_test_address(kesp_client *client, const void *address)
{
    const context_lock lock(client->context);
    if (!lock.held() || buddy_msize(client->heap, address) == 0)
        return nullptr;
    return const_cast<void *>(address);
}

uint64_t kesp_get_client_limit(kesp_client *)
{
    return 0;
}

uint64_t kesp_get_client_working_size(kesp_client *client)
{
    const context_lock lock(client->context);
    if (!lock.held())
        return 0;
    return buddy_get_total_size(client->heap);
}

uint64_t kesp_get_client_usage(kesp_client *client)
{
    const context_lock lock(client->context);
    if (!lock.held())
        return 0;
    return buddy_get_total_size(client->heap) - buddy_get_total_free(client->heap);
}

uint64_t kesp_populate_cached_blocks(kesp_client *)
{
    return 0;
}

void kesp_purge_client_cache(kesp_client *) {}
