// The process-wide diagnostic hook, each thread's latest report, and the
// reasons' texts.
//
// The hook and its context live in two atomics, so that setting it from one
// thread while others run is no data race; a call that runs meanwhile may
// report to the old hook or the new one. Reports never allocate and never
// change the allocator they report about.

#include "diagnostic.h"

#include <atomic>
#include <cstddef>
#include <cstring>

namespace {

std::atomic<kesp_diagnostic_fn> hook{nullptr};
std::atomic<void *> hook_ctx{nullptr};

// The latest report of each thread, hook or not, as errno keeps the latest
// error: written only when something is refused. Initial-exec, so that no
// access ever goes through the dynamic loader (which may allocate).
__thread kesp_diagnostic last_report __attribute__((tls_model("initial-exec")));

} // namespace

// Keeps the report as the thread's latest and hands it to the hook.
static int deliver(const kesp_diagnostic &d)
{
    last_report = d;
    const kesp_diagnostic_fn fn = hook.load(std::memory_order_acquire);
    return fn != nullptr ? fn(hook_ctx.load(std::memory_order_relaxed), &d) : 0;
}

void kesp_set_diagnostic_hook(kesp_diagnostic_fn fn, void *ctx)
{
    // The context first: a reader that sees the new hook sees its context.
    hook_ctx.store(ctx, std::memory_order_relaxed);
    hook.store(fn, std::memory_order_release);
}

int kesp_report(uint32_t reason, uint32_t argument, const char *function, const void *object, uint64_t a0,
                uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4)
{
    kesp_diagnostic d{};
    d.reason = reason;
    d.argument = argument;
    d.function = function;
    d.object = object;
    d.args[0] = a0;
    d.args[1] = a1;
    d.args[2] = a2;
    d.args[3] = a3;
    d.args[4] = a4;
    return deliver(d);
}

int kesp_report_field(uint32_t argument, uint32_t field, const char *function, const void *object, uint64_t a0,
                      uint64_t a1, uint64_t a2)
{
    kesp_diagnostic d{};
    d.reason = KESP_REASON_BAD_ARGUMENT;
    d.argument = argument;
    d.function = function;
    d.object = object;
    d.args[0] = a0;
    d.args[1] = a1;
    d.args[2] = a2;
    d.field = field;
    return deliver(d);
}

int kesp_report_corruption(int32_t check, const char *function, const void *object, uint64_t a0)
{
    kesp_diagnostic d{};
    d.reason = KESP_REASON_CORRUPTION;
    d.function = function;
    d.object = object;
    d.args[0] = a0;
    d.check = check;
    return deliver(d);
}

void kesp_get_last_diagnostic(struct kesp_diagnostic *out)
{
    *out = last_report;
}

namespace {

struct member_name {
    size_t offset;
    const char *name;
};

#define KESP_MEMBER(record, m) member_name{offsetof(record, m), #m}
constexpr member_name extendable_members[] = {
    KESP_MEMBER(buddy_extendable_options, size),     KESP_MEMBER(buddy_extendable_options, smallest),
    KESP_MEMBER(buddy_extendable_options, region_max), KESP_MEMBER(buddy_extendable_options, flags),
    KESP_MEMBER(buddy_extendable_options, reserved), KESP_MEMBER(buddy_extendable_options, cb_ctx),
    KESP_MEMBER(buddy_extendable_options, cb_alloc), KESP_MEMBER(buddy_extendable_options, cb_free),
};
constexpr member_name context_members[] = {
    KESP_MEMBER(kesp_context_options, size),    KESP_MEMBER(kesp_context_options, client_min_block),
    KESP_MEMBER(kesp_context_options, granule), KESP_MEMBER(kesp_context_options, flags),
    KESP_MEMBER(kesp_context_options, reserved),
};
constexpr member_name client_members[] = {
    KESP_MEMBER(kesp_client_options, size),       KESP_MEMBER(kesp_client_options, expansion_flags),
    KESP_MEMBER(kesp_client_options, reserved),   KESP_MEMBER(kesp_client_options, region_max),
    KESP_MEMBER(kesp_client_options, region_cap), KESP_MEMBER(kesp_client_options, limit),
};
#undef KESP_MEMBER

struct record_names {
    const char *function;
    size_t record_size;
    const member_name *members;
    size_t count;
};

constexpr record_names records[] = {
    {"buddy_init_extendable_with", sizeof(buddy_extendable_options), extendable_members,
     sizeof extendable_members / sizeof *extendable_members},
    {"kesp_create_context_with", sizeof(kesp_context_options), context_members,
     sizeof context_members / sizeof *context_members},
    {"kesp_create_client_with", sizeof(kesp_client_options), client_members,
     sizeof client_members / sizeof *client_members},
};

} // namespace

const char *kesp_diagnostic_field_name(const struct kesp_diagnostic *d)
{
    if (d == nullptr || d->field == 0 || d->function == nullptr)
        return nullptr;
    const size_t offset = d->field - 1;
    for (const record_names &r : records) {
        if (std::strcmp(r.function, d->function) != 0)
            continue;
        if (offset >= r.record_size)
            return "unknown bytes";
        for (size_t i = 0; i < r.count; ++i)
            if (r.members[i].offset == offset)
                return r.members[i].name;
    }
    return nullptr;
}

const char *kesp_reason_string(uint32_t reason)
{
    switch (reason) {
    case KESP_REASON_NONE: return "no reason";
    case KESP_REASON_BAD_ARGUMENT: return "an argument is out of its range";
    case KESP_REASON_TOO_SMALL: return "the memory is too small for the bookkeeping";
    case KESP_REASON_NO_BLOCK: return "no free block can serve the request";
    case KESP_REASON_TABLE_FULL: return "the region table is full";
    case KESP_REASON_LIMIT: return "the client's limit refused the growth";
    case KESP_REASON_LOCK_FAILED: return "waiting for the lock failed";
    case KESP_REASON_NO_PLATFORM:
        return "no platform semaphore could be created (without the host layer, libkesp_host: include "
               "kesp_host.h, or link the layer with -Wl,--no-as-needed, or use kesp::host or kesp-host)";
    case KESP_REASON_NOT_LIVE: return "the address is in no live block";
    case KESP_REASON_CORRUPTION: return "a broken invariant was found";
    default: return "unknown reason";
    }
}

#ifdef KESP_CHECKED
#include <cstdlib>

#include "checked.h"

void checked_failed(int code, const char *function, const void *object)
{
    kesp_diagnostic d{};
    d.reason = KESP_REASON_CORRUPTION;
    d.function = function;
    d.object = object;
    d.check = code;
    // No hook, or a hook that answers 0: the process ends here.
    if (deliver(d) == 0)
        std::abort();
}

void checked_allocator(const buddy_allocator *handle, const char *function)
{
    if (handle == nullptr)
        return;
    if (const int code = buddy_check(handle); code != BUDDY_CHECK_OK)
        checked_failed(code, function, handle);
}
#endif
