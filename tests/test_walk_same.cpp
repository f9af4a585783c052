// kesp_walk_context against the walk it replaced, kept here as the reference:
// that one searched the whole client list, and each heap's region table
// through buddy_walk, for every allocated block of the context. Both walks
// run over the same contexts, in every locking mode, and must give the same
// entries in the same order with the same return value, whole and when the
// visitor ends them at chosen entries. The contexts are built so that the
// owners' marks cross the new walk's batches of 256: hundreds of clients,
// holes refilled so that list order is not address order, clients with
// dozens of interleaved regions, regions given back, deleted clients whose
// chunks came back as stray blocks with their stale records.
#include <gtest/gtest.h>

#include <string>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "creation.h"
#include "test_kesp_support.h"

namespace {

namespace reference {

constexpr int stop_walk = 2;

struct outer_walk {
    kesp_context *context;
    kesp_walk_fn visitor;
    void *ctx;
    int verdict;
};

struct region_search {
    uintptr_t lo, hi;
    bool found;
};

struct inner_walk {
    outer_walk *outer;
    kesp_walk_entry entry;
    uintptr_t lo, hi;
    uintptr_t cursor;
    bool inside;
};

bool report(outer_walk *w, const kesp_walk_entry &e)
{
    w->verdict = w->visitor(w->ctx, &e);
    return w->verdict == 0;
}

bool report_overhead(inner_walk *w, uintptr_t up_to)
{
    if (up_to <= w->cursor)
        return true;
    w->entry.kind = KESP_WALK_OVERHEAD;
    w->entry.address = reinterpret_cast<void *>(w->cursor);
    w->entry.size = up_to - w->cursor;
    w->cursor = up_to;
    return report(w->outer, w->entry);
}

int find_region(void *ctx, const buddy_walk_entry *e)
{
    region_search *s = static_cast<region_search *>(ctx);
    const uintptr_t start = reinterpret_cast<uintptr_t>(e->region_start);
    if (start >= s->lo && start < s->hi) {
        s->found = true;
        return stop_walk;
    }
    return BUDDY_WALK_SKIP_REGION;
}

int visit_heap(void *ctx, const buddy_walk_entry *e)
{
    inner_walk *w = static_cast<inner_walk *>(ctx);
    const uintptr_t start = reinterpret_cast<uintptr_t>(e->region_start);
    if (e->type == BUDDY_WALK_REGION) {
        if (start >= w->lo && start < w->hi) {
            w->inside = true;
            return 0;
        }
        return w->inside ? stop_walk : BUDDY_WALK_SKIP_REGION;
    }
    const uintptr_t a = reinterpret_cast<uintptr_t>(e->address);
    if (!report_overhead(w, a))
        return stop_walk;
    w->entry.kind = e->type == BUDDY_WALK_USED ? KESP_WALK_HEAP_USED : KESP_WALK_HEAP_FREE;
    w->entry.address = e->address;
    w->entry.size = e->size;
    w->cursor = a + e->size;
    return report(w->outer, w->entry) ? 0 : stop_walk;
}

kesp_client *owner_of(const kesp_context *context, uintptr_t lo, uint64_t size, uint32_t *index,
                      uint32_t *kind)
{
    uint32_t i = 0;
    for (const dlist_node *n = context->clients.next; n != &context->clients; n = n->next, ++i) {
        kesp_client *c = reinterpret_cast<kesp_client *>(const_cast<dlist_node *>(n));
        if (reinterpret_cast<uintptr_t>(c) == lo) {
            *index = i;
            *kind = KESP_WALK_CLIENT;
            return c;
        }
        region_search s{lo, lo + size, false};
        (void)buddy_walk(c->heap, find_region, &s);
        if (s.found) {
            *index = i;
            *kind = KESP_WALK_EXPANSION;
            return c;
        }
    }
    return nullptr;
}

int visit_context_block(void *ctx, const buddy_walk_entry *e)
{
    outer_walk *w = static_cast<outer_walk *>(ctx);
    if (e->type == BUDDY_WALK_REGION)
        return 0;
    kesp_walk_entry entry{KESP_WALK_FREE, UINT32_MAX, nullptr, e->address, e->size};
    if (e->type == BUDDY_WALK_FREE)
        return report(w, entry) ? 0 : stop_walk;
    const uintptr_t lo = reinterpret_cast<uintptr_t>(e->address);
    entry.client = owner_of(w->context, lo, e->size, &entry.client_index, &entry.kind);
    if (entry.client == nullptr)
        entry.kind = KESP_WALK_UNOWNED;
    if (!report(w, entry))
        return stop_walk;
    if (entry.client == nullptr || heaps_outside_context_lock(w->context))
        return 0;
    inner_walk inner{w, entry, lo, lo + e->size, lo, false};
    (void)buddy_walk(entry.client->heap, visit_heap, &inner);
    if (w->verdict == 0)
        (void)report_overhead(&inner, inner.hi);
    return w->verdict == 0 ? 0 : stop_walk;
}

int walk_context(kesp_context *context, kesp_walk_fn visitor, void *ctx)
{
    outer_walk w{context, visitor, ctx, 0};
    (void)buddy_walk(context->static_buddy, visit_context_block, &w);
    return w.verdict;
}

} // namespace reference

struct Seen {
    std::vector<kesp_walk_entry> entries;
    size_t stop_at; // the call that returns `verdict`; 0 for none
    int verdict;
};

int record(void *ctx, const kesp_walk_entry *e)
{
    Seen *s = static_cast<Seen *>(ctx);
    s->entries.push_back(*e);
    return s->entries.size() == s->stop_at ? s->verdict : 0;
}

bool same_entries(const std::vector<kesp_walk_entry> &a, const std::vector<kesp_walk_entry> &b, size_t *at)
{
    for (*at = 0; *at < a.size() && *at < b.size(); ++*at) {
        const kesp_walk_entry &x = a[*at], &y = b[*at];
        if (x.kind != y.kind || x.client_index != y.client_index || x.client != y.client ||
            x.address != y.address || x.size != y.size)
            return false;
    }
    return a.size() == b.size();
}

// Both walks whole, then both ended by the visitor at the first entry, the
// second, the last, and at entries spread over the walk (client blocks and
// the pieces inside them among them), each with a verdict of its own.
void expect_same_walk(kesp_context *context)
{
    Seen now{{}, 0, 0}, before{{}, 0, 0};
    const int rc = kesp_walk_context(context, record, &now);
    ASSERT_EQ(rc, reference::walk_context(context, record, &before));
    ASSERT_EQ(rc, 0);
    size_t at = 0;
    ASSERT_TRUE(same_entries(now.entries, before.entries, &at))
        << "entries differ at " << at << " of " << now.entries.size() << " (before: " << before.entries.size()
        << ")";
    const size_t n = now.entries.size();
    ASSERT_GT(n, 0u);
    std::vector<size_t> stops{1, 2, n};
    for (size_t k = 1; k < 12; ++k)
        stops.push_back(1 + n * k / 12);
    for (size_t i = 1; i < n && stops.size() < 24; ++i)
        if (now.entries[i].kind == KESP_WALK_EXPANSION || now.entries[i - 1].kind == KESP_WALK_CLIENT)
            stops.push_back(i + 1);
    for (const size_t stop : stops) {
        const int verdict = 3 + static_cast<int>(stop % 50);
        Seen a{{}, stop, verdict}, b{{}, stop, verdict};
        EXPECT_EQ(kesp_walk_context(context, record, &a), verdict) << "stop at " << stop;
        EXPECT_EQ(reference::walk_context(context, record, &b), verdict) << "stop at " << stop;
        EXPECT_EQ(a.entries.size(), stop);
        EXPECT_TRUE(same_entries(a.entries, b.entries, &at)) << "stop at " << stop << ": differ at " << at;
    }
}

constexpr uint32_t modes[] = {0, KESP_FLAG_CONSERVATIVE, KESP_FLAG_LOCKING,
                              KESP_FLAG_CLIENT_LOCKS | KESP_FLAG_CONSERVATIVE, KESP_FLAG_OWNED_CLIENTS};

class SameWalk : public testing::TestWithParam<uint32_t> {
protected:
    Arena arena{48 << 20};
    kesp_context *context = nullptr;
    std::vector<kesp_client *> clients; // live, oldest first

    void SetUp() override
    {
        context = context_with(arena.data(), arena.size(), 32, 4096, GetParam());
        ASSERT_NE(context, nullptr);
    }
    void TearDown() override
    {
        for (kesp_client *c : clients)
            kesp_delete_client(c);
        kesp_delete_context(context);
    }
    void add_clients(size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            clients.push_back(kesp_create_client(context));
            ASSERT_NE(clients.back(), nullptr);
        }
    }
    void remove_client(size_t i)
    {
        kesp_delete_client(clients[i]);
        clients.erase(clients.begin() + static_cast<ptrdiff_t>(i));
    }
};

// Fresh clients take two marks each (record, embedded region): 127, 128 and
// 129 clients end just before, exactly at and just after one full batch, 300
// take three batches.
TEST_P(SameWalk, FreshClientsAroundTheBatchSize)
{
    size_t total = 0;
    for (const size_t n : {1u, 127u, 128u, 129u, 300u}) {
        add_clients(n - total);
        total = n;
        SCOPED_TRACE(n);
        ASSERT_NO_FATAL_FAILURE(expect_same_walk(context));
    }
}

// Deleting every third of 400 clients leaves holes low in the context that
// later clients fill, so list order and address order part; stray blocks of
// the context taken from the holes hold deleted clients' stale records, and
// a larger stray block lies among the clients.
TEST_P(SameWalk, HolesRefilledOutOfOrderAndStrayBlocks)
{
    add_clients(400);
    std::vector<void *> deleted;
    for (size_t i = clients.size(); i-- > 0;)
        if (i % 3 == 1) {
            deleted.push_back(clients[i]);
            remove_client(i);
        }
    ASSERT_NO_FATAL_FAILURE(expect_same_walk(context));
    add_clients(100);
    std::vector<void *> strays;
    size_t on_stale_records = 0;
    for (int i = 0; i < 12; ++i) {
        strays.push_back(buddy_alloc(context->static_buddy, 4096));
        ASSERT_NE(strays.back(), nullptr);
        on_stale_records += std::find(deleted.begin(), deleted.end(), strays.back()) != deleted.end();
    }
    EXPECT_GT(on_stale_records, 0u);
    strays.push_back(buddy_alloc(context->static_buddy, 3 * 4096));
    ASSERT_NE(strays.back(), nullptr);
    add_clients(30);
    ASSERT_NO_FATAL_FAILURE(expect_same_walk(context));
    for (void *p : strays)
        buddy_free(context->static_buddy, p);
}

// Clients growing in turns, so that every client's regions lie between the
// others', then regions emptied (given back) and clients deleted with them.
TEST_P(SameWalk, InterleavedGrowthAndRegionsGivenBack)
{
    add_clients(90);
    std::mt19937_64 rng(GetParam() + 11);
    std::vector<std::pair<kesp_client *, void *>> live;
    for (int round = 0; round < 6; ++round)
        for (kesp_client *c : clients)
            if (void *p = kesp_alloc(c, 500 + rng() % (2000u << round)))
                live.emplace_back(c, p);
    ASSERT_NO_FATAL_FAILURE(expect_same_walk(context));
    for (size_t i = live.size(); i-- > 0;)
        if (rng() % 2 == 0) {
            kesp_free(live[i].first, live[i].second);
            live.erase(live.begin() + static_cast<ptrdiff_t>(i));
        }
    for (kesp_client *c : clients)
        (void)kesp_trim_client(c);
    for (size_t i = clients.size(); i-- > 0;)
        if (i % 4 == 2) {
            std::erase_if(live, [&](const auto &l) { return l.first == clients[i]; });
            remove_client(i);
        }
    ASSERT_NO_FATAL_FAILURE(expect_same_walk(context));
}

// A few clients whose growth is capped to small regions, so each holds
// dozens, interleaved with each other and with plain clients; then every
// other block freed, which gives whole regions back and leaves the tables
// with their entries in new places.
TEST_P(SameWalk, ClientsWithManyRegions)
{
    add_clients(20);
    kesp_client_options options{};
    options.size = sizeof options;
    options.expansion_flags =
        KESP_CLIENT_EXPANSION_GIVEN | BUDDY_EXPAND_RELEASE | BUDDY_EXPAND_POW2 | BUDDY_EXPAND_FALLBACK;
    options.region_max = 100;
    options.region_cap = 16384;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(kesp_create_client_with(context, &options));
        ASSERT_NE(clients.back(), nullptr);
    }
    add_clients(20);
    std::vector<std::pair<kesp_client *, void *>> live;
    for (int round = 0; round < 90; ++round)
        for (size_t i = 20; i < 24; ++i)
            if (void *p = kesp_alloc(clients[i], 5000 + 30 * static_cast<uint64_t>(round)))
                live.emplace_back(clients[i], p);
    for (size_t i = 20; i < 24; ++i)
        EXPECT_GT(reinterpret_cast<const ebuddy *>(clients[i]->heap)->region_count, 60u);
    ASSERT_NO_FATAL_FAILURE(expect_same_walk(context));
    for (size_t i = 0; i < live.size(); i += 2)
        kesp_free(live[i].first, live[i].second);
    ASSERT_NO_FATAL_FAILURE(expect_same_walk(context));
}

// Seeded churn: clients created and deleted, blocks taken and released,
// trims, and the two walks compared after every phase.
TEST_P(SameWalk, AgreeThroughRandomChurn)
{
    SKIP_SLOW_IN_CHECKED_BUILD();
    std::mt19937_64 rng(GetParam() * 7 + 1);
    std::vector<std::pair<kesp_client *, void *>> live;
    for (int phase = 0; phase < 6; ++phase) {
        add_clients(40 + rng() % 60);
        for (int step = 0; step < 3000; ++step) {
            if (!live.empty() && rng() % 3 == 0) {
                const size_t i = rng() % live.size();
                kesp_free(live[i].first, live[i].second);
                live[i] = live.back();
                live.pop_back();
                continue;
            }
            kesp_client *c = clients[rng() % clients.size()];
            if (void *p = kesp_alloc(c, 1 + rng() % (uint64_t{1} << (4 + rng() % 13))))
                live.emplace_back(c, p);
        }
        for (int k = 0; k < 25 && !clients.empty(); ++k) {
            const size_t i = rng() % clients.size();
            std::erase_if(live, [&](const auto &l) { return l.first == clients[i]; });
            remove_client(i);
        }
        if (phase % 2 == 1)
            for (kesp_client *c : clients)
                (void)kesp_trim_client(c);
        SCOPED_TRACE(phase);
        ASSERT_NO_FATAL_FAILURE(expect_same_walk(context));
    }
}

// The rows of `modes`, in order.
std::string mode_name(const testing::TestParamInfo<uint32_t> &info)
{
    static constexpr const char *names[] = {"Unlocked", "Conservative", "SingleLock", "ClientLocksConservative",
                                            "OwnedClients"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Modes, SameWalk, testing::ValuesIn(modes), mode_name);

} // namespace
