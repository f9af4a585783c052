// Refusals as values: an operation that does not do what it was asked
// returns why (its reason and the argument at fault), with its value where
// it has one, and the public entry that called it reports that once. The
// operations themselves then read as their algorithms, and the library's
// own callers (the manager, resizing) take the reason without a report.
//
// A reason travels in a register beside the value, so a path that
// succeeds pays nothing for it where the value itself says "failed" (a
// null block). KESP_REASON_CORRUPTION is the one reason already reported
// where it was met, with the checker's code and the node at fault, which
// only the finder knows; kesp_refuse passes it over.
#pragma once

#include <cstdint>

#include "diagnostic.h"

struct refusal {
    uint32_t reason = KESP_REASON_NONE;
    uint32_t argument = 0; // the public call's argument at fault, from 1; 0 for none

    explicit operator bool() const { return reason != KESP_REASON_NONE; }
};

// A value, and why it is the operation's failure value when it is.
template <typename T>
struct outcome {
    T value;
    refusal why;
};

static_assert(sizeof(refusal) == 8 && sizeof(outcome<void *>) == 16, "returned in registers");

// Whether the entry that gets `why` reports it: everything but a broken
// invariant. Tested at the entry, so that the compiler sees the paths that
// met one need nothing kept for a report.
inline bool reported_here(refusal why)
{
    return why.reason != KESP_REASON_CORRUPTION;
}

// Reports `why` on behalf of `function` about `object`, with the call's
// other arguments; nothing for a broken invariant (reported already).
// Returns null, and takes no more arguments than registers carry, so that
// an entry can end in it as a tail call and save nothing for it.
KESP_HIDDEN_DIAG __attribute__((cold, noinline)) void *kesp_refuse(refusal why, const char *function,
                                                                  const void *object, uint64_t a0 = 0,
                                                                  uint64_t a1 = 0, uint64_t a2 = 0);
