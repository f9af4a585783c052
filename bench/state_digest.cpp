// Replays seeded operation sequences on allocators at a fixed address and
// prints every result and a digest of the whole area after each step. Two
// builds of the library that print the same lines left the same bytes in
// caller memory at every step: the same addresses, free-list order, map
// contents and statistics. bench/compare_state.sh runs it against an older
// build, the check for a change that must not be observable.

#include <dlfcn.h>
#include <sys/mman.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

#include "kesp.h"

namespace {

constexpr uintptr_t fixed_address = 0x300000000000u;
constexpr uint64_t static_area = uint64_t{1} << 20;
constexpr uint64_t context_area = uint64_t{32} << 20;
constexpr int steps = 20000;

uintptr_t library_base; // words pointing into the library differ by build

// FNV-1a over 8-byte words, with pointers into the library (operation tables,
// callbacks) counted as 0.
uint64_t digest(const uint8_t *p, uint64_t n)
{
    uint64_t h = 1469598103934665603u;
    const auto *w = reinterpret_cast<const uint64_t *>(p);
    for (uint64_t i = 0; i < n / 8; ++i) {
        const uint64_t v = w[i] - library_base < (uint64_t{16} << 20) ? 0 : w[i];
        h = (h ^ v) * 1099511628211u;
    }
    return h;
}

uint64_t log_uniform(std::mt19937_64 &rng, double lo, double hi)
{
    const double u = static_cast<double>(rng() >> 11) * 0x1p-53;
    return static_cast<uint64_t>(std::exp2(std::log2(lo) + u * (std::log2(hi) - std::log2(lo))));
}

// Allocations (some large), releases from interior addresses, second and
// stray releases, lookups of live and of arbitrary addresses.
void static_sequences(uint8_t *area)
{
    for (const uint64_t smallest : {16u, 64u})
        for (const uint64_t skew : {0u, 8u, 200u}) {
            std::fill(area, area + static_area, uint8_t{0xAB});
            uint8_t *a = area + skew;
            buddy_allocator *h = buddy_init(a, static_area - 3 * skew, smallest);
            std::mt19937_64 rng(smallest * 1000 + skew);
            std::vector<std::pair<uint8_t *, uint64_t>> live;
            for (int s = 0; s < steps; ++s) {
                const uint64_t op = rng() % 10;
                uint64_t result = 0;
                if (op < 5 || live.empty()) {
                    const uint64_t size = rng() % 8 == 0 ? rng() % 200000 : log_uniform(rng, 1, 5000);
                    void *p = buddy_alloc(h, size);
                    result = reinterpret_cast<uintptr_t>(p);
                    if (p != nullptr)
                        live.emplace_back(static_cast<uint8_t *>(p), size);
                } else if (op < 8) {
                    const size_t k = rng() % live.size();
                    const auto e = live[k];
                    live[k] = live.back();
                    live.pop_back();
                    buddy_free(h, e.first + (e.second != 0 ? rng() % e.second : 0));
                    if (rng() % 4 == 0)
                        buddy_free(h, e.first);
                } else if (op < 9) {
                    const auto &e = live[rng() % live.size()];
                    result = buddy_msize(h, e.first + (e.second != 0 ? rng() % e.second : 0));
                    result ^= buddy_msize(h, a + rng() % static_area) << 1;
                } else {
                    buddy_free(h, a + rng() % static_area);
                }
                std::printf("s %d %" PRIu64 " %016" PRIx64 "\n", s, result, digest(area, static_area));
            }
            std::printf("check %d free %" PRIu64 "\n", buddy_check(h), buddy_get_total_free(h));
        }
}

// The context of a sequence. Built with DIGEST_OPTIONS, through the options
// record with the same (seed) flags: compare_state.sh holds its lines to the
// older library's, built the seed way.
kesp_context *create_context(uint8_t *area, uint32_t flags)
{
#ifdef DIGEST_OPTIONS
    const kesp_context_options o{sizeof o, 16, 4096, flags, 0};
    return kesp_create_context_with(area, context_area, &o);
#else
    return kesp_create_context(area, context_area, 16, 4096, flags);
#endif
}

// Three clients of one context: growth, lookups across clients, give-back.
void context_sequence(uint8_t *area, uint32_t flags)
{
    std::fill(area, area + context_area, uint8_t{0xCD});
    kesp_context *c = create_context(area, flags);
    std::printf("context flags %u\n", kesp_get_accepted_flags(c));
    kesp_client *clients[3];
    for (auto &cl : clients)
        cl = kesp_create_client(c);
    std::mt19937_64 rng(77);
    std::vector<std::pair<uint8_t *, int>> live;
    for (int s = 0; s < steps; ++s) {
        const uint64_t op = rng() % 10;
        uint64_t result = 0;
        if (op < 5 || live.empty()) {
            const int w = static_cast<int>(rng() % 3);
            void *p = kesp_alloc(clients[w], log_uniform(rng, 1, rng() % 16 == 0 ? 1e6 : 4096));
            result = reinterpret_cast<uintptr_t>(p);
            if (p != nullptr)
                live.emplace_back(static_cast<uint8_t *>(p), w);
        } else if (op < 8) {
            const size_t k = rng() % live.size();
            const auto e = live[k];
            live[k] = live.back();
            live.pop_back();
            kesp_free(clients[e.second], e.first);
        } else {
            const auto &e = live[rng() % live.size()];
            result = kesp_get_size(clients[e.second], e.first + rng() % 16);
            result ^= kesp_get_size(clients[rng() % 3], area + rng() % context_area) << 1;
        }
        // The whole context is 32 MiB: its digest every 10th step.
        if (s % 10 == 0)
            std::printf("c %d %" PRIu64 " %016" PRIx64 " %" PRIu64 "\n", s, result, digest(area, context_area),
                        kesp_get_free_size(c));
        else
            std::printf("c %d %" PRIu64 "\n", s, result);
    }
    for (auto &cl : clients)
        kesp_delete_client(cl);
    std::printf("context free %" PRIu64 "\n", kesp_get_free_size(c));
}

} // namespace

int main()
{
    void *m = mmap(reinterpret_cast<void *>(fixed_address), context_area, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (m == MAP_FAILED || m != reinterpret_cast<void *>(fixed_address)) {
        std::perror("mmap at the fixed address");
        return 2;
    }
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&buddy_init), &info) == 0)
        return 2;
    library_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    static_sequences(static_cast<uint8_t *>(m));
    for (const uint32_t flags : {0u, uint32_t{KESP_FLAG_CONSERVATIVE}})
        context_sequence(static_cast<uint8_t *>(m), flags);
    return 0;
}
