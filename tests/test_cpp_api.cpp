// The C++ header: std::pmr containers on a client, the owners' moves, the
// resource's alignment and its refusals, the extendable buddy's callables.
// Its use without exceptions is test_cpp_noexcept.cpp, an executable of its
// own: one program must not hold both builds of the header's inline code.
#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <memory_resource>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "arena.h"
#include "kesp.hpp"

namespace {

class CppApi : public testing::Test {
protected:
    Arena arena{16 << 20};
    kesp::context ctx{arena.data(), arena.size(), 16, 4096};
};

TEST_F(CppApi, PmrContainersLiveInTheClientAndGiveEverythingBack)
{
    kesp::client c(ctx);
    kesp::memory_resource res(c);
    {
        std::pmr::vector<uint64_t> numbers(&res);
        for (uint64_t i = 0; i < 20000; ++i)
            numbers.push_back(i * i);
        std::pmr::string text("a string far too long for the small-string buffer, ", &res);
        for (int i = 0; i < 200; ++i)
            text += "and longer ";
        std::pmr::unordered_map<int, std::pmr::string> names(&res);
        for (int i = 0; i < 3000; ++i)
            names.emplace(i, std::pmr::string(std::to_string(i) + " is the number of this long entry", &res));

        EXPECT_GE(c.size_of(numbers.data()), numbers.capacity() * sizeof(uint64_t));
        EXPECT_GT(c.size_of(text.data()), text.size());
        EXPECT_NE(c.size_of(names.at(2999).data()), 0u) << "the map's strings come from the client";
        EXPECT_EQ(names.at(1234).get_allocator().resource(), &res);
        EXPECT_EQ(numbers[19999], 19999u * 19999u);
        EXPECT_GT(c.usage(), 20000 * sizeof(uint64_t) + 3000 * 32);
        EXPECT_GT(c.working_size(), 4096u);
    }
    EXPECT_EQ(c.usage(), 0u);
}

// Requests as {bytes, alignment}: each block meets the alignment and holds
// max(bytes, alignment), alignments above the granule included.
TEST_F(CppApi, ResourceHonoursTheRequestedAlignment)
{
    kesp::client c(ctx);
    kesp::memory_resource res(c);
    struct Case {
        size_t bytes, alignment;
    };
    for (const Case k : {Case{0, 1}, Case{1, 1}, Case{1, 64}, Case{24, 16}, Case{100, 256}, Case{4000, 8},
                         Case{3000, 4096}, Case{10, 16384}, Case{70000, 128}}) {
        SCOPED_TRACE(testing::Message() << k.bytes << " bytes aligned to " << k.alignment);
        void *p = res.allocate(k.bytes, k.alignment);
        EXPECT_EQ(addr_of(p) % k.alignment, 0u);
        EXPECT_GE(c.size_of(p), std::max(k.bytes, k.alignment));
        res.deallocate(p, k.bytes, k.alignment);
        EXPECT_EQ(c.usage(), 0u);
    }
}

TEST_F(CppApi, RefusalsThrowBadAlloc)
{
    kesp::client c(ctx);
    kesp::memory_resource res(c);
    EXPECT_THROW((void)res.allocate(size_t{1} << 40), std::bad_alloc) << "more than the context holds";
    volatile size_t not_a_power_of_two = 48; // a constant would be refused at compile time
    EXPECT_THROW((void)res.allocate(64, not_a_power_of_two), std::bad_alloc);
    std::pmr::vector<char> v(&res);
    EXPECT_THROW(v.reserve(size_t{8} << 20), std::bad_alloc);
    EXPECT_EQ(c.usage(), 0u);

    EXPECT_THROW(kesp::context(arena.data(), 1000, 16, 4096), std::bad_alloc) << "area too small";
    EXPECT_THROW(kesp::context(arena.data(), arena.size(), 16, 1000), std::bad_alloc) << "bad granule";
    EXPECT_THROW(kesp::static_buddy(arena.data(), 64, 16), std::bad_alloc);

    // The smallest context: its record and the static buddy's bookkeeping
    // take the first granule, leaving one client block, which `c2` takes.
    Arena small(2 * 4096 + 80);
    kesp::context tiny(small.data(), small.size(), 64, 4096);
    kesp::client c2(tiny);
    EXPECT_THROW(kesp::client{tiny}, std::bad_alloc);
}

// What the exceptions say: the refused call and its reason, from the
// thread's latest report.
TEST_F(CppApi, ExceptionsCarryTheReason)
{
    struct Case {
        std::function<void()> throwing;
        uint32_t reason;
        const char *what;
    };
    kesp::client c(ctx);
    kesp::memory_resource res(c);
    volatile size_t not_a_power_of_two = 48;
    const Case cases[] = {
        {[&] { kesp::context(arena.data(), arena.size(), 16, 1000); }, KESP_REASON_BAD_ARGUMENT,
         "kesp_create_context_with: an argument is out of its range (argument 3, member granule)"},
        {[&] { kesp::context(arena.data(), arena.size(), 16, 4096, 32); }, KESP_REASON_BAD_ARGUMENT,
         "kesp_create_context_with: an argument is out of its range (argument 3, member flags)"},
        {[&] { kesp::context(arena.data(), 1000, 16, 4096); }, KESP_REASON_TOO_SMALL,
         "kesp_create_context_with: the memory is too small for the bookkeeping"},
        {[&] { (void)res.allocate(size_t{1} << 40); }, KESP_REASON_NO_BLOCK,
         "kesp_alloc_aligned: no free block can serve the request"},
        {[&] { (void)res.allocate(64, not_a_power_of_two); }, KESP_REASON_BAD_ARGUMENT,
         "kesp_alloc_aligned: an argument is out of its range (argument 3)"},
    };
    for (const Case &k : cases) {
        try {
            k.throwing();
            ADD_FAILURE() << "no exception for " << k.what;
        } catch (const kesp::bad_alloc &e) {
            EXPECT_EQ(e.reason(), k.reason) << k.what;
            EXPECT_STREQ(e.what(), k.what);
        }
    }
}

TEST_F(CppApi, ResourcesOverOneClientAreEqual)
{
    kesp::client a(ctx), b(ctx);
    kesp::memory_resource ra(a), ra2(a.get()), rb(b);
    EXPECT_TRUE(ra == ra2);
    EXPECT_FALSE(ra == rb);
    EXPECT_FALSE(ra == *std::pmr::new_delete_resource());
    // Equal resources release each other's blocks.
    void *p = ra.allocate(100);
    ra2.deallocate(p, 100);
    EXPECT_EQ(a.usage(), 0u);
}

// Moves hand the object over once: the source is empty, the target ends
// what it held before, and only the last owner ends the object.
TEST_F(CppApi, OwnersMoveAndEndTheirObjectOnce)
{
    const uint64_t all = ctx.total_size();
    kesp::client first(ctx);
    void *p = first.allocate(100);
    ASSERT_NE(p, nullptr);
    kesp::client moved(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(moved.size_of(p), 128u);
    EXPECT_EQ(ctx.free_size(), all - 4096);

    kesp::client other(ctx);
    moved = std::move(other); // ends the first client and its block
    EXPECT_FALSE(other);
    EXPECT_EQ(ctx.free_size(), all - 4096);
    kesp::client &same = moved;
    moved = std::move(same);
    EXPECT_TRUE(moved) << "self-move keeps the object";

    kesp_client *raw = moved.release();
    EXPECT_FALSE(moved);
    EXPECT_EQ(ctx.free_size(), all - 4096) << "release ends nothing";
    moved.reset(raw);
    moved.reset();
    EXPECT_EQ(ctx.free_size(), all);

    kesp::context taken(std::move(ctx));
    EXPECT_FALSE(ctx);
    EXPECT_EQ(taken.total_size(), all);
    kesp::context adopted(taken.release());
    EXPECT_EQ(adopted.free_size(), all);

    Arena buffer(65536);
    kesp::static_buddy heap(buffer.data(), buffer.size(), 4096);
    void *q = heap.allocate(5000);
    kesp::static_buddy heap2;
    heap2 = std::move(heap);
    EXPECT_FALSE(heap);
    EXPECT_EQ(heap2.size_of(q), 8192u);
    heap2.deallocate(q);
    EXPECT_EQ(heap2.total_free(), heap2.total_size());
    EXPECT_EQ(heap2.check(), 0);
}

// Types whose alignment is above every block the element size alone would
// get: the resource must ask for the alignment, not for the bytes.
struct alignas(256) Page {
    unsigned char bytes[40];
};

TEST_F(CppApi, PmrContainersOfOverAlignedTypes)
{
    kesp::client c(ctx);
    kesp::memory_resource res(c);
    {
        std::pmr::vector<Page> pages(&res);
        std::pmr::list<Page> nodes(&res);
        for (int i = 0; i < 300; ++i) {
            pages.push_back(Page{{static_cast<unsigned char>(i)}});
            nodes.push_back(Page{{static_cast<unsigned char>(i)}});
        }
        EXPECT_EQ(addr_of(pages.data()) % 256, 0u);
        int i = 0;
        for (const Page &p : nodes) {
            ASSERT_EQ(addr_of(&p) % 256, 0u) << "node " << i;
            ASSERT_EQ(p.bytes[0], static_cast<unsigned char>(i++));
        }
        EXPECT_EQ(pages[299].bytes[0], static_cast<unsigned char>(299));
        EXPECT_NE(c.size_of(&nodes.back()), 0u) << "the nodes come from the client";
    }
    EXPECT_EQ(c.usage(), 0u);
}

// A region source over the process heap that records what it handed out, so
// that a test can tell which regions the allocator holds and gave back.
// Regions come at whatever alignment malloc gives, so the tests grow with
// BUDDY_EXPAND_FALLBACK: a first region that cannot hold the block is given
// back at once and a second ask follows, which changes how many asks a growth
// makes but not what the allocator holds after it.
struct Regions {
    std::map<void *, uint64_t> live; // address -> size asked for
    int asks = 0;
    bool refuse = false;

    auto alloc_fn()
    {
        return [this](uint64_t size) -> void * {
            ++asks;
            if (refuse)
                return nullptr;
            void *p = std::malloc(size);
            live.emplace(p, size);
            return p;
        };
    }
    auto free_fn()
    {
        return [this](void *p) {
            ASSERT_EQ(live.count(p), 1u) << "a region the source never gave, or gave back twice";
            live.erase(p);
            std::free(p);
        };
    }
    // The size asked for the live region holding `p`, or 0.
    uint64_t region_of(const void *p) const
    {
        for (const auto &[start, size] : live)
            if (addr_of(p) >= addr_of(start) && addr_of(p) < addr_of(start) + size)
                return size;
        return 0;
    }
};

constexpr uint32_t grow_flags = BUDDY_EXPAND_FALLBACK;

TEST(CppExtendable, GrowsThroughTheCallablesAndGivesRegionsBack)
{
    Arena area(16384);
    Regions src;
    {
        auto heap = kesp::create_extendable_buddy(area.data(), area.size(), 16, 8,
                                                  grow_flags | BUDDY_EXPAND_RELEASE, src.alloc_fn(), src.free_fn());
        ASSERT_TRUE(heap);
        void *small = heap.allocate(100);
        EXPECT_EQ(src.asks, 0) << "the embedded region serves it";

        void *big = heap.allocate(64 << 10);
        ASSERT_NE(big, nullptr);
        EXPECT_EQ(src.live.size(), 1u);
        EXPECT_GE(src.region_of(big), uint64_t{64} << 10) << "the block lies in a region of the source";
        EXPECT_EQ(heap.size_of(big), uint64_t{64} << 10);
        heap.deallocate(big);
        EXPECT_TRUE(src.live.empty()) << "released with its last block";

        src.refuse = true;
        const int asks = src.asks;
        EXPECT_EQ(heap.allocate(64 << 10), nullptr);
        EXPECT_GT(src.asks, asks);
        EXPECT_EQ(heap.size_of(small), 128u) << "a refusal changes nothing";
        src.refuse = false;

        // Held at the end: buddy_deinit in the destructor gives it back.
        ASSERT_NE(heap.allocate(64 << 10), nullptr);
        EXPECT_EQ(src.live.size(), 1u);
        EXPECT_EQ(heap.check(), 0);
    }
    EXPECT_TRUE(src.live.empty());
}

TEST(CppExtendable, TrimGivesBackWhatReleaseKept)
{
    Arena area(16384);
    Regions src;
    kesp::extendable_buddy heap(area.data(), area.size(), 16, 8, grow_flags, src.alloc_fn(), src.free_fn());
    void *a = heap.allocate(64 << 10);
    ASSERT_NE(a, nullptr);
    void *b = heap.allocate(300 << 10);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(src.live.size(), 2u);
    const uint64_t region_b = src.region_of(b);
    heap.deallocate(b);
    EXPECT_EQ(src.live.size(), 2u) << "no BUDDY_EXPAND_RELEASE: the empty region stays";
    EXPECT_EQ(heap.trim(), region_b);
    EXPECT_EQ(src.live.size(), 1u);
    EXPECT_EQ(heap.size_of(a), uint64_t{64} << 10);
    const uint64_t region_a = src.region_of(a);
    heap.deallocate(a);
    EXPECT_EQ(heap.trim(), region_a);
    EXPECT_TRUE(src.live.empty());
}

TEST(CppExtendable, FailedCreationMakesNoCall)
{
    Arena area(16384);
    Regions src;
    {
        auto empty =
            kesp::create_extendable_buddy(area.data(), area.size(), 16, 0, 0, src.alloc_fn(), src.free_fn());
        EXPECT_FALSE(empty) << "region_max 0";
        EXPECT_FALSE(empty.valid());
        using Heap = kesp::extendable_buddy<decltype(src.alloc_fn()), decltype(src.free_fn())>;
        EXPECT_THROW(Heap(area.data(), 100, 16, 8, 0, src.alloc_fn(), src.free_fn()), std::bad_alloc);
        // The allocator holds the owner's address for its callbacks.
        static_assert(!std::is_move_constructible_v<Heap> && !std::is_copy_constructible_v<Heap>);
    }
    EXPECT_EQ(src.asks, 0);
}

} // namespace
