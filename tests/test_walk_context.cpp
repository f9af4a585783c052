// kesp_walk_context: every block of a context attributed to its owner, and
// the inside of every client block, held against the context's and the
// clients' own figures.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "creation.h"
#include "test_kesp_support.h"

namespace {

std::vector<kesp_walk_entry> walk_all(kesp_context *context)
{
    std::vector<kesp_walk_entry> out;
    const int rc = kesp_walk_context(
        context,
        [](void *ctx, const kesp_walk_entry *e) {
            static_cast<std::vector<kesp_walk_entry> *>(ctx)->push_back(*e);
            return 0;
        },
        &out);
    EXPECT_EQ(rc, 0);
    return out;
}

bool is_context_block(uint32_t kind)
{
    return kind <= KESP_WALK_UNOWNED;
}

struct Piece {
    uint32_t kind;
    uint64_t offset; // from the context's first block
    uint64_t size;
    bool operator==(const Piece &) const = default;
};

void PrintTo(const Piece &p, std::ostream *os)
{
    *os << "{kind " << p.kind << ", +" << p.offset << ", " << p.size << "}";
}

struct Figures {
    uint64_t used = 0, free = 0, expansions = 0;
};

// The walk against everything else the context tells: the context blocks
// tile its static buddy in address order and their free ones add up to its
// free size; every client has exactly one own block, at its record, and one
// expansion block per further region of its heap; the pieces inside a client
// block tile it, and its heap's blocks add up to the client's usage and
// working size, each used one looked up to its size by kesp_get_size.
void expect_walk_agrees(kesp_context *context)
{
    const std::vector<kesp_walk_entry> entries = walk_all(context);
    const std::vector<kesp_client *> clients = client_list(context);
    const uintptr_t base = sbuddy_of(context->static_buddy).base;
    std::map<kesp_client *, Figures> seen;
    std::map<kesp_client *, int> own_blocks;
    uintptr_t next = base, inner = 0, inner_end = 0;
    uint64_t total = 0, free_bytes = 0;
    for (const kesp_walk_entry &e : entries) {
        const uintptr_t a = addr_of(e.address);
        if (is_context_block(e.kind)) {
            ASSERT_EQ(inner, inner_end) << "pieces do not fill the previous client block";
            ASSERT_EQ(a, next) << "context blocks do not tile";
            next = a + e.size;
            total += e.size;
            if (e.kind == KESP_WALK_FREE) {
                free_bytes += e.size;
                ASSERT_EQ(e.client, nullptr);
                inner = inner_end = 0;
                continue;
            }
            ASSERT_NE(e.kind, KESP_WALK_UNOWNED);
            ASSERT_LT(e.client_index, clients.size());
            ASSERT_EQ(e.client, clients[e.client_index]);
            if (e.kind == KESP_WALK_CLIENT) {
                ++own_blocks[e.client];
                ASSERT_EQ(addr_of(e.client), a);
                ASSERT_EQ(e.size, context->granule);
            } else {
                ++seen[e.client].expansions;
            }
            inner = a;
            inner_end = a + e.size;
            continue;
        }
        ASSERT_EQ(a, inner) << "pieces do not tile their client block";
        ASSERT_LE(a + e.size, inner_end);
        ASSERT_EQ(e.client, clients[e.client_index]);
        inner = a + e.size;
        if (e.kind == KESP_WALK_HEAP_USED) {
            ASSERT_EQ(kesp_get_size(e.client, e.address), e.size);
            seen[e.client].used += e.size;
        } else if (e.kind == KESP_WALK_HEAP_FREE) {
            ASSERT_EQ(kesp_get_size(e.client, e.address), 0u);
            seen[e.client].free += e.size;
        } else {
            ASSERT_EQ(e.kind, KESP_WALK_OVERHEAD);
        }
    }
    ASSERT_EQ(inner, inner_end);
    EXPECT_EQ(total, kesp_get_total_size(context));
    EXPECT_EQ(free_bytes, kesp_get_free_size(context));
    for (kesp_client *c : clients) {
        EXPECT_EQ(own_blocks[c], 1);
        const ebuddy *heap = reinterpret_cast<const ebuddy *>(c->heap);
        EXPECT_EQ(seen[c].expansions, heap->region_count - 1);
        EXPECT_EQ(seen[c].used, kesp_get_client_usage(c));
        EXPECT_EQ(seen[c].used + seen[c].free, kesp_get_client_working_size(c));
    }
}

class ContextWalk : public testing::Test {
protected:
    Arena arena{1 << 20};
    kesp_context *context = nullptr;
    uintptr_t base = 0;

    void SetUp() override
    {
        context = kesp_create_context(arena.data(), arena.size(), 64, 4096, 0);
        ASSERT_NE(context, nullptr);
        base = sbuddy_of(context->static_buddy).base;
    }
    void TearDown() override { kesp_delete_context(context); }

    std::vector<Piece> pieces_from(uintptr_t start, size_t count)
    {
        std::vector<Piece> out;
        for (const kesp_walk_entry &e : walk_all(context))
            if (addr_of(e.address) >= start && out.size() < count)
                out.push_back({e.kind, addr_of(e.address) - base, e.size});
        return out;
    }
};

// A new client's block, as the layout fixes it for granule 4096 and client
// blocks of 64: the record (32), the heap header (88), a table of 14 entries
// (448), the embedded static buddy's header, lists and map up to +832, then
// its blocks of 64, 128, 1024 and 2048 bytes, all free.
TEST_F(ContextWalk, NewClientBlockShowsRecordsThenFreeHeapBlocks)
{
    kesp_client *c = kesp_create_client(context);
    ASSERT_NE(c, nullptr);
    const uint64_t at = addr_of(c) - base;
    EXPECT_EQ(pieces_from(addr_of(c), 6), (std::vector<Piece>{{KESP_WALK_CLIENT, at, 4096},
                                                              {KESP_WALK_OVERHEAD, at, 832},
                                                              {KESP_WALK_HEAP_FREE, at + 832, 64},
                                                              {KESP_WALK_HEAP_FREE, at + 896, 128},
                                                              {KESP_WALK_HEAP_FREE, at + 1024, 1024},
                                                              {KESP_WALK_HEAP_FREE, at + 2048, 2048}}));
    void *p = kesp_alloc(c, 100);
    EXPECT_EQ(addr_of(p) - base, at + 896);
    EXPECT_EQ(pieces_from(addr_of(c) + 896, 1), (std::vector<Piece>{{KESP_WALK_HEAP_USED, at + 896, 128}}));
    expect_walk_agrees(context);
    kesp_delete_client(c);
}

// Clients interleaved, each grown several times; a block of the context that
// no client holds shows as unowned, with nothing inside it.
TEST_F(ContextWalk, BlocksGoToTheirOwnersThroughGrowthAndDeletion)
{
    kesp_client *a = kesp_create_client(context);
    kesp_client *b = kesp_create_client(context);
    kesp_client *c = kesp_create_client(context);
    ASSERT_TRUE(a && b && c);
    std::vector<void *> kept;
    for (uint64_t size : {3000u, 9000u, 100u, 40000u})
        for (kesp_client *k : {a, b, c})
            kept.push_back(kesp_alloc(k, size));
    expect_walk_agrees(context);
    kesp_delete_client(b);
    expect_walk_agrees(context);

    void *stray = buddy_alloc(context->static_buddy, 4096);
    ASSERT_NE(stray, nullptr);
    const std::vector<Piece> got = pieces_from(addr_of(stray), 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Piece{KESP_WALK_UNOWNED, addr_of(stray) - base, 4096}));
    EXPECT_TRUE(is_context_block(got[1].kind)) << "an unowned block has no pieces";
    buddy_free(context->static_buddy, stray);
    kesp_delete_client(a);
    kesp_delete_client(c);
}

TEST_F(ContextWalk, VisitorEndsTheWalkWithItsValue)
{
    kesp_client *c = kesp_create_client(context);
    ASSERT_NE(c, nullptr);
    const int all = static_cast<int>(walk_all(context).size());
    struct Stop {
        int calls, at;
    };
    for (int at : {1, 2, all}) {
        Stop s{0, at};
        EXPECT_EQ(kesp_walk_context(
                      context,
                      [](void *ctx, const kesp_walk_entry *) {
                          Stop *s = static_cast<Stop *>(ctx);
                          return ++s->calls == s->at ? 9 : 0;
                      },
                      &s),
                  9);
        EXPECT_EQ(s.calls, at);
    }
    kesp_delete_client(c);
}

// Seeded workloads over several clients of both heap shapes, the walk held
// against the figures after each phase.
TEST(ContextWalkRandom, AgreesWithTheFiguresThroughWorkloads)
{
    for (const uint32_t flags : {0u, KESP_FLAG_CONSERVATIVE}) {
        SCOPED_TRACE(flags);
        Arena arena(16 << 20, 0x1c0);
        kesp_context *context = context_with(arena.data(), arena.size(), 32, 4096, flags);
        ASSERT_NE(context, nullptr);
        std::mt19937_64 rng(flags + 5);
        std::vector<kesp_client *> clients;
        std::vector<std::pair<kesp_client *, void *>> live;
        for (int phase = 0; phase < 8; ++phase) {
            if (clients.size() < 5)
                clients.push_back(kesp_create_client(context));
            for (int step = 0; step < 800; ++step) {
                if (!live.empty() && rng() % 3 == 0) {
                    const size_t i = rng() % live.size();
                    kesp_free(live[i].first, live[i].second);
                    live[i] = live.back();
                    live.pop_back();
                    continue;
                }
                kesp_client *k = clients[rng() % clients.size()];
                if (void *p = kesp_alloc(k, 1 + rng() % (uint64_t{1} << (3 + rng() % 14))))
                    live.emplace_back(k, p);
            }
            ASSERT_NO_FATAL_FAILURE(expect_walk_agrees(context)) << "phase " << phase;
            if (phase == 5) {
                kesp_client *gone = clients[1];
                std::erase_if(live, [&](const auto &l) { return l.first == gone; });
                kesp_delete_client(gone);
                clients.erase(clients.begin() + 1);
            }
        }
        for (kesp_client *k : clients)
            kesp_delete_client(k);
        ASSERT_NO_FATAL_FAILURE(expect_walk_agrees(context));
        for (const kesp_walk_entry &e : walk_all(context))
            EXPECT_EQ(e.kind, KESP_WALK_FREE) << "a block outlived every client";
        kesp_delete_context(context);
    }
}

} // namespace
