// Test support for the extendable buddy: readers of its records, and a region
// source whose callbacks hand out memory at addresses the test chose and
// record every call together with what the allocator looked like then.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "creation.h"
#include "arena.h"

// The header record behind a handle; writable for the checker's tests.
inline ebuddy &ebuddy_of(buddy_allocator *handle)
{
    return *reinterpret_cast<ebuddy *>(handle);
}
inline const ebuddy &ebuddy_of(const buddy_allocator *handle)
{
    return *reinterpret_cast<const ebuddy *>(handle);
}

// Entries 0 .. region_count-1, copied.
inline std::vector<ebuddy_region> regions_of(const buddy_allocator *handle)
{
    const ebuddy &e = ebuddy_of(handle);
    return {e.regions(), e.regions() + e.region_count};
}

inline std::vector<uintptr_t> region_starts(const buddy_allocator *handle)
{
    std::vector<uintptr_t> out;
    for (const ebuddy_region &r : regions_of(handle))
        out.push_back(r.start);
    return out;
}

inline std::vector<uint64_t> live_counts(const buddy_allocator *handle)
{
    std::vector<uint64_t> out;
    for (const ebuddy_region &r : regions_of(handle))
        out.push_back(r.live);
    return out;
}

class RegionSource {
public:
    struct Call {
        bool is_alloc;
        uint64_t size;                  // cb_alloc: the size asked for
        uintptr_t address;              // cb_alloc: what it returned; cb_free: what it got
        std::vector<uintptr_t> starts;  // the table while the callback ran
        uint64_t current;
        int check;                      // buddy_check while the callback ran
    };

    // Addresses for successive cb_alloc calls; 0, or an empty queue, refuses.
    std::deque<uintptr_t> next;
    // When set, answers cb_alloc instead of `next`.
    std::function<uintptr_t(uint64_t size)> provider;
    // When set, runs inside cb_free after the call is recorded.
    std::function<void(uintptr_t address)> on_free;
    std::vector<Call> calls;
    buddy_allocator *heap = nullptr;

    buddy_allocator *create(void *area, uint64_t size, uint64_t smallest, uint64_t region_max, uint32_t flags)
    {
        // The seed function where it knows every bit asked, so that most
        // tests go through it; the options function for the rest.
        heap = (flags & ~buddy_get_supported_expansion_flags()) == 0
                   ? buddy_init_extendable(area, size, smallest, region_max, flags, this, &RegionSource::cb_alloc,
                                           &RegionSource::cb_free)
                   : extendable_with(area, size, smallest, region_max, flags, this, &RegionSource::cb_alloc,
                                     &RegionSource::cb_free);
        return heap;
    }

    std::vector<uint64_t> alloc_sizes() const
    {
        std::vector<uint64_t> out;
        for (const Call &c : calls)
            if (c.is_alloc)
                out.push_back(c.size);
        return out;
    }

    std::vector<uintptr_t> freed() const
    {
        std::vector<uintptr_t> out;
        for (const Call &c : calls)
            if (!c.is_alloc)
                out.push_back(c.address);
        return out;
    }

    static void *cb_alloc(void *ctx, uint64_t size)
    {
        RegionSource *self = static_cast<RegionSource *>(ctx);
        uintptr_t a = 0;
        if (self->provider) {
            a = self->provider(size);
        } else if (!self->next.empty()) {
            a = self->next.front();
            self->next.pop_front();
        }
        self->record(true, size, a);
        return ptr_at(a);
    }

    static void cb_free(void *ctx, void *address)
    {
        RegionSource *self = static_cast<RegionSource *>(ctx);
        self->record(false, 0, addr_of(address));
        if (self->on_free)
            self->on_free(addr_of(address));
    }

private:
    void record(bool is_alloc, uint64_t size, uintptr_t a)
    {
        Call c{is_alloc, size, a, {}, 0, -1};
        if (heap != nullptr) {
            c.starts = region_starts(heap);
            c.current = ebuddy_of(heap).current;
            c.check = buddy_check(heap);
        }
        calls.push_back(c);
    }
};

// One large mapping, 1 MiB aligned, that holds an extendable buddy's area and
// the memory its regions come from, at fixed offsets: addresses in the tests
// are the same on every run, up to the mapping's base.
class World {
public:
    static constexpr uint64_t MiB = uint64_t{1} << 20;
    // The allocator's own area starts here; regions go below and above.
    static constexpr uint64_t home = 32 * MiB;

    World() : arena_(64 * MiB) {}
    uintptr_t at(uint64_t offset) const { return arena_.addr() + offset; }
    void *ptr(uint64_t offset) const { return ptr_at(at(offset)); }

private:
    Arena arena_;
};

// An 8192-byte area at World::home with a table of `region_max`. Its static
// buddy's largest free block is 4096 bytes at +0x1000, so a request of 5000
// (an 8192-byte block) always grows the heap, by 2 x 8192 = 16384 bytes
// without BUDDY_EXPAND_LARGE; a region at a 1 MiB boundary serves it at
// +0x2000 and keeps one free block of 4096 bytes at +0x1000.
class HeapFixture : public testing::Test {
protected:
    World w;
    RegionSource src;
    buddy_allocator *h = nullptr;
    uintptr_t E = w.at(World::home);

    void make(uint64_t region_max, uint32_t flags)
    {
        h = src.create(w.ptr(World::home), 8192, 16, region_max, flags);
        ASSERT_NE(h, nullptr);
    }
    // Grows by one region at `offset` from the world's base; returns its block.
    uintptr_t grow_at(uint64_t offset)
    {
        src.next.push_back(w.at(offset));
        return addr_of(buddy_alloc(h, 5000));
    }
    // Region starts as offsets from the world's base; World::home stands for
    // the embedded region.
    std::vector<uint64_t> start_offsets() const
    {
        std::vector<uint64_t> out;
        for (const ebuddy_region &r : regions_of(h))
            out.push_back(r.start == ebuddy_of(h).own_start ? World::home : r.start - w.at(0));
        return out;
    }
    uint64_t current() const { return ebuddy_of(h).current; }
};
