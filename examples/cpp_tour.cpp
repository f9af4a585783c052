// The C++ owners and the memory resource, as the README shows them.
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <memory_resource>
#include <string>
#include <unordered_map>

#include "kesp.hpp"

static unsigned char area[16 << 20];

static void with_exceptions()
{
    // example-begin resource
    kesp::context ctx(area, sizeof area, 64, 4096, KESP_FLAG_LOCKING);
    kesp::client client(ctx);
    kesp::memory_resource resource(client);
    std::pmr::unordered_map<int, std::pmr::string> names(&resource);
    // example-end resource
    names[1].assign(100, 'x');
    assert(kesp_test_address(client.get(), names[1].data()) == names[1].data());
}

// example-begin noexcept
static bool without_exceptions()
{
    auto ctx = kesp::context::create(area, sizeof area, 64, 4096);
    auto client = kesp::client::create(ctx);
    if (!client)
        return false;
    // example-end noexcept
    return kesp_alloc(client.get(), 100) != nullptr;
}

static void extendable()
{
    // example-begin extendable
    auto heap = kesp::create_extendable_buddy(area, sizeof area, 16, 8,
                                              BUDDY_EXPAND_RELEASE | BUDDY_EXPAND_FALLBACK,
                                              [](uint64_t n) { return std::malloc(n); },
                                              [](void *p) { std::free(p); });
    // example-end extendable
    assert(heap);
    // More than the area: the heap grows from malloc. Fallback growth makes
    // it ask again for the least region that serves, wherever malloc put
    // the first one (a region of twice the request need not hold a block of
    // 32 MiB aligned to its size past its own map).
    void *big = heap.allocate(32 << 20);
    assert(big != nullptr && heap.size_of(big) == 32 << 20);
    heap.deallocate(big);                // and gives the region back at once
    assert(heap.check() == BUDDY_CHECK_OK);
}

int main()
{
    with_exceptions();
    assert(without_exceptions());
    extendable();
    std::puts("cpp_tour: every check held");
}
