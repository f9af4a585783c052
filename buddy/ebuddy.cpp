// Extendable buddy: one static buddy per region, further regions obtained on
// demand through the creator's callbacks.
//
//   header (88) | regions[region_max] (32 each) | embedded region ... end of area
//   ^ area rounded up to 16                        ^ own_start
//
// Expansion regions lie wherever cb_alloc put them, below or above the area;
// each holds a static buddy at its start, built with buddy_init.
//
// Invariants, kept by every operation:
//  - entries 0 .. region_count-1 are sorted by start and never overlap, so
//    the region holding an address is found by binary search;
//  - 1 <= region_count <= region_max and current < region_count;
//  - the embedded region (start == own_start) stays in the table for good, at
//    no fixed index: expansion regions at lower addresses come before it;
//  - every region's static buddy has the smallest size of the embedded one;
//  - live counts the region's blocks in use, plus one for the embedded
//    region. It moves only when a static allocation or release really took
//    place, so the embedded count never reaches 0 and an expansion region
//    reaches 0 only when it holds nothing.
// Block-level work is all the static buddy's; this layer picks the region,
// keeps the table and calls back. cb_alloc runs before anything has changed,
// and a give-back's cb_free runs after its entry has left the table.

#include <cstring>

#include "buddy_impl.h"
#include "checked.h"
#include "diagnostic.h"
#include "memcheck.h"
#include "options_record.h"
#include "refusal.h"

// Under BUDDY_EXPAND_LARGE the slack is fixed while the larger of the
// creation size and the request is at most this many bytes, and half of
// that figure above.
static constexpr uint64_t small_request_limit = 0xFFFF;
static constexpr uint64_t small_request_slack = 0x8000;

// Whether a table of region_max entries can be kept: at least one entry,
// and the header plus a full table (*bytes) in 64 bits.
static bool table_fits(uint64_t region_max, uint64_t *bytes)
{
    return region_max != 0 && !__builtin_mul_overflow(region_max, sizeof(ebuddy_region), bytes) &&
           !__builtin_add_overflow(*bytes, sizeof(ebuddy), bytes);
}

static const sbuddy *static_of(const ebuddy_region &region)
{
    return as_sbuddy(region.static_buddy);
}

static uint64_t max_of(uint64_t a, uint64_t b)
{
    return a > b ? a : b;
}

// Index of the entry whose [start, end) holds the address, or region_count.
// The entry that served last comes first: a heap that grew holds most of its
// blocks in its latest, largest region, and the test is one compare (an
// address below start wraps to a huge offset). Then a binary search, which
// probes at most floor(log2(region_count)) + 1 entries, lower middle first.
static uint64_t region_searched(const ebuddy *e, uintptr_t address)
{
    const ebuddy_region *table = e->regions();
    uint64_t lo = 0;
    uint64_t hi = e->region_count;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo - 1) / 2;
        if (address < table[mid].start)
            hi = mid;
        else if (address < table[mid].end)
            return mid;
        else
            lo = mid + 1;
    }
    return e->region_count;
}

static uint64_t region_holding(const ebuddy *e, uintptr_t address)
{
    const ebuddy_region &latest = e->regions()[e->current];
    if (address - latest.start < latest.end - latest.start)
        return e->current;
    return region_searched(e, address);
}

uint64_t ebuddy_region_index(const ebuddy *e, uintptr_t address)
{
    return region_holding(e, address);
}

uint64_t ebuddy_msize_from_table(const ebuddy *e, const void *address)
{
    const uint64_t i = region_searched(e, reinterpret_cast<uintptr_t>(address));
    if (i == e->region_count)
        return 0;
    return sbuddy_msize(e->regions()[i].static_buddy, address);
}

// Where a region starting at `start` goes: after every entry whose start is
// at or below it, so the table stays sorted.
static uint64_t insertion_index(const ebuddy *e, uintptr_t start)
{
    const ebuddy_region *table = e->regions();
    uint64_t lo = 0;
    uint64_t hi = e->region_count;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (table[mid].start <= start)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// s, rounded up to a power of two under BUDDY_EXPAND_POW2; false when that
// does not fit in 64 bits, since no callback could serve it.
static bool rounded(const ebuddy *e, uint64_t s, uint64_t *bytes)
{
    if (e->flags & BUDDY_EXPAND_POW2) {
        // bit_ceil has no answer in 64 bits above 2^63.
        if (s > uint64_t{1} << 63)
            return false;
        s = std::bit_ceil(s);
    }
    *bytes = s;
    return true;
}

// Bytes to ask of cb_alloc for a request that no region could serve; false
// when the figure would wrap 64 bits, since no callback could serve it.
static bool expansion_size(const ebuddy *e, uint64_t request, uint64_t *bytes)
{
    const uint64_t m = max_of(e->initial_size, request);
    const uint64_t basis = (e->flags & BUDDY_EXPAND_MONOTONIC) ? max_of(m, e->last_size) : m;
    uint64_t s;
    if (e->flags & BUDDY_EXPAND_LARGE) {
        // The slack follows the larger of the creation size and the request,
        // not the monotonic basis.
        const uint64_t slack = m <= small_request_limit ? small_request_slack : m / 2;
        if (__builtin_mul_overflow(basis, 6, &s) || __builtin_add_overflow(s, slack, &s))
            return false;
    } else if (__builtin_mul_overflow(basis, 2, &s)) {
        return false;
    }
    return rounded(e, s, bytes);
}

// Bytes of the second ask under BUDDY_EXPAND_FALLBACK: the least region that
// serves the request wherever cb_alloc puts it, rounded up to a power of two
// under BUDDY_EXPAND_POW2; false when that does not fit in 64 bits.
static bool fallback_size(const ebuddy *e, uint64_t request, uint64_t *bytes)
{
    const uint64_t s = buddy_min_area_for_block(request, static_of(e->regions()[0])->smallest_size);
    return s != 0 && rounded(e, s, bytes);
}

// [start, end) goes back to the creator, who may use all of it again.
static void return_region(const ebuddy *e, uintptr_t start, uintptr_t end)
{
    memcheck_hand_over(start, end);
    if (e->cb_free != nullptr)
        e->cb_free(e->cb_ctx, reinterpret_cast<void *>(start));
}

// Builds the static buddy of a region just obtained. Under fallback growth
// a region that cannot serve the request goes back at once, so that the
// second ask can replace it; otherwise it is kept, empty, as before.
static buddy_allocator *build_region(const ebuddy *e, void *memory, uint64_t bytes, uint64_t request,
                                     bool must_serve)
{
    buddy_allocator *b = sbuddy_build(memory, bytes, static_of(e->regions()[0])->smallest_size, false).value;
    if (b == nullptr) {
        // Nothing refers to the memory yet, and nothing in it was handed over.
        return_region(e, reinterpret_cast<uintptr_t>(memory), reinterpret_cast<uintptr_t>(memory));
        return nullptr;
    }
    if (must_serve) {
        const sbuddy *s = as_sbuddy(b);
        const uint64_t block = std::bit_ceil(max_of(request, s->smallest_size));
        if (request > s->largest_size || sbuddy_get_largest_free(b) < block) {
            return_region(e, reinterpret_cast<uintptr_t>(memory), reinterpret_cast<uintptr_t>(memory) + bytes);
            return nullptr;
        }
    }
    return b;
}

// One ask of the creator, noted for the report of a refused growth (the
// manager's callbacks add to the note while they run).
static void *ask(const ebuddy *e, uint64_t bytes)
{
    growth_note &note = kesp_growth_note;
    note.asked = bytes;
    note.largest_free = 0;
    void *memory = e->cb_alloc(e->cb_ctx, bytes);
    note.refused = memory == nullptr;
    return memory;
}

// The search found no region for the request and the table has room: obtain
// one, enter it, and serve the request from it if it can. Under fallback
// growth a refused ask, or a region too small for the request (a region of
// twice the request, aligned to its size, keeps its bookkeeping where the
// request's block would go), is followed by one ask for the least region
// that serves the request wherever it lies.
static void *grow(ebuddy *e, uint64_t request)
{
    uint64_t bytes;
    kesp_growth_note.refused = false;
    if (e->cb_alloc == nullptr || !expansion_size(e, request, &bytes))
        return nullptr;
    const bool fallback = (e->flags & BUDDY_EXPAND_FALLBACK) != 0;
    void *memory = ask(e, bytes);
    buddy_allocator *region_buddy = nullptr;
    if (memory != nullptr)
        region_buddy = build_region(e, memory, bytes, request, fallback);
    if (region_buddy == nullptr) {
        // One more ask, only for less after a refusal: a source that refused
        // the growth size may still have the least that serves this request.
        uint64_t least;
        if (!fallback || !fallback_size(e, request, &least) || (memory == nullptr && least >= bytes))
            return nullptr;
        memory = ask(e, least);
        if (memory == nullptr)
            return nullptr;
        bytes = least;
        region_buddy = build_region(e, memory, bytes, request, false);
        if (region_buddy == nullptr)
            return nullptr;
    }

    // buddy_init refuses memory whose end wraps, so start + bytes is exact.
    const uintptr_t start = reinterpret_cast<uintptr_t>(memory);
    ebuddy_region *table = e->regions();
    const uint64_t at = insertion_index(e, start);
    memcheck_move(table + at + 1, table + at, (e->region_count - at) * sizeof(ebuddy_region));
    ++e->region_count;
    table[at] = ebuddy_region{start, start + bytes, region_buddy, 0};
    // The new region is searched first next time, whether or not it serves now.
    e->current = at;
    e->last_size = bytes;

    void *block = sbuddy_alloc(region_buddy, request);
    if (block != nullptr)
        table[at].live = 1;
    return block;
}

uint32_t ebuddy_refusal(const ebuddy *e)
{
    if (e->region_count == e->region_max)
        return KESP_REASON_TABLE_FULL;
    return kesp_growth_note.refused ? KESP_REASON_GROWTH_REFUSED : KESP_REASON_NO_BLOCK;
}

// Tries each region once, from current onwards with wrap-around; current
// follows the region that served.
static inline void *search(ebuddy *e, uint64_t size)
{
    ebuddy_region *table = e->regions();
    uint64_t i = e->current;
    do {
        if (void *block = sbuddy_alloc(table[i].static_buddy, size)) {
            ++table[i].live;
            e->current = i;
            return block;
        }
        if (++i == e->region_count)
            i = 0;
    } while (i != e->current);
    return nullptr;
}

static inline void *grow_if_room(ebuddy *e, uint64_t size)
{
    return e->region_count == e->region_max ? nullptr : grow(e, size);
}

void *ebuddy_alloc(buddy_allocator *handle, uint64_t size)
{
    ebuddy *e = as_ebuddy(handle);
    if (void *block = search(e, size))
        return block;
    return grow_if_room(e, size);
}

void *ebuddy_alloc_found(buddy_allocator *handle, uint64_t size)
{
    return search(as_ebuddy(handle), size);
}

void *ebuddy_alloc_grown(buddy_allocator *handle, uint64_t size)
{
    return grow_if_room(as_ebuddy(handle), size);
}

// Entry i leaves the table and its region goes back; returns its bytes.
// current keeps its index while that stays in range, else starts over at 0.
static uint64_t give_back(ebuddy *e, uint64_t i)
{
    ebuddy_region *table = e->regions();
    const ebuddy_region gone = table[i];
    memcheck_move(table + i, table + i + 1, (e->region_count - i - 1) * sizeof(ebuddy_region));
    --e->region_count;
    if (e->current >= e->region_count)
        e->current = 0;
    // Last, so the callback sees a consistent table without the region.
    return_region(e, gone.start, gone.end);
    return gone.end - gone.start;
}

// The release without its give-back: false when the address was ignored;
// else *emptied is the entry to give back (its region just emptied, under
// BUDDY_EXPAND_RELEASE), or region_count for none.
static inline bool release_keeping(ebuddy *e, void *address, uint64_t *emptied)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    const uint64_t i = region_holding(e, a);
    if (i == e->region_count)
        return false;
    ebuddy_region *table = e->regions();
    // An address the static buddy ignores (a second release, its header or
    // map, a free block) must not move the count: a count that drifted to 0
    // would give back a region that still holds blocks, or the embedded one.
    if (!sbuddy_release(as_sbuddy(table[i].static_buddy), a))
        return false;
    *emptied = --table[i].live != 0 || !(e->flags & BUDDY_EXPAND_RELEASE) ? e->region_count : i;
    return true;
}

bool ebuddy_release_keeping(buddy_allocator *handle, void *address, uint64_t *emptied)
{
    return release_keeping(as_ebuddy(handle), address, emptied);
}

void ebuddy_give_back(buddy_allocator *handle, uint64_t i)
{
    (void)give_back(as_ebuddy(handle), i);
}

bool ebuddy_release(buddy_allocator *handle, void *address)
{
    ebuddy *e = as_ebuddy(handle);
    uint64_t emptied = 0; // set whenever the release is not ignored
    if (!release_keeping(e, address, &emptied))
        return false;
    if (emptied != e->region_count)
        give_back(e, emptied);
    return true;
}

// The table's allocation and release are the public ones, which report
// what the quiet ones refuse. The static buddy reported a
// broken list where it met one, and the release is still reported as
// ignored: the heap cannot tell a forged block from a stale address.
static void *ebuddy_alloc_reporting(buddy_allocator *handle, uint64_t size)
{
    void *block = ebuddy_alloc(handle, size);
    if (block == nullptr) [[unlikely]]
        return kesp_refuse({ebuddy_refusal(as_ebuddy(handle))}, "buddy_alloc", handle, size);
    return block;
}

static void ebuddy_free_reporting(buddy_allocator *handle, void *address)
{
    if (!ebuddy_release(handle, address)) [[unlikely]]
        kesp_refuse({KESP_REASON_NOT_LIVE}, "buddy_free", handle, diag_arg(address));
}

static uint64_t ebuddy_msize(buddy_allocator *handle, const void *address)
{
    const ebuddy *e = as_ebuddy(handle);
    const uint64_t i = region_holding(e, reinterpret_cast<uintptr_t>(address));
    if (i == e->region_count)
        return 0;
    return sbuddy_msize(e->regions()[i].static_buddy, address);
}

// Gives back every expansion region in ascending address order. The embedded
// entry moves to index 0, which the walk has always passed by then.
static void ebuddy_deinit(buddy_allocator *handle)
{
    ebuddy *e = as_ebuddy(handle);
    ebuddy_region *table = e->regions();
    for (uint64_t i = 0; i < e->region_count; ++i) {
        if (table[i].start != e->own_start)
            return_region(e, table[i].start, table[i].end);
        else if (i != 0)
            table[0] = table[i];
    }
    e->region_count = 1;
    e->current = 0;
}

static uint64_t ebuddy_get_smallest_size(buddy_allocator *handle)
{
    return static_of(as_ebuddy(handle)->regions()[0])->smallest_size;
}

static uint64_t ebuddy_get_largest_size(buddy_allocator *handle)
{
    const ebuddy *e = as_ebuddy(handle);
    uint64_t largest = 0;
    for (uint64_t i = 0; i < e->region_count; ++i)
        largest = max_of(largest, static_of(e->regions()[i])->largest_size);
    return largest;
}

static uint64_t ebuddy_get_total_size(buddy_allocator *handle)
{
    const ebuddy *e = as_ebuddy(handle);
    uint64_t total = 0;
    for (uint64_t i = 0; i < e->region_count; ++i)
        total += static_of(e->regions()[i])->total_size;
    return total;
}

static uint64_t ebuddy_get_largest_free(buddy_allocator *handle)
{
    const ebuddy *e = as_ebuddy(handle);
    uint64_t largest = 0;
    for (uint64_t i = 0; i < e->region_count; ++i)
        largest = max_of(largest, sbuddy_get_largest_free(e->regions()[i].static_buddy));
    return largest;
}

// A region's count that met a broken list reads 0 (and was reported); a
// sound one reads 0 only when every list is empty. A broken region makes
// the whole count 0, as a broken static buddy's is.
static bool count_broken(const ebuddy_region &r, uint64_t free_bytes)
{
    if (free_bytes != 0)
        return false;
    const sbuddy *b = static_of(r);
    const dlist_node *lists = b->free_lists();
    for (uint64_t k = 0; k < b->order_count; ++k)
        if (lists[k].next != &lists[k])
            return true;
    return false;
}

static uint64_t ebuddy_get_total_free(buddy_allocator *handle)
{
    const ebuddy *e = as_ebuddy(handle);
    uint64_t total = 0;
    for (uint64_t i = 0; i < e->region_count; ++i) {
        const uint64_t bytes = sbuddy_get_total_free(e->regions()[i].static_buddy);
        if (count_broken(e->regions()[i], bytes))
            return 0;
        total += bytes;
    }
    return total;
}

// Both creation functions end here, with flags they have already reduced to
// what they accept: the heap, or why not, with buddy_init_extendable's
// argument numbers. Everything but the smallest size is refused before a
// byte is written; the embedded buddy refuses that after the header is.
static outcome<buddy_allocator *> build_extendable(void *area, uint64_t size, uint64_t smallest,
                                                   uint64_t region_max, uint32_t flags, void *cb_ctx,
                                                   buddy_region_alloc_fn cb_alloc, buddy_region_free_fn cb_free)
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(area);
    if (area == nullptr)
        return {nullptr, {KESP_REASON_BAD_ARGUMENT, 1}};
    if (size > UINTPTR_MAX - start)
        return {nullptr, {KESP_REASON_BAD_ARGUMENT, 2}};
    const uint64_t skip = header_skip(start);
    uint64_t bookkeeping;
    if (!table_fits(region_max, &bookkeeping))
        return {nullptr, {KESP_REASON_BAD_ARGUMENT, 4}};
    if (size < skip || size - skip < bookkeeping)
        return {nullptr, {KESP_REASON_TOO_SMALL}};

    ebuddy *e = reinterpret_cast<ebuddy *>(start + skip);
    const uint64_t embedded_bytes = size - skip - bookkeeping;
    memcheck_hand_over(start + skip, start + skip + bookkeeping);
    e->head.ops = &pfntab_ebuddy;
    e->own_start = start + skip + bookkeeping;
    e->region_count = 1;
    e->region_max = region_max;
    e->current = 0;
    e->initial_size = size;
    e->last_size = size;
    e->flags = flags;
    e->cb_ctx = cb_ctx;
    e->cb_alloc = cb_alloc;
    e->cb_free = cb_free;
    // A failure here leaves the header written: the area is the caller's.
    // The embedded area lies inside the caller's, so what the static buddy
    // can refuse is the smallest size (its argument 3, as here) or the room.
    const outcome<buddy_allocator *> embedded =
        sbuddy_build(reinterpret_cast<void *>(e->own_start), embedded_bytes, smallest, false);
    if (embedded.value == nullptr)
        return embedded;
    e->regions()[0] = ebuddy_region{e->own_start, e->own_start + embedded_bytes, embedded.value, 1};
    memcheck_forbid_bookkeeping(start + skip, start + skip + bookkeeping);
    return {&e->head, {}};
}

buddy_allocator *buddy_init_extendable(void *area, uint64_t size, uint64_t smallest, uint64_t region_max,
                                       uint32_t flags, void *cb_ctx, buddy_region_alloc_fn cb_alloc,
                                       buddy_region_free_fn cb_free)
{
    // Bits this function never knew are dropped, as its callers were
    // promised, so they can never take a meaning here.
    const outcome<buddy_allocator *> e = build_extendable(
        area, size, smallest, region_max, flags & buddy_seed_expansion_flags, cb_ctx, cb_alloc, cb_free);
    if (e.value == nullptr)
        (void)kesp_refuse(e.why, "buddy_init_extendable", nullptr, reinterpret_cast<uintptr_t>(area), size, smallest,
                          region_max);
    return e.value;
}

// Which member of the record to refuse, as its field code, or 0 to build.
// Everything it refuses is refused before a byte is written.
static uint32_t extendable_refusal(const buddy_extendable_options &o)
{
    using R = buddy_extendable_options;
    if (!valid_smallest(o.smallest))
        return field_code(offsetof(R, smallest));
    uint64_t bookkeeping;
    if (!table_fits(o.region_max, &bookkeeping))
        return field_code(offsetof(R, region_max));
    return 0;
}

// The record's own refusals name their member; what building refuses after
// it is reported as the seed function's (its argument numbers, its four
// figures), under this function's name.
buddy_allocator *buddy_init_extendable_with(void *area, uint64_t size, const buddy_extendable_options *options)
{
    const char *fn = "buddy_init_extendable_with";
    const uintptr_t start = reinterpret_cast<uintptr_t>(area);
    if (options == nullptr)
        return static_cast<buddy_allocator *>(
            kesp_refuse({KESP_REASON_BAD_ARGUMENT, 3}, fn, nullptr, start, size, 0));
    buddy_extendable_options o{};
    if (const uint32_t field = accept_creation_record(options, &o, buddy_expansion_flags, extendable_refusal);
        field != 0)
        return static_cast<buddy_allocator *>(
            kesp_refuse({KESP_REASON_BAD_ARGUMENT, 3, field}, fn, nullptr, start, size, diag_arg(options)));
    const outcome<buddy_allocator *> e =
        build_extendable(area, size, o.smallest, o.region_max, o.flags, o.cb_ctx, o.cb_alloc, o.cb_free);
    if (e.value == nullptr)
        (void)kesp_refuse(e.why, fn, nullptr, start, size, o.smallest, o.region_max);
    return e.value;
}

uint64_t buddy_trim(buddy_allocator *handle)
{
    KESP_CHECKED_ALLOCATOR(handle, "buddy_trim");
    if (!is_kind(handle, buddy_kind::extendable))
        return 0;
    ebuddy *e = as_ebuddy(handle);
    const ebuddy_region *table = e->regions();
    uint64_t bytes = 0;
    // A give-back moves the later entries down one, so i stays put after it
    // and the regions go in ascending address order.
    for (uint64_t i = 0; i < e->region_count;) {
        if (table[i].live == 0 && table[i].start != e->own_start)
            bytes += give_back(e, i);
        else
            ++i;
    }
    return bytes;
}

int buddy_free_would_release(buddy_allocator *handle, const void *address)
{
    if (!is_kind(handle, buddy_kind::extendable))
        return 0;
    const ebuddy *e = as_ebuddy(handle);
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    const uint64_t i = region_holding(e, a);
    // The embedded count carries one extra, so a count of 1 there means no
    // block at all, and the lookup below finds none.
    if (i == e->region_count || e->regions()[i].live != 1)
        return 0;
    uintptr_t block;
    unsigned order;
    return sbuddy_find_allocated(static_of(e->regions()[i]), a, &block, &order) ? 1 : 0;
}

uint32_t buddy_get_supported_expansion_flags(void)
{
    return buddy_seed_expansion_flags;
}

uint32_t buddy_get_supported_option_flags(void)
{
    return buddy_expansion_flags;
}

const buddy_ops pfntab_ebuddy = {
    ebuddy_alloc_reporting, ebuddy_free_reporting,    ebuddy_msize,
    ebuddy_deinit,          ebuddy_get_smallest_size, ebuddy_get_largest_size,
    ebuddy_get_total_size,  ebuddy_get_largest_free,  ebuddy_get_total_free,
};
