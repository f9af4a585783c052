// The process-wide diagnostic hook, each thread's latest report, and the
// reasons' texts.
//
// The hook and its context live in two atomics, so that setting it from one
// thread while others run is no data race; a call that runs meanwhile may
// report to the old hook or the new one. Reports never allocate and never
// change the allocator they report about.

#include "diagnostic.h"
#include "refusal.h"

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

// The names of manager_call, in its order.
constexpr const char *manager_call_names[] = {
    nullptr,
    "kesp_create_client",
    "kesp_create_client_with",
    "kesp_delete_client",
    "kesp_alloc",
    "kesp_free",
    "kesp_realloc",
    "kesp_calloc",
    "kesp_alloc_aligned",
    "kesp_trim_client",
    "kesp_get_client_usage",
    "kesp_get_client_working_size",
    "kesp_get_client_stats",
    "kesp_get_free_size",
    "kesp_populate_free_size",
    "kesp_get_free_counts",
};
static_assert(sizeof manager_call_names / sizeof manager_call_names[0] ==
              static_cast<size_t>(manager_call::get_free_counts) + 1);

// Programs built against an older header copy the record at this size.
static_assert(sizeof(kesp_diagnostic) == 72 && offsetof(kesp_diagnostic, field) == 68);

// Keeps the record as the thread's latest and hands it to the hook: the
// manager call around the report, if any, gives it its name, and a refused
// growth its figures.
int deliver(kesp_diagnostic &d)
{
    if (kesp_manager_call != manager_call::none)
        d.function = manager_call_names[static_cast<size_t>(kesp_manager_call)];
    if (d.reason == KESP_REASON_GROWTH_REFUSED || d.reason == KESP_REASON_LIMIT) {
        d.args[KESP_DIAG_GROWTH] = kesp_growth_note.asked;
        d.args[KESP_DIAG_LARGEST_FREE] =
            d.reason == KESP_REASON_GROWTH_REFUSED ? kesp_growth_note.largest_free : 0;
    }
    last_report = d;
    const kesp_diagnostic_fn fn = hook.load(std::memory_order_acquire);
    return fn != nullptr ? fn(hook_ctx.load(std::memory_order_relaxed), &d) : 0;
}

} // namespace

__thread growth_note kesp_growth_note __attribute__((tls_model("initial-exec")));
__thread manager_call kesp_manager_call __attribute__((tls_model("initial-exec")));

void kesp_set_diagnostic_hook(kesp_diagnostic_fn fn, void *ctx)
{
    // The context first: a reader that sees the new hook sees its context.
    hook_ctx.store(ctx, std::memory_order_relaxed);
    hook.store(fn, std::memory_order_release);
}

// A report of `reason` by `function` about `object`, with the call's other
// arguments.
static kesp_diagnostic report_of(uint32_t reason, uint32_t argument, const char *function, const void *object,
                                 uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0,
                                 uint64_t a4 = 0)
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
    return d;
}

void *kesp_refuse(refusal why, const char *function, const void *object, uint64_t a0, uint64_t a1, uint64_t a2,
                  uint64_t a3, uint64_t a4)
{
    if (why.reason != KESP_REASON_CORRUPTION) {
        kesp_diagnostic d = report_of(why.reason, why.argument, function, object, a0, a1, a2, a3, a4);
        d.field = why.field;
        (void)deliver(d);
    }
    return nullptr;
}

void *kesp_refuse(refusal why, const char *function, const void *object, uint64_t a0, uint64_t a1, uint64_t a2)
{
    return kesp_refuse(why, function, object, a0, a1, a2, 0, 0);
}

int kesp_report_corruption(int32_t check, const char *function, const void *object, uint64_t a0)
{
    kesp_diagnostic d = report_of(KESP_REASON_CORRUPTION, 0, function, object, a0);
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
    case KESP_REASON_NO_BLOCK: return "no free block of the allocator can serve the request";
    case KESP_REASON_TABLE_FULL: return "the heap's regions cannot serve the request and its region table is full";
    case KESP_REASON_LIMIT:
        return "the heap's regions cannot serve the request and the client's limit or region cap refused the growth";
    case KESP_REASON_LOCK_FAILED: return "waiting for the lock failed";
    case KESP_REASON_NO_PLATFORM:
        return "no platform semaphore could be created (without the host layer, libkesp_host: include "
               "kesp_host.h, or link the layer with -Wl,--no-as-needed, or use kesp::host or kesp-host)";
    case KESP_REASON_NOT_LIVE: return "the address is in no live block";
    case KESP_REASON_CORRUPTION: return "a broken invariant was found";
    case KESP_REASON_GROWTH_REFUSED: return "the heap's regions cannot serve the request and its growth was refused";
    case KESP_REASON_OVERFLOW: return "count times size does not fit in 64 bits";
    default: return "unknown reason";
    }
}

namespace {

// The line kesp_describe_diagnostic writes, built up piece by piece: what
// does not fit is counted, not written.
class line_writer {
public:
    line_writer(char *buffer, uint64_t size) : buffer_(buffer), size_(size) {}

    void text(const char *s)
    {
        for (; *s != '\0'; ++s)
            put(*s);
    }
    void number(uint64_t n)
    {
        char digits[20];
        int count = 0;
        do
            digits[count++] = static_cast<char>('0' + n % 10);
        while ((n /= 10) != 0);
        while (count > 0)
            put(digits[--count]);
    }
    // A byte count in the largest binary unit that divides it.
    void bytes(uint64_t n)
    {
        static constexpr const char *units[] = {" bytes", " KiB", " MiB", " GiB", " TiB"};
        unsigned unit = 0;
        while (unit < 4 && n != 0 && n % 1024 == 0) {
            n /= 1024;
            ++unit;
        }
        number(n);
        text(n == 1 && unit == 0 ? " byte" : units[unit]);
    }
    uint64_t finish()
    {
        if (size_ != 0)
            buffer_[length_ < size_ ? length_ : size_ - 1] = '\0';
        return length_;
    }

private:
    void put(char c)
    {
        if (length_ + 1 < size_)
            buffer_[length_] = c;
        ++length_;
    }

    char *buffer_;
    uint64_t size_;
    uint64_t length_ = 0;
};

bool starts_with(const char *s, const char *prefix)
{
    while (*prefix != '\0')
        if (*s++ != *prefix++)
            return false;
    return true;
}

} // namespace

uint64_t kesp_describe_diagnostic(const struct kesp_diagnostic *d, char *buffer, uint64_t size)
{
    line_writer out(buffer, size);
    if (d->function != nullptr) {
        out.text(d->function);
        out.text(": ");
    }
    out.text(kesp_reason_string(d->reason));
    if (d->argument != 0) {
        out.text(" (argument ");
        out.number(d->argument);
        if (const char *member = kesp_diagnostic_field_name(d)) {
            out.text(", member ");
            out.text(member);
        }
        out.text(")");
    }
    const bool growth_refused = d->reason == KESP_REASON_GROWTH_REFUSED || d->reason == KESP_REASON_LIMIT;
    if (growth_refused && d->args[KESP_DIAG_GROWTH] != 0) {
        out.text(" (a growth of ");
        out.bytes(d->args[KESP_DIAG_GROWTH]);
        // The manager's heaps grow from their context; the others through
        // their creator's cb_alloc.
        const bool from_context = d->function != nullptr && starts_with(d->function, "kesp_");
        if (d->reason == KESP_REASON_GROWTH_REFUSED && from_context) {
            out.text(" asked of the context, whose largest free block is ");
            out.bytes(d->args[KESP_DIAG_LARGEST_FREE]);
        } else if (d->reason == KESP_REASON_GROWTH_REFUSED) {
            out.text(" refused by cb_alloc");
        }
        out.text(")");
    }
    if (d->reason == KESP_REASON_CORRUPTION && d->check != 0) {
        out.text(" (check code ");
        if (d->check < 0)
            out.text("-");
        out.number(static_cast<uint64_t>(d->check < 0 ? -static_cast<int64_t>(d->check) : d->check));
        out.text(")");
    }
    return out.finish();
}

#ifdef KESP_CHECKED
#include <cstdlib>

#include "checked.h"

void checked_failed(int code, const char *function, const void *object)
{
    kesp_diagnostic d = report_of(KESP_REASON_CORRUPTION, 0, function, object);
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
