// A C++ user of an installed kesp: pmr containers on a client of a locking
// context. Exits 0 when the client's usage is back to 0 afterwards.
#include <cstdio>
#include <memory>
#include <memory_resource>
#include <string>
#include <vector>

#include "kesp.hpp"

int main()
{
    constexpr std::size_t bytes = 16 << 20;
    auto area = std::make_unique<unsigned char[]>(bytes);
    kesp::context ctx(area.get(), bytes, 32, 4096, KESP_FLAG_LOCKING);
    kesp::client client(ctx);
    kesp::memory_resource resource(client);
    {
        std::pmr::vector<std::pmr::string> lines(&resource);
        for (int i = 0; i < 1000; ++i)
            lines.emplace_back("line number " + std::to_string(i) + " of a test that needs long strings");
        if (client.usage() == 0 || !(ctx.flags() & KESP_FLAG_LOCKING)) {
            std::puts("C++ consumer: FAILED (nothing allocated, or no lock)");
            return 1;
        }
    }
    const bool ok = client.usage() == 0;
    std::printf("C++ consumer: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
