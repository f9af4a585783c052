// Static buddy against a model of its live blocks. The input chooses the
// area (its address bits, size and smallest block, bad ones included) and
// then a sequence of allocations (plain, zeroed, aligned), resizes (in place
// up and down, moved, refused), releases of good and bad addresses, lookups
// and teardowns. After every step: each live block is where the model says,
// with its contents intact, lookups from any address agree with the model,
// the free space is the area less the live blocks, and buddy_check holds. An
// operation that must be ignored leaves the bookkeeping byte for byte as it
// was.

#include <vector>

#include "fuzz_support.h"

namespace {

constexpr uint64_t pool_bytes = uint64_t{1} << 20;
uint8_t *const pool = fuzz_pool(pool_bytes, pool_bytes);
constexpr uint64_t max_area = 256 << 10; // larger areas only slow the map walks down

struct Run {
    explicit Run(FuzzedDataProvider &input) : in(input) {}
    FuzzedDataProvider &in;
    buddy_allocator *h = nullptr;
    const sbuddy *b = nullptr;
    uintptr_t area = 0;
    uintptr_t end = 0;
    LiveBlocks live;
    std::vector<uintptr_t> released;
    std::vector<uint8_t> saved;

    void save() { saved.assign(reinterpret_cast<const uint8_t *>(b), reinterpret_cast<const uint8_t *>(b) + bookkeeping_bytes(b)); }
    void unchanged() const { FUZZ_ASSERT(std::memcmp(saved.data(), b, saved.size()) == 0); }

    uint64_t expected_size(uintptr_t a)
    {
        auto it = live.holding(a);
        return it == live.blocks.end() ? 0 : it->second.size;
    }

    // An address anywhere near the allocator: bookkeeping, gap, blocks, tail,
    // just outside, null.
    uintptr_t pick_address()
    {
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
            return 0;
        case 1:
            return b->base - 1;
        case 2:
            return b->base + b->total_size;
        case 3:
            return released.empty() ? addr_of(b) : released[in.ConsumeIntegralInRange<size_t>(0, released.size() - 1)];
        case 4: {
            auto it = pick_block(live, in);
            return it == live.blocks.end() ? 0 : it->first + in.ConsumeIntegralInRange<uint64_t>(0, it->second.size - 1);
        }
        case 5:
            return addr_of(&in); // foreign memory
        default:
            return area + in.ConsumeIntegralInRange<uint64_t>(0, end - area + 63) - 32;
        }
    }

    void check_state()
    {
        FUZZ_ASSERT(buddy_check(h) == BUDDY_CHECK_OK);
        const uint64_t free_bytes = buddy_get_total_free(h);
        FUZZ_ASSERT(free_bytes == b->total_size - live.bytes());
        uint64_t counts[64];
        const uint64_t orders = buddy_get_free_counts(h, counts, 64);
        FUZZ_ASSERT(orders == b->order_count);
        uint64_t counted = 0;
        for (uint64_t k = 0; k < orders; ++k)
            counted += counts[k] * (b->smallest_size << k);
        FUZZ_ASSERT(counted == free_bytes);
        const uint64_t largest_free = buddy_get_largest_free(h);
        FUZZ_ASSERT(largest_free == 0 ? free_bytes == 0 : std::has_single_bit(largest_free) && largest_free <= free_bytes);
        for (int i = 0; i < 4; ++i) {
            const uintptr_t a = pick_address();
            FUZZ_ASSERT(buddy_msize(h, ptr_at(a)) == expected_size(a));
        }
    }

    void allocate()
    {
        const uint64_t request = pick_request(in, b->largest_size);
        const uint64_t wanted = request <= b->smallest_size ? b->smallest_size : request;
        const bool fits = wanted <= b->largest_size && std::bit_ceil(wanted) <= buddy_get_largest_free(h);
        save();
        void *p = buddy_alloc(h, request);
        if (!fits) {
            FUZZ_ASSERT(p == nullptr);
            unchanged();
            return;
        }
        FUZZ_ASSERT(p != nullptr);
        const uintptr_t a = addr_of(p);
        FUZZ_ASSERT(a >= b->base && a - b->base < b->total_size);
        FUZZ_ASSERT(buddy_msize(h, p) == std::bit_ceil(wanted));
        FUZZ_ASSERT(live.add(a, std::bit_ceil(wanted), 0));
        FUZZ_ASSERT(a + std::bit_ceil(wanted) <= b->base + b->total_size);
    }

    void release()
    {
        auto it = pick_block(live, in);
        if (it == live.blocks.end())
            return;
        // Any address inside the block releases it; usually its start.
        const uint64_t offset = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, it->second.size - 1) : 0;
        const uintptr_t a = it->first;
        FUZZ_ASSERT(live.remove(it));
        buddy_free(h, ptr_at(a + offset));
        released.push_back(a);
        FUZZ_ASSERT(buddy_msize(h, ptr_at(a)) == expected_size(a));
    }

    void bad_release()
    {
        const uintptr_t a = pick_address();
        if (live.holding(a) != live.blocks.end())
            return; // that would be a real release
        save();
        buddy_free(h, ptr_at(a));
        unchanged();
        // Nor is it resized, whatever the size; a null address would allocate.
        if (a != 0) {
            FUZZ_ASSERT(buddy_realloc(h, ptr_at(a), pick_request(in, b->largest_size)) == nullptr);
            unchanged();
        }
    }

    // A live block (or null) resized from any address inside it: in place
    // when the model says the span above it is free, else moved when a free
    // block can take it, else refused with nothing changed.
    void resize()
    {
        const uint64_t request = pick_request(in, b->largest_size);
        auto it = pick_block(live, in);
        if (it == live.blocks.end() || in.ConsumeIntegralInRange<int>(0, 15) == 0) {
            save();
            void *p = buddy_realloc(h, nullptr, request);
            const uint64_t wanted = request <= b->smallest_size ? b->smallest_size : request;
            if (p == nullptr) {
                FUZZ_ASSERT(wanted > b->largest_size || std::bit_ceil(wanted) > buddy_get_largest_free(h));
                unchanged();
                return;
            }
            FUZZ_ASSERT(live.add(addr_of(p), std::bit_ceil(wanted), 0));
            return;
        }
        const uintptr_t a = it->first;
        const uint64_t old = it->second.size;
        const uint64_t offset = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, old - 1) : 0;
        if (request == 0) {
            FUZZ_ASSERT(live.remove(it));
            FUZZ_ASSERT(buddy_realloc(h, ptr_at(a + offset), 0) == nullptr);
            released.push_back(a);
            FUZZ_ASSERT(buddy_msize(h, ptr_at(a)) == expected_size(a));
            return;
        }
        const uint64_t wanted = request <= b->smallest_size ? b->smallest_size : request;
        const bool servable = wanted <= b->largest_size;
        const bool in_place = servable && resizes_in_place(b, live, a, old, wanted);
        const bool moves = servable && !in_place && std::bit_ceil(wanted) <= buddy_get_largest_free(h);
        save();
        void *p = buddy_realloc(h, ptr_at(a + offset), request);
        if (!in_place && !moves) {
            FUZZ_ASSERT(p == nullptr);
            unchanged();
            FUZZ_ASSERT(live.intact(a, it->second));
            return;
        }
        FUZZ_ASSERT(p != nullptr && (addr_of(p) == a) == in_place);
        FUZZ_ASSERT(buddy_msize(h, p) == std::bit_ceil(wanted));
        if (!in_place)
            released.push_back(a);
        FUZZ_ASSERT(live.resize(it, addr_of(p), std::bit_ceil(wanted), 0));
        FUZZ_ASSERT(addr_of(p) - b->base < b->total_size);
    }

    // Zeroed allocations, overflowing products included.
    void zeroed()
    {
        const uint64_t count =
            in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 64) : pick_request(in, b->largest_size);
        const uint64_t size = pick_request(in, b->largest_size) >> in.ConsumeIntegralInRange<int>(0, 63);
        uint64_t request;
        const bool overflows = __builtin_mul_overflow(count, size, &request);
        const uint64_t wanted = request <= b->smallest_size ? b->smallest_size : request;
        const bool fits = !overflows && wanted <= b->largest_size && std::bit_ceil(wanted) <= buddy_get_largest_free(h);
        // Dirty every free byte, so that the clearing shows.
        if (fits)
            for (unsigned k = 0; k < b->order_count; ++k)
                for (const dlist_node *n = b->free_lists()[k].next; n != &b->free_lists()[k]; n = n->next)
                    std::memset(reinterpret_cast<uint8_t *>(ptr_at(addr_of(n))) + sizeof(dlist_node), 0xEE,
                                (b->smallest_size << k) - sizeof(dlist_node));
        save();
        auto *p = static_cast<uint8_t *>(buddy_calloc(h, count, size));
        if (!fits) {
            FUZZ_ASSERT(p == nullptr);
            unchanged();
            return;
        }
        FUZZ_ASSERT(p != nullptr);
        for (uint64_t i = 0; i < request; ++i)
            FUZZ_ASSERT(p[i] == 0);
        FUZZ_ASSERT(live.add(addr_of(p), std::bit_ceil(wanted), 0));
    }

    void aligned()
    {
        const uint64_t request = pick_request(in, b->largest_size);
        const uint64_t alignment = pick_alignment(in);
        const uint64_t at_least = request > alignment ? request : alignment;
        const uint64_t wanted = at_least <= b->smallest_size ? b->smallest_size : at_least;
        const bool fits = std::has_single_bit(alignment) && wanted <= b->largest_size &&
                          std::bit_ceil(wanted) <= buddy_get_largest_free(h);
        save();
        void *p = buddy_alloc_aligned(h, request, alignment);
        if (!fits) {
            FUZZ_ASSERT(p == nullptr);
            unchanged();
            return;
        }
        FUZZ_ASSERT(p != nullptr && addr_of(p) % alignment == 0);
        FUZZ_ASSERT(live.add(addr_of(p), std::bit_ceil(wanted), 0));
    }

    // A deinit of a static buddy changes nothing.
    void deinit()
    {
        save();
        buddy_deinit(h);
        unchanged();
    }

    void zeroed_or_aligned() { in.ConsumeBool() ? zeroed() : aligned(); }

    void checks_only() {}

    // The operations a step may take, as many entries each as its weight.
    static constexpr void (Run::*operations[])() = {
        &Run::allocate, &Run::allocate, &Run::allocate,          &Run::release, &Run::release,     &Run::bad_release,
        &Run::deinit,   &Run::resize,   &Run::zeroed_or_aligned, &Run::resize,  &Run::checks_only,
    };

    void run()
    {
        for (int step = 0; step < 512 && in.remaining_bytes() > 0; ++step) {
            pick_operation(*this, in, operations);
            check_state();
        }
        // Everything back: the free space is the whole block area again.
        while (!live.blocks.empty()) {
            const uintptr_t a = live.blocks.begin()->first;
            FUZZ_ASSERT(live.remove(live.blocks.begin()));
            buddy_free(h, ptr_at(a));
        }
        FUZZ_ASSERT(buddy_get_total_free(h) == b->total_size);
        FUZZ_ASSERT(buddy_check(h) == BUDDY_CHECK_OK);
    }
};

uint64_t pick_smallest(FuzzedDataProvider &in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
        return in.ConsumeIntegral<uint64_t>(); // anything, mostly not a power of two
    case 1:
        return uint64_t{1} << in.ConsumeIntegralInRange<int>(0, 63);
    default:
        return uint64_t{1} << in.ConsumeIntegralInRange<int>(4, 12);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const uintptr_t area = addr_of(pool) + in.ConsumeIntegralInRange<uint64_t>(0, 4095);
    const uint64_t bytes = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 600)
                                            : in.ConsumeIntegralInRange<uint64_t>(0, max_area);
    const uint64_t smallest = pick_smallest(in);

    // Creations that must fail write nothing.
    FUZZ_ASSERT(buddy_init(nullptr, bytes, 16) == nullptr);
    FUZZ_ASSERT(buddy_init(ptr_at(area), UINT64_MAX - area + 1, 16) == nullptr);
    const uint64_t skip = (16 - (area & 15)) & 15;
    const bool valid = bytes >= skip && bytes - skip > sizeof(sbuddy) && smallest != 0 && std::has_single_bit(smallest);
    std::memset(ptr_at(area), 0xA5, bytes);
    Run run(in);
    run.h = buddy_init(ptr_at(area), bytes, smallest);
    if (!valid) {
        FUZZ_ASSERT(run.h == nullptr);
        for (uint64_t i = 0; i < bytes; ++i)
            FUZZ_ASSERT(pool[area - addr_of(pool) + i] == 0xA5);
        return 0;
    }
    FUZZ_ASSERT(run.h != nullptr && addr_of(run.h) == area + skip);
    run.b = reinterpret_cast<const sbuddy *>(run.h);
    run.area = area;
    run.end = area + bytes;
    const sbuddy *b = run.b;
    FUZZ_ASSERT(b->smallest_size == (smallest < 16 ? 16 : smallest));
    FUZZ_ASSERT(b->base % b->smallest_size == 0);
    FUZZ_ASSERT(b->unit_count == 0 || b->base + b->total_size <= run.end);
    FUZZ_ASSERT(buddy_get_total_free(run.h) == b->total_size);
    run.check_state();
    run.run();
    return 0;
}
