// The checked build's part for contexts and clients (the allocators' part
// and what the option does: buddy/checked.h): every public manager call
// checks its context or client with kesp_check_context or kesp_check_client
// before its work and after it. Without the option every macro is nothing.
#pragma once

#include "../buddy/checked.h"

#ifdef KESP_CHECKED

KESP_HIDDEN_DIAG void checked_context(kesp_context *context, const char *function);
KESP_HIDDEN_DIAG void checked_client(kesp_client *client, const char *function);

#define KESP_CHECKED_CONTEXT(c, fn) const checked_around<kesp_context *, checked_context> kesp_checked_guard((c), (fn))
#define KESP_CHECKED_CLIENT(c, fn) const checked_around<kesp_client *, checked_client> kesp_checked_guard((c), (fn))
#define KESP_CHECKED_CONTEXT_BEFORE(c, fn) checked_context((c), (fn))
#define KESP_CHECKED_CLIENT_BEFORE(c, fn) checked_client((c), (fn))

#else

#define KESP_CHECKED_CONTEXT(c, fn) ((void)0)
#define KESP_CHECKED_CLIENT(c, fn) ((void)0)
#define KESP_CHECKED_CONTEXT_BEFORE(c, fn) ((void)0)
#define KESP_CHECKED_CLIENT_BEFORE(c, fn) ((void)0)

#endif
