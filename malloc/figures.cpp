// The clients' figures, for the exit report and kesp_malloc_get_stats: each
// client's usage (its blocks in use, less what its thread's cache holds and
// the bytes of its runs that hold no live object)
// and working size (its regions).
//
// Invariants: in owned mode a client is read only by the thread that holds
// it, or, retired, under the registry lock (a lost one, after a fork, by no
// one); the calling thread's cache is flushed first, so its own figures are
// the program's.

#include "heap_parts.h"

namespace layer {

static client_figures figures_of(const slot &s, bool running, bool readable)
{
    client_figures f{s.number - 1, running, readable, 0, 0};
    if (readable) {
        // Blocks in its holder's cache are the layer's, not the program's.
        const uint64_t usage = kesp_get_client_usage(s.client);
        const uint64_t idle = &s == thread_slot ? cache.bytes + runs::mine.idle
                              : running        ? s.published.load(std::memory_order_relaxed)
                                               : s.cached.load(std::memory_order_relaxed);
        f.usage = usage > idle ? usage - idle : 0;
        f.working = kesp_get_client_working_size(s.client);
    }
    return f;
}

uint32_t visit_clients(void (*each)(void *ctx, const client_figures &figures), void *ctx)
{
    if (context() == nullptr)
        return 0;
    flush_thread_cache();
    pthread_mutex_lock(&registry);
    const uint32_t n = heap.slot_count;
    for (uint32_t i = 0; i < n; ++i) {
        const slot &s = *slot_at(i);
        const bool running = s.state.load(std::memory_order_relaxed) == slot_running;
        // Owned clients are read by their holder only: the registry lock
        // holds the retired ones (which take back what reached their list
        // after their thread's last look), and this thread its own.
        const bool readable = !owned_mode() || !running || &s == thread_slot;
        if (has_rings() && s.state.load(std::memory_order_relaxed) == slot_retired)
            drain_remote(slot_at(i), false);
        each(ctx, figures_of(s, running, readable && s.state.load(std::memory_order_relaxed) != slot_lost));
    }
    pthread_mutex_unlock(&registry);
    return n;
}

bool thread_figures(client_figures *out)
{
    const slot *s = thread_slot;
    if (s == nullptr)
        return false;
    *out = figures_of(*s, true, true);
    return true;
}

} // namespace layer
