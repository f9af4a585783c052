// The checked build (CMake option KESP_CHECKED): every public call that
// works on an allocator, a context or a client checks it before its work and
// after it (buddy_check, kesp_check_context, kesp_check_client), and a broken
// invariant goes to the diagnostic hook as KESP_REASON_CORRUPTION with the
// checker's code; the process then ends (abort) unless the hook answers
// non-zero. The checks cost what the checkers cost, at every call: a build
// for finding faults, never for production. Size and figure queries (the
// library's own calls use them in the middle of an operation) and the calls
// that hold locks across calls (kesp_hold_context, kesp_release_context) are
// not checked. Without the option every macro below is nothing. The
// allocators' part is here; the manager's (contexts and clients) is
// kesp/checked.h, beside the manager's checkers.
#pragma once

#include "diagnostic.h"

#ifdef KESP_CHECKED

KESP_HIDDEN_DIAG void checked_allocator(const buddy_allocator *handle, const char *function);
// A broken invariant with the checker's code, reported as any refusal is; the
// process ends unless the hook answers non-zero.
KESP_HIDDEN_DIAG void checked_failed(int code, const char *function, const void *object);

// Checks on construction and again on destruction: declared first in a
// public function, it runs before the function takes any lock and after it
// has given every lock back.
template <typename T, void (*Check)(T, const char *)>
class checked_around {
public:
    checked_around(T object, const char *function) : object_(object), function_(function)
    {
        Check(object_, function_);
    }
    ~checked_around() { Check(object_, function_); }
    checked_around(const checked_around &) = delete;
    checked_around &operator=(const checked_around &) = delete;

private:
    T object_;
    const char *function_;
};

#define KESP_CHECKED_ALLOCATOR(h, fn) \
    const checked_around<const buddy_allocator *, checked_allocator> kesp_checked_guard((h), (fn))
#define KESP_CHECKED_ALLOCATOR_BEFORE(h, fn) checked_allocator((h), (fn))

#else

#define KESP_CHECKED_ALLOCATOR(h, fn) ((void)0)
#define KESP_CHECKED_ALLOCATOR_BEFORE(h, fn) ((void)0)

#endif
