// Versioned option records that callers hand to the *_with functions. A
// record starts with its own size in bytes, as the caller's version of the
// header knows it: a longer record than this library knows is accepted when
// every byte past the known ones is 0 (a non-zero one asks for something this
// version cannot do), and nothing past options_record_max is read. Refusals
// name the member by its field code: 1 + its byte offset in the record, as
// kesp_diagnostic's `field` carries it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr uint64_t options_record_max = 4096;

// The field code of the member at `offset`: field_code(offsetof(R, m)).
inline constexpr uint32_t field_code(size_t offset)
{
    return static_cast<uint32_t>(offset) + 1;
}

// Copies the caller's record into *out (members it lacks stay as *out had
// them) and returns 0, or returns the field code to refuse it with. `least`
// is the shortest size accepted: the first version's whole record where
// every member is needed, or just `size` where a zero member means default.
template <class Record>
uint32_t read_options_record(const Record *given, Record *out, uint64_t least)
{
    const uint64_t size = given->size;
    if (size < least || size > options_record_max)
        return field_code(0);
    const auto *bytes = reinterpret_cast<const uint8_t *>(given);
    for (uint64_t i = sizeof(Record); i < size; ++i)
        if (bytes[i] != 0)
            return field_code(i);
    std::memcpy(out, given, size < sizeof(Record) ? size : sizeof(Record));
    return 0;
}

// A creation record, whose members are all needed: read whole, then refused
// for what `refusal` finds in its own members, a flag bit outside
// `known_flags` or a `reserved` that is not 0. Returns 0 or the field code.
template <class Record, class Refusal>
uint32_t accept_creation_record(const Record *given, Record *out, uint32_t known_flags, Refusal refusal)
{
    if (const uint32_t field = read_options_record(given, out, sizeof *out); field != 0)
        return field;
    if (const uint32_t field = refusal(*out); field != 0)
        return field;
    if (out->flags & ~known_flags)
        return field_code(offsetof(Record, flags));
    return out->reserved != 0 ? field_code(offsetof(Record, reserved)) : 0;
}
