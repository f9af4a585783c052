// Extendable buddy against a model of its live blocks and of the regions its
// callbacks handed out. The input chooses the creation arguments (bad ones
// included) and a size above which the source refuses every region, then
// allocations, releases of good and bad addresses, lookups, trims and
// teardowns, resizes (in place within a region, moved with growth and
// give-back, refused), zeroed and aligned allocations, and for every region asked for, what cb_alloc answers: null, or
// memory at an awkward address (unaligned, at the low end of a slot, or
// ending exactly at its high end). After every step: every live block lies in
// a region's blocks, aligned and clear of the others, with its contents
// intact; lookups agree with the model; the free space is the regions' blocks
// less the live ones; the regions in the table are exactly those handed out
// and not given back; and buddy_check holds. The callbacks check when they
// are called: cb_alloc only after every region failed, with room in the table
// and the size the flags call for, and under BUDDY_EXPAND_FALLBACK once more
// after a refusal, for the least region for the request, which then serves
// it; cb_free only with a handed-out region that holds no live block, once.
// Before every release, buddy_free_would_release must say whether it empties
// an expansion region.

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr uint64_t slot_bytes = uint64_t{2} << 20;
constexpr uint64_t slot_count = 32;
constexpr uint64_t home_slot = 16; // the allocator's own area; regions go below and above
uint8_t *const pool = fuzz_pool(slot_bytes * slot_count, slot_bytes);

uintptr_t slot_at(uint64_t slot)
{
    return addr_of(pool) + slot * slot_bytes;
}

// The static buddy of a region could serve `request` now.
bool can_serve(const sbuddy *b, uint64_t request)
{
    const uint64_t wanted = request <= b->smallest_size ? b->smallest_size : request;
    return wanted <= b->largest_size && std::bit_ceil(wanted) <= buddy_get_largest_free(
                                                                      reinterpret_cast<buddy_allocator *>(const_cast<sbuddy *>(b)));
}

// The expansion size the flags call for, computed on its own; false when it
// does not fit in 64 bits, and no region may be asked for then.
bool expected_expansion(uint32_t flags, uint64_t initial, uint64_t last, uint64_t request, uint64_t *size)
{
    const unsigned __int128 m = request > initial ? request : initial;
    const unsigned __int128 basis = (flags & BUDDY_EXPAND_MONOTONIC) && last > m ? last : m;
    unsigned __int128 s = (flags & BUDDY_EXPAND_LARGE) ? 6 * basis + (m <= 0xFFFF ? 0x8000 : m / 2) : 2 * basis;
    if (flags & BUDDY_EXPAND_POW2) {
        unsigned __int128 p = 1;
        while (p < s)
            p <<= 1;
        s = p;
    }
    if (s > UINT64_MAX)
        return false;
    *size = static_cast<uint64_t>(s);
    return true;
}

struct Run {
    explicit Run(FuzzedDataProvider &input) : in(input) {}
    FuzzedDataProvider &in;
    buddy_allocator *h = nullptr;
    ebuddy *e = nullptr;
    uint32_t flags = 0;
    uint64_t initial = 0;
    uint64_t last = 0;
    uint64_t request = 0;
    uint64_t refuse_above = UINT64_MAX; // the source refuses larger regions
    LiveBlocks live;                        // owner: the region's start
    std::map<uintptr_t, uint64_t> regions;  // handed out, not back: start -> size
    std::set<uint64_t> used_slots;
    std::vector<uintptr_t> given_back;      // cb_free calls of the step under way
    std::vector<uintptr_t> released;
    int alloc_calls = 0;
    uintptr_t provided = 0; // what cb_alloc answered in the step under way
    uint64_t first_ask = 0; // the size of the step's first cb_alloc
    uintptr_t first_answer = 0;
    uintptr_t second_answer = 0; // may be the first's address again, once that went back
    bool tearing_down = false;

    const ebuddy_region *table() const { return e->regions(); }
    // The header and the entries in use, byte for byte.
    std::vector<uint8_t> header_and_table() const
    {
        const auto *bytes = reinterpret_cast<const uint8_t *>(e);
        return {bytes, bytes + sizeof(ebuddy) + sizeof(ebuddy_region) * e->region_count};
    }
    const sbuddy *static_of(uint64_t i) const { return reinterpret_cast<const sbuddy *>(table()[i].static_buddy); }

    // The table entry holding `a`, or region_count.
    uint64_t entry_of(uintptr_t a) const
    {
        for (uint64_t i = 0; i < e->region_count; ++i)
            if (a >= table()[i].start && a < table()[i].end)
                return i;
        return e->region_count;
    }

    uintptr_t provide(uint64_t size)
    {
        ++alloc_calls;
        FUZZ_ASSERT(e->region_count < e->region_max);
        for (uint64_t i = 0; i < e->region_count; ++i)
            FUZZ_ASSERT(!can_serve(static_of(i), request));
        if (alloc_calls == 1) {
            uint64_t expected;
            FUZZ_ASSERT(expected_expansion(flags, initial, last, request, &expected) && size == expected);
            first_ask = size;
        } else {
            // A second ask, only with the flag, for the least that serves:
            // after a refusal when that is less, or after the first region
            // went back because it could not serve the request.
            uint64_t expected;
            const bool refused = first_answer == 0;
            const bool returned = !refused && given_back == std::vector<uintptr_t>{first_answer};
            FUZZ_ASSERT(alloc_calls == 2 && (refused || returned));
            FUZZ_ASSERT(fallback_expected(&expected, returned) && size == expected);
        }
        const int mode = in.ConsumeIntegralInRange<int>(0, 4);
        if (mode == 0 || size > slot_bytes || size > refuse_above)
            return 0;
        std::vector<uint64_t> free_slots;
        for (uint64_t s = 0; s < slot_count; ++s)
            if (s != home_slot && !used_slots.count(s))
                free_slots.push_back(s);
        if (free_slots.empty())
            return 0;
        const uint64_t slot = free_slots[in.ConsumeIntegralInRange<size_t>(0, free_slots.size() - 1)];
        uintptr_t a = slot_at(slot);
        if (mode == 1) // low, a few bytes off any alignment, still inside the slot
            a += std::min<uint64_t>(in.ConsumeIntegralInRange<uint64_t>(0, 15), slot_bytes - size);
        else if (mode == 2)
            a += slot_bytes - size; // high: ends exactly where the slot does
        else
            a += in.ConsumeIntegralInRange<uint64_t>(0, slot_bytes - size) & ~uint64_t{in.ConsumeBool() ? 0u : 15u};
        used_slots.insert(slot);
        regions[a] = size;
        provided = a;
        return a;
    }

    void take_back(uintptr_t a)
    {
        auto it = regions.find(a);
        FUZZ_ASSERT(it != regions.end());
        FUZZ_ASSERT(entry_of(a) == e->region_count || tearing_down);
        if (!tearing_down) {
            auto b = live.blocks.lower_bound(a);
            FUZZ_ASSERT(b == live.blocks.end() || b->first >= a + it->second);
        }
        std::memset(ptr_at(a), 0xDD, it->second); // the creator's to use again
        used_slots.erase((a - addr_of(pool)) / slot_bytes);
        regions.erase(it);
        given_back.push_back(a);
    }

    // The second ask the allocator must make after the first was refused
    // (only when it is for less), or after the region of the first could not
    // serve the request; false when it must make none.
    bool fallback_expected(uint64_t *size, bool first_returned = false) const
    {
        if (!(flags & BUDDY_EXPAND_FALLBACK))
            return false;
        uint64_t s = buddy_min_area_for_block(request, static_of(0)->smallest_size);
        if (s == 0 || ((flags & BUDDY_EXPAND_POW2) && s > uint64_t{1} << 63))
            return false;
        s = (flags & BUDDY_EXPAND_POW2) ? std::bit_ceil(s) : s;
        *size = s;
        return first_returned || s < first_ask;
    }

    static void *cb_alloc(void *ctx, uint64_t size)
    {
        Run *run = static_cast<Run *>(ctx);
        const uintptr_t a = run->provide(size);
        if (run->alloc_calls == 1)
            run->first_answer = a;
        else
            run->second_answer = a;
        return ptr_at(a);
    }
    static void cb_free(void *ctx, void *address) { static_cast<Run *>(ctx)->take_back(addr_of(address)); }

    uint64_t expected_size(uintptr_t a)
    {
        auto it = live.holding(a);
        return it == live.blocks.end() ? 0 : it->second.size;
    }

    uintptr_t pick_address()
    {
        const uint64_t i = in.ConsumeIntegralInRange<uint64_t>(0, e->region_count - 1);
        const ebuddy_region &r = table()[i];
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
            return 0;
        case 1:
            return r.start - 1;
        case 2:
            return r.end;
        case 3: // the header and the table
            return addr_of(e) + in.ConsumeIntegralInRange<uint64_t>(0, sizeof(ebuddy) + 32 * e->region_max - 1);
        case 4: {
            auto it = pick_block(live, in);
            return it == live.blocks.end() ? 0 : it->first + in.ConsumeIntegralInRange<uint64_t>(0, it->second.size - 1);
        }
        case 5:
            return released.empty() ? 0 : released[in.ConsumeIntegralInRange<size_t>(0, released.size() - 1)];
        case 6: // anywhere in the pool: gaps between regions included
            return addr_of(pool) + in.ConsumeIntegralInRange<uint64_t>(0, slot_bytes * slot_count - 1);
        default: // a region's own static buddy header and map, or its blocks
            return r.start + in.ConsumeIntegralInRange<uint64_t>(0, r.end - r.start - 1);
        }
    }

    void check_state()
    {
        FUZZ_ASSERT(buddy_check(h) == BUDDY_CHECK_OK);
        FUZZ_ASSERT(e->last_size == last);
        std::set<uintptr_t> in_table;
        for (uint64_t i = 0; i < e->region_count; ++i)
            if (table()[i].start != e->own_start)
                in_table.insert(table()[i].start);
        FUZZ_ASSERT(in_table.size() == regions.size());
        for (const auto &[start, size] : regions) {
            FUZZ_ASSERT(in_table.count(start));
            FUZZ_ASSERT(table()[entry_of(start)].end == start + size);
        }
        uint64_t total = 0;
        for (uint64_t i = 0; i < e->region_count; ++i)
            total += static_of(i)->total_size;
        FUZZ_ASSERT(buddy_get_total_size(h) == total);
        FUZZ_ASSERT(buddy_get_total_free(h) == total - live.bytes());
        for (int i = 0; i < 4; ++i) {
            const uintptr_t a = pick_address();
            FUZZ_ASSERT(buddy_msize(h, ptr_at(a)) == expected_size(a));
        }
    }

    void allocate()
    {
        request = pick_request(in, buddy_get_largest_size(h));
        if (void *p = expect_allocation([&] { return buddy_alloc(h, request); }))
            FUZZ_ASSERT(live.add(addr_of(p), buddy_msize(h, p), table()[entry_of(addr_of(p))].start));
    }

    // Runs `call`, an allocation of `request` (or a move of a block to it),
    // and checks it against the model: which regions are asked for, what is
    // entered and served. A move that succeeds then releases its old block,
    // which gives the region [emptied_owner, emptied_end) back, when that is
    // not 0, unless the new block lies in it.
    void *expect_allocation(const std::function<void *()> &call, uintptr_t emptied_owner = 0,
                            uintptr_t emptied_end = 0)
    {
        bool servable = false;
        for (uint64_t i = 0; i < e->region_count; ++i)
            servable = servable || can_serve(static_of(i), request);
        const uint64_t count = e->region_count, current = e->current;
        uint64_t expansion;
        const bool asks = !servable && count < e->region_max && expected_expansion(flags, initial, last, request, &expansion);
        alloc_calls = 0;
        provided = 0;
        first_ask = 0;
        first_answer = 0;
        second_answer = 0;
        given_back.clear();
        void *p = call();
        FUZZ_ASSERT(servable ? p != nullptr : true);
        const bool moved_out =
            p != nullptr && emptied_owner != 0 && addr_of(p) - emptied_owner >= emptied_end - emptied_owner;
        if (moved_out) {
            FUZZ_ASSERT(!given_back.empty() && given_back.back() == emptied_owner);
            given_back.pop_back();
        }
        uint64_t least;
        const bool refused = alloc_calls >= 1 && first_answer == 0;
        // The first region went back at once: no static buddy fits in it, or,
        // under fallback growth, it cannot serve the request.
        const bool returned = first_answer != 0 && !given_back.empty();
        FUZZ_ASSERT(given_back.empty() || given_back == std::vector<uintptr_t>{first_answer});
        const bool second = (refused && fallback_expected(&least)) || (returned && fallback_expected(&least, true));
        FUZZ_ASSERT(alloc_calls == (asks ? 1 + (second ? 1 : 0) : 0));
        const uintptr_t entered = alloc_calls == 2 ? second_answer : returned ? 0 : first_answer;
        if (alloc_calls == 2 && entered != 0) {
            // The least region serves the request wherever it was put.
            FUZZ_ASSERT(p != nullptr && addr_of(p) - entered < regions[entered]);
        }
        if ((flags & BUDDY_EXPAND_FALLBACK) && entered != 0)
            FUZZ_ASSERT(p != nullptr); // a region that could not serve did not stay
        if (!servable && entered == 0) {
            // No region, cb_alloc said null, or its region went back: nothing changed.
            FUZZ_ASSERT(p == nullptr && e->region_count == count && e->current == current);
        }
        if (entered != 0) {
            // The new region is entered and searched first next time, served
            // or not (a move's release may then move `current` on).
            FUZZ_ASSERT(e->region_count == count + 1 - (moved_out ? 1 : 0));
            FUZZ_ASSERT(moved_out || table()[e->current].start == entered);
            last = regions[entered];
        }
        if (p == nullptr)
            return nullptr;
        const uintptr_t a = addr_of(p);
        const uint64_t i = entry_of(a);
        FUZZ_ASSERT(i < e->region_count && (moved_out || e->current == i));
        const sbuddy *b = static_of(i);
        const uint64_t size = buddy_msize(h, p);
        FUZZ_ASSERT(a >= b->base && a + size <= b->base + b->total_size);
        FUZZ_ASSERT(size >= request && size >= b->smallest_size);
        FUZZ_ASSERT(size == b->smallest_size || size / 2 < request);
        return p;
    }

    // A live block resized from any address inside it: in place within its
    // region when the model says the span above it is free (no callback, the
    // table and its counts as they were), else an allocation as above and
    // the old block's release; a refusal leaves the block as it was.
    void resize()
    {
        auto it = pick_block(live, in);
        const uint64_t size = pick_request(in, buddy_get_largest_size(h));
        if (it == live.blocks.end() || size == 0) {
            if (it == live.blocks.end()) {
                request = size;
                if (void *p = expect_allocation([&] { return buddy_realloc(h, nullptr, request); }))
                    FUZZ_ASSERT(live.add(addr_of(p), buddy_msize(h, p), table()[entry_of(addr_of(p))].start));
            } else {
                release_block(true);
            }
            return;
        }
        const uintptr_t a = it->first, owner = it->second.owner;
        const uint64_t old = it->second.size;
        const uint64_t offset = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, old - 1) : 0;
        const sbuddy *b = static_of(entry_of(a));
        const uint64_t wanted = size <= b->smallest_size ? b->smallest_size : size;
        if (wanted <= b->largest_size && resizes_in_place(b, live, a, old, wanted)) {
            const std::vector<uint8_t> before = header_and_table();
            alloc_calls = 0;
            given_back.clear();
            FUZZ_ASSERT(buddy_realloc(h, ptr_at(a + offset), size) == ptr_at(a));
            FUZZ_ASSERT(alloc_calls == 0 && given_back.empty() && header_and_table() == before);
            FUZZ_ASSERT(buddy_msize(h, ptr_at(a)) == std::bit_ceil(wanted));
            FUZZ_ASSERT(live.resize(it, a, std::bit_ceil(wanted), owner));
            return;
        }
        // Out of the model while the call runs: a give-back of its region
        // must find the region empty.
        const LiveBlocks::Block moving = it->second;
        FUZZ_ASSERT(live.intact(a, moving));
        live.blocks.erase(it);
        bool sole = owner != e->own_start;
        for (const auto &[start, blk] : live.blocks)
            sole = sole && blk.owner != owner;
        const bool emptied = sole && (flags & BUDDY_EXPAND_RELEASE);
        request = size;
        void *p = expect_allocation([&] { return buddy_realloc(h, ptr_at(a + offset), request); }, emptied ? owner : 0,
                                    emptied ? table()[entry_of(a)].end : 0);
        live.blocks[a] = moving;
        if (p == nullptr) {
            FUZZ_ASSERT(buddy_msize(h, ptr_at(a)) == old);
            FUZZ_ASSERT(live.intact(a, moving));
            return;
        }
        FUZZ_ASSERT(addr_of(p) != a);
        released.push_back(a);
        FUZZ_ASSERT(live.resize(live.blocks.find(a), addr_of(p), buddy_msize(h, p),
                                table()[entry_of(addr_of(p))].start));
    }

    void zeroed_or_aligned()
    {
        request = pick_request(in, buddy_get_largest_size(h));
        uint8_t *p;
        if (in.ConsumeBool()) {
            p = static_cast<uint8_t *>(expect_allocation([&] { return buddy_calloc(h, 1, request); }));
            for (uint64_t i = 0; p != nullptr && i < request; ++i)
                FUZZ_ASSERT(p[i] == 0);
        } else {
            const uint64_t alignment = pick_alignment(in);
            if (!std::has_single_bit(alignment)) {
                const std::vector<uint8_t> before = header_and_table();
                alloc_calls = 0;
                FUZZ_ASSERT(buddy_alloc_aligned(h, request, alignment) == nullptr && alloc_calls == 0);
                FUZZ_ASSERT(header_and_table() == before);
                return;
            }
            const uint64_t size = request;
            request = size > alignment ? size : alignment;
            p = static_cast<uint8_t *>(expect_allocation([&] { return buddy_alloc_aligned(h, size, alignment); }));
            FUZZ_ASSERT(p == nullptr || addr_of(p) % alignment == 0);
        }
        if (p != nullptr)
            FUZZ_ASSERT(live.add(addr_of(p), buddy_msize(h, p), table()[entry_of(addr_of(p))].start));
    }

    void release() { release_block(false); }

    void release_block(bool through_realloc)
    {
        auto it = pick_block(live, in);
        if (it == live.blocks.end())
            return;
        const uintptr_t a = it->first, owner = it->second.owner;
        const uint64_t offset = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, it->second.size - 1) : 0;
        FUZZ_ASSERT(live.remove(it));
        bool sole = owner != e->own_start;
        for (const auto &[start, blk] : live.blocks)
            sole = sole && blk.owner != owner;
        FUZZ_ASSERT(buddy_free_would_release(h, ptr_at(a + offset)) == (sole ? 1 : 0));
        const bool emptied = sole && (flags & BUDDY_EXPAND_RELEASE);
        given_back.clear();
        if (through_realloc)
            FUZZ_ASSERT(buddy_realloc(h, ptr_at(a + offset), 0) == nullptr);
        else
            buddy_free(h, ptr_at(a + offset));
        released.push_back(a);
        FUZZ_ASSERT(given_back == (emptied ? std::vector<uintptr_t>{owner} : std::vector<uintptr_t>{}));
    }

    void bad_release()
    {
        const uintptr_t a = pick_address();
        if (live.holding(a) != live.blocks.end())
            return;
        std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(e), reinterpret_cast<uint8_t *>(e) + sizeof(ebuddy) + 32 * e->region_count);
        FUZZ_ASSERT(buddy_free_would_release(h, ptr_at(a)) == 0);
        given_back.clear();
        buddy_free(h, ptr_at(a));
        FUZZ_ASSERT(given_back.empty() && std::memcmp(before.data(), e, before.size()) == 0);
    }

    // Exactly the expansion regions without a live block go back, in
    // ascending address order; current keeps its index while in range.
    void trim()
    {
        std::vector<uintptr_t> expected;
        uint64_t bytes = 0;
        for (const auto &[start, size] : regions) {
            if (live.bytes(start) == 0) {
                expected.push_back(start);
                bytes += size;
            }
        }
        const uint64_t current = e->current, count = e->region_count;
        given_back.clear();
        FUZZ_ASSERT(buddy_trim(h) == bytes);
        FUZZ_ASSERT(given_back == expected);
        FUZZ_ASSERT(e->region_count == count - expected.size());
        FUZZ_ASSERT(e->current == (current < e->region_count ? current : 0));
    }

    void teardown()
    {
        const std::vector<uintptr_t> expected = [&] {
            std::vector<uintptr_t> v;
            for (const auto &[start, size] : regions)
                v.push_back(start);
            return v;
        }();
        given_back.clear();
        tearing_down = true;
        buddy_deinit(h);
        tearing_down = false;
        FUZZ_ASSERT(given_back == expected); // ascending address order
        FUZZ_ASSERT(e->region_count == 1 && e->current == 0 && table()[0].start == e->own_start);
        for (auto it = live.blocks.begin(); it != live.blocks.end();)
            it = it->second.owner == e->own_start ? std::next(it) : live.blocks.erase(it);
    }

    // The operations a step may take, as many entries each as its weight.
    static constexpr void (Run::*operations[])() = {
        &Run::allocate, &Run::allocate,    &Run::allocate, &Run::allocate, &Run::release,
        &Run::release,  &Run::bad_release, &Run::teardown, &Run::trim,     &Run::resize,
        &Run::resize,   &Run::zeroed_or_aligned,
    };

    void run()
    {
        for (int step = 0; step < 512 && in.remaining_bytes() > 0; ++step) {
            pick_operation(*this, in, operations);
            check_state();
        }
        teardown();
        FUZZ_ASSERT(regions.empty());
    }
};

uint64_t pick_region_max(FuzzedDataProvider &in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
        return 0;
    case 1:
        return in.ConsumeIntegral<uint64_t>(); // mostly too large for any area, or wrapping
    case 2:
        return uint64_t{1} << 59; // 32 * region_max wraps
    default:
        return in.ConsumeIntegralInRange<uint64_t>(1, 30);
    }
}

// What buddy_init_extendable must answer, worked out on its own.
bool creation_succeeds(uintptr_t area, uint64_t size, uint64_t smallest, uint64_t region_max)
{
    const uint64_t skip = (16 - (area & 15)) & 15;
    if (size < skip || region_max == 0 || region_max > (UINT64_MAX - 88) / 32 || size - skip < 88 + 32 * region_max)
        return false;
    const uint64_t embedded = size - skip - 88 - 32 * region_max;
    const uint64_t inner_skip = (16 - ((area + skip + 88 + 32 * region_max) & 15)) & 15;
    return embedded >= inner_skip && embedded - inner_skip > sizeof(sbuddy) && smallest != 0 &&
           std::has_single_bit(smallest);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Run run(in);
    const uintptr_t area = slot_at(home_slot) + in.ConsumeIntegralInRange<uint64_t>(0, 4095);
    const uint64_t bytes = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 1500)
                                            : in.ConsumeIntegralInRange<uint64_t>(0, 256 << 10);
    const uint64_t smallest = in.ConsumeIntegralInRange<int>(0, 9) == 0 ? in.ConsumeIntegral<uint64_t>()
                                                                         : uint64_t{1} << in.ConsumeIntegralInRange<int>(0, 12);
    const uint64_t region_max = pick_region_max(in);
    // The seed function gets any flag word and keeps its low four bits; the
    // options function gets the bits it knows, or now and then a word with
    // others, which it must refuse without writing.
    const bool through_options = in.ConsumeBool();
    const uint32_t word = in.ConsumeIntegral<uint32_t>();
    const uint32_t flags = through_options && in.ConsumeIntegralInRange<int>(0, 7) != 0
                               ? word & buddy_get_supported_option_flags()
                               : word;
    run.refuse_above = in.ConsumeBool() ? UINT64_MAX : in.ConsumeIntegralInRange<uint64_t>(0, slot_bytes);

    FUZZ_ASSERT(buddy_init_extendable(nullptr, bytes, 16, 4, flags, &run, Run::cb_alloc, Run::cb_free) == nullptr);
    FUZZ_ASSERT(buddy_init_extendable(ptr_at(area), UINT64_MAX - area + 1, 16, 4, flags, &run, Run::cb_alloc,
                                      Run::cb_free) == nullptr);
    if (through_options) {
        const buddy_extendable_options o{sizeof o, smallest, region_max, flags, 0, &run, Run::cb_alloc, Run::cb_free};
        if (flags & ~buddy_get_supported_option_flags()) {
            const uint64_t watched = std::min<uint64_t>(bytes, 4096);
            const auto *start = static_cast<const uint8_t *>(ptr_at(area));
            const std::vector<uint8_t> before(start, start + watched);
            FUZZ_ASSERT(buddy_init_extendable_with(ptr_at(area), bytes, &o) == nullptr);
            FUZZ_ASSERT(std::equal(before.begin(), before.end(), start));
            return 0;
        }
        run.h = buddy_init_extendable_with(ptr_at(area), bytes, &o);
    } else {
        run.h = buddy_init_extendable(ptr_at(area), bytes, smallest, region_max, flags, &run, Run::cb_alloc,
                                      Run::cb_free);
    }
    FUZZ_ASSERT(run.alloc_calls == 0 && run.given_back.empty());
    if (!creation_succeeds(area, bytes, smallest, region_max)) {
        FUZZ_ASSERT(run.h == nullptr);
        return 0;
    }
    FUZZ_ASSERT(run.h != nullptr && addr_of(run.h) == ((area + 15) & ~uintptr_t{15}));
    run.e = reinterpret_cast<ebuddy *>(run.h);
    run.flags = through_options ? flags : flags & buddy_get_supported_expansion_flags();
    FUZZ_ASSERT(run.e->flags == run.flags && run.e->initial_size == bytes);
    run.initial = run.last = bytes;
    run.check_state();
    run.run();
    return 0;
}
