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

// Why, what kesp_diagnostic carries of it: the reason, the public call's
// argument at fault (from 1; 0 for none) and, for a member of an options
// record, its field code (options_record.h; records are at most 4096 bytes).
struct refusal {
    uint32_t reason = KESP_REASON_NONE;
    uint16_t argument = 0;
    uint16_t field = 0;

    constexpr refusal() = default;
    constexpr refusal(uint32_t why, uint32_t at = 0, uint32_t member = 0)
        : reason(why), argument(static_cast<uint16_t>(at)), field(static_cast<uint16_t>(member))
    {
    }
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

// Reports `why` on behalf of `function` about `object` (the handle, context
// or client the call was given; null for creation), with the call's other
// arguments in order; nothing for a broken invariant (reported already).
// Keeps the record as the thread's latest and calls the hook, if one is
// set, with it. Returns null, and takes no more arguments than registers
// carry, so that an entry can end in it as a tail call and save nothing for
// it; the creation calls, with up to five arguments, have the second form.
KESP_HIDDEN_DIAG __attribute__((cold, noinline)) void *kesp_refuse(refusal why, const char *function,
                                                                  const void *object, uint64_t a0 = 0,
                                                                  uint64_t a1 = 0, uint64_t a2 = 0);
KESP_HIDDEN_DIAG __attribute__((cold, noinline)) void *kesp_refuse(refusal why, const char *function,
                                                                  const void *object, uint64_t a0, uint64_t a1,
                                                                  uint64_t a2, uint64_t a3, uint64_t a4 = 0);
