// A small program that makes one kind of mistake with memory from kesp,
// chosen by its argument, for a run under Valgrind in a KESP_MEMCHECK build:
// `clean` makes none (and exercises growth, release, teardown, statistics
// and the checker, which must draw no report either), the others make the
// mistake their name says. Under Valgrind the 16 link bytes at the start of a
// free block stay addressable, so the mistakes after release touch a byte
// beyond them.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kesp.h"

namespace {

alignas(1 << 16) uint8_t area[1 << 16];
alignas(1 << 20) uint8_t context_area[1 << 20];

// Through a pointer the compiler cannot follow back to the allocation, so
// that the mistakes are made at run time, as a real program's are.
uint8_t touch(const uint8_t *p)
{
    const uint8_t *volatile opaque = p;
    return *static_cast<const volatile uint8_t *>(opaque);
}

void scribble(uint8_t *p)
{
    uint8_t *volatile opaque = p;
    *static_cast<volatile uint8_t *>(opaque) = 0x5A;
}

int clean()
{
    buddy_allocator *h = buddy_init(area, sizeof area, 16);
    void *blocks[40];
    for (int i = 0; i < 40; ++i) {
        blocks[i] = buddy_alloc(h, static_cast<uint64_t>(1 + 37 * i % 700));
        if (blocks[i] == nullptr)
            return 1;
        std::memset(blocks[i], i, static_cast<size_t>(1 + 37 * i % 700));
    }
    for (int i = 0; i < 40; i += 2)
        buddy_free(h, blocks[i]);
    uint64_t counts[16];
    if (buddy_check(h) != 0 || buddy_get_free_counts(h, counts, 16) == 0 || buddy_get_total_free(h) == 0)
        return 1;
    for (int i = 1; i < 40; i += 2)
        buddy_free(h, blocks[i]);

    // Resizes: a shrink, a growth in place, a move that copies the old
    // block's unrequested tail (undefined, never looked at), zeroed and
    // aligned blocks.
    auto *r = static_cast<uint8_t *>(buddy_realloc(h, buddy_alloc(h, 1000), 16));
    std::memset(r, 3, 16);
    if (buddy_realloc(h, r, 40) != r)
        return 1;
    std::memset(r + 16, 4, 24);
    void *blocker = buddy_alloc(h, 64);
    auto *moved = static_cast<uint8_t *>(buddy_realloc(h, r, 3000));
    if (moved == nullptr || moved[39] != 4)
        return 1;
    std::memset(moved, 5, 3000);
    auto *zeroed = static_cast<uint8_t *>(buddy_calloc(h, 3, 7));
    auto *aligned = static_cast<uint8_t *>(buddy_alloc_aligned(h, 10, 4096));
    if (zeroed == nullptr || zeroed[20] != 0 || aligned == nullptr)
        return 1;
    std::memset(aligned, 6, 10);
    buddy_free(h, blocker);
    buddy_free(h, moved);
    buddy_free(h, zeroed);
    buddy_free(h, aligned);

    kesp_context *ctx = kesp_create_context(context_area, sizeof context_area, 16, 4096, 0);
    kesp_client *client = kesp_create_client(ctx);
    void *big = kesp_alloc(client, 20000); // grows the heap by a block of the context
    void *small = kesp_alloc(client, 100);
    if (big == nullptr || small == nullptr || kesp_get_size(client, small) != 128)
        return 1;
    std::memset(big, 1, 20000);
    std::memset(small, 2, 100);
    kesp_free(client, small);
    if (kesp_populate_free_size(ctx) == 0 || kesp_get_client_usage(client) != 32768)
        return 1;
    kesp_delete_client(client);
    kesp_delete_context(ctx);
    return buddy_check(h);
}

} // namespace

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "clean") == 0)
        return clean();
    buddy_allocator *h = buddy_init(area, sizeof area, 16);
    auto *p = static_cast<uint8_t *>(buddy_alloc(h, 100)); // a 128-byte block
    if (std::strcmp(mode, "overflow") == 0) {
        scribble(p + 100);
    } else if (std::strcmp(mode, "after-shrink") == 0) {
        auto *q = static_cast<uint8_t *>(buddy_realloc(h, p, 40)); // in place, a 64-byte block
        return touch(q + 40) == 0x5A;
    } else if (std::strcmp(mode, "after-release") == 0) {
        buddy_free(h, p);
        return touch(p + 40) == 0x5A;
    } else if (std::strcmp(mode, "free-block") == 0) {
        scribble(p + 4096);
    } else if (std::strcmp(mode, "client-overflow") == 0) {
        kesp_context *ctx = kesp_create_context(context_area, sizeof context_area, 16, 4096, 0);
        auto *q = static_cast<uint8_t *>(kesp_alloc(kesp_create_client(ctx), 10000));
        scribble(q + 10000);
    } else {
        std::fprintf(stderr, "usage: %s clean|overflow|after-shrink|after-release|free-block|client-overflow\n",
                     argv[0]);
        return 2;
    }
    return 0;
}
