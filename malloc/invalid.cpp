// The report of an invalid pointer, written with write(2) from a buffer on
// the stack: nothing that allocates, since the heap may be what is broken.

#include <cstdlib>

#include <unistd.h>

#include "invalid.h"

namespace layer {
namespace {

// Each writes after `out`, which has room, and returns the end.
char *put_text(char *out, const char *text)
{
    while (*text != '\0')
        *out++ = *text++;
    return out;
}

char *put_hex(char *out, uintptr_t value)
{
    out = put_text(out, "0x");
    char digits[16];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value != 0);
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

char *put_decimal(char *out, uint64_t value)
{
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

} // namespace

// A pointer that is not the start of a live block of this heap: said on
// stderr and the process ends (abort), as the C library does, unless
// KESP_MALLOC_INVALID=ignore, when the call goes on as if it had not been
// given the pointer. Nothing has been written for it anywhere. `block` and
// `bytes` are the live block that holds an interior pointer.
void report_invalid(const char *call, const void *address, wrong what, uintptr_t block, uint64_t bytes)
{
    char text[256];
    char *at = put_text(text, "kesp_malloc: ");
    at = put_text(at, call);
    at = put_text(at, "(");
    at = put_hex(at, reinterpret_cast<uintptr_t>(address));
    at = put_text(at, "): invalid pointer: ");
    switch (what) {
    case wrong::outside:
        at = put_text(at, "not from this heap (outside its reservation: memory it never handed out)");
        break;
    case wrong::not_live:
        at = put_text(at, "in no live block of the heap (a double free, or a pointer it never handed out)");
        break;
    case wrong::interior:
        at = put_text(at, "inside the live block at ");
        at = put_hex(at, block);
        at = put_text(at, " of ");
        at = put_decimal(at, bytes);
        at = put_text(at, " bytes, not its start");
        break;
    case wrong::held:
        at = put_text(at, "double free (released already, not yet taken back)");
        break;
    }
    at = put_text(at, "\n");
    const ssize_t ignored = write(2, text, static_cast<size_t>(at - text));
    (void)ignored;
    abort();
}

} // namespace layer
