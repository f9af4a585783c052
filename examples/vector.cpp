// How far a std::pmr::vector<uint64_t> gets on the default client of a
// 4 MiB context, grown by push_back and by one resize.
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <memory_resource>
#include <new>
#include <vector>
#include "kesp.hpp"

static unsigned char area[4 << 20];

// Elements held when the vector's next growth was refused.
static std::size_t fill(std::size_t first_resize)
{
    kesp::context ctx(area, sizeof area, 64, 4096);
    kesp::client client(ctx);
    kesp::memory_resource res(client);
    std::pmr::vector<uint64_t> v(&res);
    try {
        v.resize(first_resize);
        for (;;)
            v.push_back(v.size());
    } catch (const std::bad_alloc &) {
    }
    return v.size();
}

int main()
{
    const std::size_t pushed = fill(0), resized = fill(40000);
    std::printf("push_back alone: %zu elements; resize(40000), then push_back: %zu\n", pushed, resized);
    assert(pushed == 32768 && resized == 80000);
}
