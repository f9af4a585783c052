// The diagnostic hook's reporting side, for every subsystem of the library.
// A report is made only on a path that refuses or ignores something, never
// on a success path: with no hook set, a refusal costs the copy of its
// record into the thread's latest report and one load of the hook pointer.
#pragma once

#include <cstdint>

#include "kesp.h"

#define KESP_HIDDEN_DIAG __attribute__((visibility("hidden")))

// Keeps a record of the refusal as the thread's latest and calls the hook,
// if one is set, with it. `object` is
// the handle, context or client the call was given (null for creation);
// `args` the call's other arguments in order. Returns the hook's answer, 0
// when none is set.
KESP_HIDDEN_DIAG __attribute__((cold, noinline)) int kesp_report(uint32_t reason, uint32_t argument,
                                                                const char *function, const void *object,
                                                                uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0,
                                                                uint64_t a3 = 0, uint64_t a4 = 0);

// A refused member of an options record, the call's argument `argument`:
// KESP_REASON_BAD_ARGUMENT with the member's field code (options_record.h).
KESP_HIDDEN_DIAG __attribute__((cold, noinline)) int kesp_report_field(uint32_t argument, uint32_t field,
                                                                      const char *function, const void *object,
                                                                      uint64_t a0 = 0, uint64_t a1 = 0,
                                                                      uint64_t a2 = 0);

// A broken invariant that an operation met on its way and stopped at, so
// that nothing was written through it: KESP_REASON_CORRUPTION with the
// checker's code for what broke. Never ends the process; the operation
// returns its failure value.
KESP_HIDDEN_DIAG __attribute__((cold, noinline)) int kesp_report_corruption(int32_t check, const char *function,
                                                                           const void *object, uint64_t a0 = 0);

inline uint64_t diag_arg(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}
