// What the heap does with a pointer that is not the start of one of its
// live blocks (see release in layer.h).
#pragma once

#include <cstdint>

namespace layer {

// What is wrong with the pointer given to free, realloc, malloc_usable_size
// or operator delete.
enum class wrong {
    outside,  // not in the reservation: memory the heap never handed out
    not_live, // in the reservation, in no live block
    interior, // inside a live block, not at its start
    held,     // released already, still held by the layer (a double free)
};

// Says on stderr what `call` got and ends the process (abort). For
// `interior`, `block` and `bytes` are the live block that holds it. Nothing
// has been written for the pointer anywhere.
[[noreturn, gnu::cold]] void report_invalid(const char *call, const void *address, wrong what, uintptr_t block,
                                            uint64_t bytes);

} // namespace layer
