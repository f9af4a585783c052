// kesp_check_context and kesp_check_client on unlocked contexts: a context
// that a long random workload leaves is clean at every point; each
// corruption of a context, its client list, a client record, a heap or the
// context's blocks is reported with its code by both checks (each within
// its own reach), and neither check changes a byte; and a stale handle's
// second deletion, which the context itself cannot tell, is found.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "creation.h"
#include "arena.h"
#include "kesp.h"
#include "reports.h"
#include "test_kesp_support.h"

namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t granule = 4096;

ebuddy &heap_of(kesp_client *c)
{
    return *reinterpret_cast<ebuddy *>(c->heap);
}

kesp_client_ext &ext_of_client(kesp_client *c)
{
    return *reinterpret_cast<kesp_client_ext *>(c);
}

// The heap's first growth region: the first entry that is not its own.
ebuddy_region &growth(kesp_client *c)
{
    ebuddy &e = heap_of(c);
    for (uint64_t i = 0; i < e.region_count; ++i)
        if (e.regions()[i].start != e.own_start)
            return e.regions()[i];
    ADD_FAILURE() << "the client never grew";
    return e.regions()[0];
}

uint64_t index_of(kesp_client *c, const ebuddy_region &r)
{
    return static_cast<uint64_t>(&r - heap_of(c).regions());
}

// Takes entry i out of a heap's table as a give-back would, leaving the
// region's context block allocated.
void drop_entry(kesp_client *c, uint64_t i)
{
    ebuddy &e = heap_of(c);
    std::memmove(e.regions() + i, e.regions() + i + 1, (e.region_count - i - 1) * sizeof(ebuddy_region));
    --e.region_count;
    e.current = 0;
}

// Enters a copy of `r` into a heap's table, in address order.
void add_entry(kesp_client *c, const ebuddy_region &r)
{
    ebuddy &e = heap_of(c);
    uint64_t at = 0;
    while (at < e.region_count && e.regions()[at].start < r.start)
        ++at;
    std::memmove(e.regions() + at + 1, e.regions() + at, (e.region_count - at) * sizeof(ebuddy_region));
    e.regions()[at] = r;
    ++e.region_count;
}

// A 1 MiB unlocked context at a multiple of 1 MiB with three clients, in
// list order: `plain` (short record) with a block in its own region and one
// in a growth region; `configured` (options: regions double and go back
// when empty) with a block in a growth region; `third`, short, never grown,
// with one block. `other` is a second context, for a record pointing there.
struct Patient {
    Patient()
    {
        context = kesp_create_context(arena.data(), MiB, 16, granule, 0);
        other = kesp_create_context(other_arena.data(), 64 * 1024, 16, granule, 0);
        plain = kesp_create_client(context);
        const kesp_client_options options{sizeof options, 0, 0, 0, 0, 0};
        configured = kesp_create_client_with(context, &options);
        third = kesp_create_client(context);
        small = kesp_alloc(plain, 100);
        large = kesp_alloc(plain, 20000);
        grown = kesp_alloc(configured, 10000);
        single = kesp_alloc(third, 300);
    }

    bool ready() const
    {
        return context != nullptr && other != nullptr && plain != nullptr && configured != nullptr &&
               third != nullptr && small != nullptr && large != nullptr && grown != nullptr && single != nullptr &&
               heap_of(plain).region_count == 2 && heap_of(configured).region_count == 2 &&
               heap_of(third).region_count == 1;
    }

    const sbuddy &context_buddy() const { return sbuddy_of(context->static_buddy); }

    // The map byte of `address` in the region of `c`'s heap that holds it.
    uint8_t &heap_map(kesp_client *c, const void *address)
    {
        const ebuddy &e = heap_of(c);
        const uintptr_t a = addr_of(address);
        for (uint64_t i = 0; i < e.region_count; ++i) {
            const sbuddy &b = sbuddy_of(e.regions()[i].static_buddy);
            if (a >= b.base && a - b.base < b.total_size)
                return b.map[(a - b.base) >> b.min_shift];
        }
        ADD_FAILURE() << "no region holds the address";
        return spare;
    }

    Arena arena{MiB};
    Arena other_arena{64 * 1024};
    kesp_context *context = nullptr;
    kesp_context *other = nullptr;
    kesp_client *plain = nullptr;
    kesp_client *configured = nullptr;
    kesp_client *third = nullptr;
    void *small = nullptr;
    void *large = nullptr;
    void *grown = nullptr;
    void *single = nullptr;
    uint8_t spare = 0; // what a failed heap_map lets a case write to
};

struct Corruption {
    const char *name;
    std::function<void(Patient &)> apply;
    int context_code;                           // what kesp_check_context reports
    std::function<kesp_client *(Patient &)> on; // the client kesp_check_client is asked about
    int client_code;                            // and what it reports
};

void PrintTo(const Corruption &c, std::ostream *os)
{
    *os << c.name;
}

kesp_client *plain(Patient &p)
{
    return p.plain;
}
kesp_client *configured(Patient &p)
{
    return p.configured;
}
kesp_client *third(Patient &p)
{
    return p.third;
}

const Corruption corruptions[] = {
    {"healthy", [](Patient &) {}, KESP_CHECK_OK, plain, KESP_CHECK_OK},

    // The context's record: read before any lock, so a record that claims
    // a lock it has no semaphore for is reported, not waited on.
    {"flag_beyond_the_supported", [](Patient &p) { p.context->flags |= 32; }, KESP_CHECK_RECORD, plain,
     KESP_CHECK_RECORD},
    {"client_mode_without_the_lock", [](Patient &p) { p.context->flags |= KESP_FLAG_OWNED_CLIENTS; },
     KESP_CHECK_RECORD, third, KESP_CHECK_RECORD},
    {"lock_without_a_semaphore", [](Patient &p) { p.context->flags |= KESP_FLAG_LOCKING; }, KESP_CHECK_RECORD,
     plain, KESP_CHECK_RECORD},
    {"semaphore_without_the_lock", [](Patient &p) { p.context->sem = 0x5e3a0001; }, KESP_CHECK_RECORD, plain,
     KESP_CHECK_RECORD},
    {"granule_not_a_power_of_two",
     [](Patient &p) { p.context->granule = p.context->client_chunk = 3 * 1024; }, KESP_CHECK_RECORD, plain,
     KESP_CHECK_RECORD},
    // A power of two, but not the static buddy's unit.
    {"granule_unlike_the_static_buddy",
     [](Patient &p) { p.context->granule = p.context->client_chunk = 2 * granule; }, KESP_CHECK_RECORD, plain,
     KESP_CHECK_RECORD},
    {"client_chunk_not_the_granule", [](Patient &p) { p.context->client_chunk = 2 * granule; },
     KESP_CHECK_RECORD, plain, KESP_CHECK_RECORD},
    {"smallest_client_block_above_the_granule", [](Patient &p) { p.context->client_min_block = 2 * granule; },
     KESP_CHECK_RECORD, plain, KESP_CHECK_RECORD},
    {"total_size_unlike_the_static_buddy", [](Patient &p) { p.context->total_size -= granule; },
     KESP_CHECK_RECORD, plain, KESP_CHECK_RECORD},
    {"long_records_outside_the_client_modes",
     [](Patient &p) { p.context->client_hdr_size = sizeof(kesp_client_ext); }, KESP_CHECK_RECORD, configured,
     KESP_CHECK_RECORD},
    {"static_buddy_off_the_record",
     [](Patient &p) { p.context->static_buddy = reinterpret_cast<buddy_allocator *>(addr_of(p.context) + 96); },
     KESP_CHECK_RECORD, plain, KESP_CHECK_RECORD},

    // The static buddy: a client's check looks up its blocks there, so it
    // checks the static buddy too.
    {"static_free_block_off_its_list",
     [](Patient &p) {
         for (unsigned k = 0; k < p.context_buddy().order_count; ++k)
             if (!free_list(p.context->static_buddy, k).empty()) {
                 dlist_remove(reinterpret_cast<dlist_node *>(free_list(p.context->static_buddy, k).front()));
                 return;
             }
     },
     KESP_CHECK_STATIC_BUDDY, third, KESP_CHECK_STATIC_BUDDY},

    // The client list. A client's check walks it to find the client, and
    // meets a break before or after the client alike.
    {"link_outside_the_blocks",
     [](Patient &p) { p.plain->link.next = reinterpret_cast<dlist_node *>(p.context); }, KESP_CHECK_CLIENT_LIST,
     third, KESP_CHECK_CLIENT_LIST},
    {"link_off_a_granule",
     [](Patient &p) { p.configured->link.next = reinterpret_cast<dlist_node *>(addr_of(p.third) + 64); },
     KESP_CHECK_CLIENT_LIST, plain, KESP_CHECK_CLIENT_LIST},
    {"back_link_not_mirrored", [](Patient &p) { p.third->link.prev = &p.plain->link; }, KESP_CHECK_CLIENT_LIST,
     plain, KESP_CHECK_CLIENT_LIST},
    {"head_back_link_not_the_last", [](Patient &p) { p.context->clients.prev = &p.plain->link; },
     KESP_CHECK_CLIENT_LIST, plain, KESP_CHECK_CLIENT_LIST},
    // A ring that misses the head: consistent links everywhere else.
    {"cycle_without_the_head",
     [](Patient &p) {
         p.third->link.next = &p.plain->link;
         p.plain->link.prev = &p.third->link;
     },
     KESP_CHECK_CLIENT_LIST, configured, KESP_CHECK_CLIENT_LIST},

    // Client records.
    {"client_of_another_context", [](Patient &p) { p.configured->context = p.other; }, KESP_CHECK_CLIENT_RECORD,
     configured, KESP_CHECK_CLIENT_RECORD},
    {"heap_not_behind_the_record",
     [](Patient &p) { p.third->heap = reinterpret_cast<buddy_allocator *>(addr_of(p.third) + 48); },
     KESP_CHECK_CLIENT_RECORD, third, KESP_CHECK_CLIENT_RECORD},
    {"semaphore_without_client_locks", [](Patient &p) { ext_of_client(p.configured).sem = 0x5e3a0002; },
     KESP_CHECK_CLIENT_RECORD, configured, KESP_CHECK_CLIENT_RECORD},
    {"options_unlike_the_heap",
     [](Patient &p) { ext_of_client(p.configured).expansion_flags ^= BUDDY_EXPAND_RELEASE; },
     KESP_CHECK_CLIENT_RECORD, configured, KESP_CHECK_CLIENT_RECORD},
    // A mark that would make the next growth skip the context lock.
    {"call_left_in_progress", [](Patient &p) { ext_of_client(p.configured).held = client_holds_context; },
     KESP_CHECK_CLIENT_RECORD, configured, KESP_CHECK_CLIENT_RECORD},

    // Heaps. A table that claims more entries than its block holds is
    // refused before buddy_check would read them.
    {"table_larger_than_the_block", [](Patient &p) { heap_of(p.plain).region_max = 4096; },
     KESP_CHECK_CLIENT_HEAP, plain, KESP_CHECK_CLIENT_HEAP},
    {"own_region_past_the_block", [](Patient &p) { heap_of(p.third).regions()[0].end += granule; },
     KESP_CHECK_CLIENT_HEAP, third, KESP_CHECK_CLIENT_HEAP},
    {"heap_map_byte_lost",
     [](Patient &p) { (&p.heap_map(p.plain, p.large))[1] = 0; }, KESP_CHECK_CLIENT_HEAP, plain,
     KESP_CHECK_CLIENT_HEAP},
    {"region_live_count", [](Patient &p) { growth(p.configured).live += 1; }, KESP_CHECK_CLIENT_HEAP,
     configured, KESP_CHECK_CLIENT_HEAP},

    // Ownership. A block of the context that no client holds: each client
    // on its own is sound, only the context sees it.
    {"block_no_client_holds",
     [](Patient &p) { EXPECT_NE(buddy_alloc(p.context->static_buddy, granule), nullptr); },
     KESP_CHECK_OWNERSHIP, plain, KESP_CHECK_OK},
    // Off the list, a client is not live: its blocks are left to no one.
    {"client_dropped_from_the_list", [](Patient &p) { dlist_remove(&p.configured->link); },
     KESP_CHECK_OWNERSHIP, configured, KESP_CHECK_OWNERSHIP},
    {"region_past_its_block",
     [](Patient &p) {
         ebuddy_region &r = growth(p.plain);
         r.end = r.start + std::bit_ceil(r.end - r.start) + 16;
     },
     KESP_CHECK_OWNERSHIP, plain, KESP_CHECK_OWNERSHIP},
    // Two clients claim the same region. kesp_check_client does not look at
    // other clients, so `third` alone looks sound.
    {"region_claimed_twice", [](Patient &p) { add_entry(p.third, growth(p.plain)); }, KESP_CHECK_OWNERSHIP,
     third, KESP_CHECK_OK},
    // As many claims as allocated blocks, but not the same blocks: one
    // claimed twice, one by nobody. Only the fingerprint tells.
    {"claims_as_many_as_blocks_but_others",
     [](Patient &p) {
         drop_entry(p.configured, index_of(p.configured, growth(p.configured)));
         add_entry(p.third, growth(p.plain));
     },
     KESP_CHECK_OWNERSHIP, configured, KESP_CHECK_OK},

    // Sizes against the options.
    {"limit_below_a_grown_heap", [](Patient &p) { ext_of_client(p.configured).limit = granule; },
     KESP_CHECK_SIZES, configured, KESP_CHECK_SIZES},
    {"region_above_its_cap", [](Patient &p) { ext_of_client(p.configured).region_cap = granule; },
     KESP_CHECK_SIZES, configured, KESP_CHECK_SIZES},
};

class CheckCorruption : public ::testing::TestWithParam<Corruption> {};

INSTANTIATE_TEST_SUITE_P(Cases, CheckCorruption, ::testing::ValuesIn(corruptions),
                         [](const ::testing::TestParamInfo<Corruption> &info) { return info.param.name; });

TEST_P(CheckCorruption, IsReportedWithItsCodeAndNothingChanges)
{
    Patient p;
    ASSERT_TRUE(p.ready());
    GetParam().apply(p);
    const std::vector<uint8_t> before = p.arena.snapshot();
    const std::vector<uint8_t> other_before = p.other_arena.snapshot();
    EXPECT_EQ(kesp_check_context(p.context), GetParam().context_code);
    EXPECT_EQ(kesp_check_client(GetParam().on(p)), GetParam().client_code);
    EXPECT_TRUE(p.arena.snapshot() == before) << "a check wrote to the area";
    EXPECT_TRUE(p.other_arena.snapshot() == other_before);
}

TEST(Check, NullIsAFinding)
{
    EXPECT_EQ(kesp_check_context(nullptr), KESP_CHECK_RECORD);
    EXPECT_EQ(kesp_check_client(nullptr), KESP_CHECK_CLIENT_RECORD);
}

// A stale handle deleted a second time deletes whichever client reused its
// block. The context is consistent by its own lights (all of its memory
// free), but the client whose block it was is not live any more, and once
// its holder goes on and its heap grows, the context holds a block that no
// live client does.
TEST(Check, StaleDeletionIsFound)
{
    Arena arena(MiB);
    kesp_context *context = kesp_create_context(arena.data(), MiB, 16, granule, 0);
    ASSERT_NE(context, nullptr);
    kesp_client *first = kesp_create_client(context);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(kesp_alloc(first, 20000), nullptr);
    kesp_delete_client(first);
    kesp_client *second = kesp_create_client(context);
    ASSERT_EQ(second, first) << "the new client reuses the block";
    ASSERT_NE(kesp_alloc(second, 100), nullptr);
    ASSERT_EQ(kesp_check_client(second), KESP_CHECK_OK);

    kesp_delete_client(first); // the stale handle
    EXPECT_EQ(kesp_get_free_size(context), kesp_get_total_size(context));
    EXPECT_EQ(kesp_check_context(context), KESP_CHECK_OK);
    EXPECT_EQ(kesp_check_client(second), KESP_CHECK_OWNERSHIP);

    void *p = kesp_alloc(second, 20000);
    ASSERT_NE(p, nullptr);
    ASSERT_GE(addr_of(p), addr_of(second) + granule) << "the growth region left the stale client's block alone";
    EXPECT_EQ(kesp_check_context(context), KESP_CHECK_OWNERSHIP);
    EXPECT_EQ(kesp_check_client(second), KESP_CHECK_OWNERSHIP);
}

// Deleting the same client twice with nothing between: the freed record's
// links are now the static buddy's free-list links. A hardened build finds
// that they are no client-list links and refuses the second deletion;
// without hardening it unlinks the freed block from the free list.
TEST(Check, SecondDeletionOfAFreedClientIsFound)
{
    Arena arena(MiB);
    kesp_context *context = kesp_create_context(arena.data(), MiB, 16, granule, 0);
    ASSERT_NE(context, nullptr);
    kesp_client *keep = kesp_create_client(context);
    kesp_client *gone = kesp_create_client(context);
    ASSERT_NE(keep, nullptr);
    ASSERT_NE(gone, nullptr);
    kesp_delete_client(gone);
    ASSERT_EQ(kesp_check_context(context), KESP_CHECK_OK);
#if KESP_HARDENING
    {
        ReportLog log(1);
        kesp_delete_client(gone);
        ASSERT_FALSE(log.entries.empty());
        EXPECT_EQ(log.entries.back().check, KESP_CHECK_CLIENT_LIST);
        EXPECT_EQ(log.entries.back().function, "kesp_delete_client");
    }
    EXPECT_EQ(kesp_check_context(context), KESP_CHECK_OK);
    EXPECT_EQ(kesp_check_client(keep), KESP_CHECK_OK);
#else
    kesp_delete_client(gone);
    EXPECT_EQ(kesp_check_context(context), KESP_CHECK_STATIC_BUDDY);
    EXPECT_EQ(kesp_check_client(keep), KESP_CHECK_STATIC_BUDDY);
#endif
}

// A long random workload over clients of both kinds: plain ones, and ones
// with options whose regions double, go back when empty, are capped or
// limited; with allocations, releases, resizes, trims, deletions and
// re-creations. Both checks stay clean throughout and the blocks keep their
// contents.
class CheckRandom : public ::testing::TestWithParam<uint32_t> {};

INSTANTIATE_TEST_SUITE_P(Flags, CheckRandom, ::testing::Values(0u, KESP_FLAG_CONSERVATIVE),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                             return info.param ? std::string("Conservative") : std::string("Default");
                         });

TEST_P(CheckRandom, StaysCleanThroughALongWorkload)
{
    constexpr uint64_t area_size = 4 * MiB;
    constexpr int steps = 6000;
    Arena arena(area_size, 0x1240);
    kesp_context *context = context_with(arena.data(), area_size, 16, granule, GetParam());
    ASSERT_NE(context, nullptr);
    std::mt19937_64 rng(0x636b6b70u + GetParam());

    const kesp_client_options shapes[] = {
        {sizeof(kesp_client_options), 0, 0, 0, 0, 0},
        {sizeof(kesp_client_options), 0, 0, 0, 64 * 1024, 0},
        {sizeof(kesp_client_options), 0, 0, 0, 0, 256 * 1024},
        {sizeof(kesp_client_options), KESP_CLIENT_EXPANSION_GIVEN | BUDDY_EXPAND_LARGE | BUDDY_EXPAND_POW2, 0, 8, 0,
         0},
    };
    const auto create = [&](uint64_t which) {
        return which % 5 == 4 ? kesp_create_client(context) : kesp_create_client_with(context, &shapes[which % 5]);
    };
    std::vector<kesp_client *> clients;
    for (uint64_t i = 0; i < 6; ++i) {
        clients.push_back(create(i));
        ASSERT_NE(clients.back(), nullptr);
    }
    LiveBlocks live; // owner: the client's index
    uint64_t checks = 0;
    const auto forget = [&](uint64_t owner) {
        for (auto it = live.blocks.begin(); it != live.blocks.end();) {
            ASSERT_TRUE(live.intact(it->first, it->second));
            it = it->second.owner == owner ? live.blocks.erase(it) : std::next(it);
        }
    };

    for (int step = 0; step < steps; ++step) {
        const uint64_t who = rng() % clients.size();
        kesp_client *c = clients[who];
        const unsigned action = rng() % 100;
        if (action < 50) {
            const uint64_t request = (uint64_t{1} << (rng() % 17)) + rng() % 100;
            void *p = kesp_alloc(c, request);
            if (p != nullptr) {
                ASSERT_TRUE(live.add(addr_of(p), kesp_get_size(c, p), who));
            }
        } else if (action < 85) {
            auto it = live.blocks.lower_bound(rng() % area_size + arena.addr());
            if (it == live.blocks.end())
                continue;
            kesp_client *owner = clients[it->second.owner];
            const bool resize = action >= 78;
            const uintptr_t a = it->first;
            if (resize) {
                void *p = kesp_realloc(owner, ptr_at(a), rng() % 40000);
                if (p != nullptr) {
                    ASSERT_TRUE(live.resize(it, addr_of(p), kesp_get_size(owner, p), it->second.owner));
                } else if (kesp_get_size(owner, ptr_at(a)) == 0) {
                    live.blocks.erase(it);
                }
            } else {
                ASSERT_TRUE(live.remove(it));
                kesp_free(owner, ptr_at(a));
            }
        } else if (action < 92) {
            (void)kesp_trim_client(c);
        } else if (action < 95) {
            forget(who);
            kesp_delete_client(c);
            clients[who] = create(rng());
            ASSERT_NE(clients[who], nullptr);
        }
        if (step % 16 == 0 || action >= 85) {
            ++checks;
            ASSERT_EQ(kesp_check_context(context), KESP_CHECK_OK) << "step " << step;
            ASSERT_EQ(kesp_check_client(clients[rng() % clients.size()]), KESP_CHECK_OK) << "step " << step;
        }
    }
    EXPECT_GT(checks, 500u);
    for (kesp_client *c : clients) {
        EXPECT_EQ(kesp_check_client(c), KESP_CHECK_OK);
        kesp_delete_client(c);
    }
    EXPECT_EQ(kesp_check_context(context), KESP_CHECK_OK);
    EXPECT_EQ(kesp_get_free_size(context), kesp_get_total_size(context));
}

} // namespace
