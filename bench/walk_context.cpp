// kesp_walk_context over many clients: milliseconds per walk, the median of
// several, for a context of fresh clients and for one whose clients have each
// grown a few times with their regions interleaved in the context. The walk's
// cost is what the context lock is held for.
//
//   kesp_bench_walk [clients ...]     (default: 1024 4096 8192)

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kesp.h"

namespace {

struct Counts {
    uint64_t entries = 0, client_blocks = 0;
};

int count_entry(void *ctx, const kesp_walk_entry *e)
{
    Counts *c = static_cast<Counts *>(ctx);
    ++c->entries;
    c->client_blocks += e->kind == KESP_WALK_CLIENT || e->kind == KESP_WALK_EXPANSION;
    return 0;
}

// Milliseconds of one walk, the median of `runs`.
double median_walk_ms(kesp_context *context, int runs, Counts *counts)
{
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
        *counts = Counts{};
        const auto t0 = std::chrono::steady_clock::now();
        if (kesp_walk_context(context, count_entry, counts) != 0)
            std::abort();
        const auto t1 = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

void run(uint64_t clients, uint32_t flags, bool grown)
{
    constexpr uint64_t granule = 4096;
    // Room for every chunk and, when grown, the three expansions of each
    // client (each a power of two above what it serves plus its region's
    // bookkeeping), with a buddy's worth of slack.
    const uint64_t size = clients * granule * (grown ? 64 : 2) + (uint64_t{1} << 22);
    void *area = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        std::abort();
    const kesp_context_options options{sizeof options, 64, granule, flags, 0};
    kesp_context *context = kesp_create_context_with(area, size, &options);
    if (context == nullptr)
        std::abort();
    std::vector<kesp_client *> all;
    for (uint64_t i = 0; i < clients; ++i) {
        all.push_back(kesp_create_client(context));
        if (all.back() == nullptr)
            std::abort();
    }
    // Growth client by client, round by round, so that each client's
    // regions lie between the other clients' ones.
    if (grown)
        for (uint64_t bytes : {3000u, 12000u, 30000u})
            for (kesp_client *c : all)
                if (kesp_alloc(c, bytes) == nullptr) {
                    std::fprintf(stderr, "no %llu bytes for a client\n", static_cast<unsigned long long>(bytes));
                    std::abort();
                }
    Counts counts;
    const int runs = clients <= 2048 ? 9 : 5;
    const double ms = median_walk_ms(context, runs, &counts);
    std::printf("%6llu clients  %-6s  flags %2u  %8llu entries  %6llu client blocks  %10.3f ms\n",
                static_cast<unsigned long long>(clients), grown ? "grown" : "fresh", flags,
                static_cast<unsigned long long>(counts.entries),
                static_cast<unsigned long long>(counts.client_blocks), ms);
    for (kesp_client *c : all)
        kesp_delete_client(c);
    kesp_delete_context(context);
    munmap(area, size);
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<uint64_t> counts;
    for (int i = 1; i < argc; ++i)
        counts.push_back(std::strtoull(argv[i], nullptr, 10));
    if (counts.empty())
        counts = {1024, 4096, 8192};
    for (uint64_t n : counts) {
        run(n, 0, false);
        run(n, KESP_FLAG_CONSERVATIVE, true);
        run(n, KESP_FLAG_CONSERVATIVE | KESP_FLAG_OWNED_CLIENTS, true);
    }
    return 0;
}
