// The diagnostic hook's reporting side, for every subsystem of the library.
// A report is made only on a path that refuses or ignores something, never
// on a success path: with no hook set, a refusal costs the copy of its
// record into the thread's latest report and one load of the hook pointer.
#pragma once

#include <cstdint>

#include "kesp.h"

#define KESP_HIDDEN_DIAG __attribute__((visibility("hidden")))

// Refusals are reported by kesp_refuse (refusal.h), the one report of the
// paths that refuse or ignore the caller's input.

// A broken invariant that an operation met on its way and stopped at, so
// that nothing was written through it: KESP_REASON_CORRUPTION with the
// checker's code for what broke. Never ends the process; the operation
// returns its failure value.
KESP_HIDDEN_DIAG __attribute__((cold, noinline)) int kesp_report_corruption(int32_t check, const char *function,
                                                                           const void *object, uint64_t a0 = 0);

// What the latest growth of an extendable heap on this thread asked for:
// grow() starts it and records each ask of cb_alloc and whether it was
// refused, and the manager's callbacks add the context's largest free block
// when the context refused. Read by the reports of a refused growth
// (GROWTH_REFUSED, LIMIT), which go out before the thread's next growth.
struct growth_note {
    uint64_t asked;        // bytes of the latest region asked for
    uint64_t largest_free; // the context's largest free block when it refused, else 0
    bool refused;          // the latest ask came back null
};
extern __thread growth_note kesp_growth_note __attribute__((tls_model("initial-exec"), visibility("hidden")));

// The manager call running on this thread, if any, whose name a report made
// inside it carries in place of the inner operation's: a broken list met by
// kesp_alloc is kesp_alloc's finding, not buddy_alloc's. A number rather
// than the name, so that naming a call costs two stores of a constant.
enum class manager_call : uint32_t {
    none,
    create_client,
    create_client_with,
    delete_client,
    alloc,
    free,
    realloc,
    calloc,
    alloc_aligned,
    trim_client,
    get_client_usage,
    get_client_working_size,
    get_client_stats,
    get_free_size,
    populate_free_size,
    get_free_counts,
};
extern __thread manager_call kesp_manager_call __attribute__((tls_model("initial-exec"), visibility("hidden")));

class naming_call {
public:
    explicit naming_call(manager_call call) { kesp_manager_call = call; }
    ~naming_call() { kesp_manager_call = manager_call::none; }
    naming_call(const naming_call &) = delete;
    naming_call &operator=(const naming_call &) = delete;
};

inline uint64_t diag_arg(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}
