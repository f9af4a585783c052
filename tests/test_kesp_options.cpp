// Clients with options: the records they accept and refuse, the regions a
// policy produces, the working-size limit and the region cap at their edges,
// trimming, and how far a client with default options reaches into its
// context.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "arena.h"
#include "kesp.h"
#include "test_kesp_support.h"

namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t granule = 4096;
constexpr uint32_t given = KESP_CLIENT_EXPANSION_GIVEN;

kesp_client_options options_with(uint32_t flags = 0, uint64_t region_max = 0, uint64_t cap = 0, uint64_t limit = 0)
{
    return {sizeof(kesp_client_options), flags, 0, region_max, cap, limit};
}

kesp_client_options options_of(kesp_client *client)
{
    kesp_client_options out{};
    out.size = sizeof out;
    EXPECT_EQ(kesp_get_client_options(client, &out), sizeof out);
    return out;
}

bool same_options(const kesp_client_options &a, const kesp_client_options &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A context over 1 MiB at a multiple of 1 MiB, as the client tests use:
// 255 granules, so a table that reaches the whole context has 4 * (8 + 1)
// entries.
class Options : public ::testing::Test {
protected:
    void SetUp() override
    {
        context = kesp_create_context(arena.data(), MiB, 16, granule, 0);
        ASSERT_NE(context, nullptr);
        initial_free = kesp_get_free_size(context);
    }

    Arena arena{MiB};
    kesp_context *context = nullptr;
    uint64_t initial_free = 0;
};

TEST_F(Options, DefaultsOfANullOrZeroedRecord)
{
    const kesp_client_options defaults =
        options_with(given | BUDDY_EXPAND_RELEASE | BUDDY_EXPAND_POW2 | BUDDY_EXPAND_MONOTONIC | BUDDY_EXPAND_FALLBACK, 36);
    kesp_client_options zeroed{};
    zeroed.size = sizeof zeroed;
    const kesp_client_options *const records[] = {nullptr, &zeroed};
    for (const kesp_client_options *o : records) {
        kesp_client *client = kesp_create_client_with(context, o);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(addr_of(client->heap) - addr_of(client), 80u) << "the long record";
        EXPECT_TRUE(same_options(options_of(client), defaults));
        EXPECT_EQ(kesp_get_client_byte_limit(client), 0u);
        EXPECT_EQ(kesp_get_client_limit(client), 0u) << "the constant answer stays";
        kesp_delete_client(client);
    }
    // A client of kesp_create_client reports its fixed policy.
    kesp_client *plain = kesp_create_client(context);
    ASSERT_NE(plain, nullptr);
    const uint32_t fixed = BUDDY_EXPAND_POW2 | BUDDY_EXPAND_LARGE | BUDDY_EXPAND_MONOTONIC;
    EXPECT_TRUE(same_options(options_of(plain), options_with(given | fixed, 14)));
    kesp_delete_client(plain);
    EXPECT_EQ(kesp_get_free_size(context), initial_free);
}

// Records of older, newer and bad sizes. An older record leaves the fields it
// does not have at their defaults; a newer one is read when the bytes this
// library does not know are 0; anything else is refused with the context
// unchanged.
TEST_F(Options, RecordSizesAndRefusals)
{
    struct Longer {
        kesp_client_options known;
        uint64_t unknown;
    };
    const uint32_t pow2 = given | BUDDY_EXPAND_POW2;
    struct Case {
        const char *what;
        uint64_t size;
        uint32_t flags;
        uint32_t reserved;
        uint64_t region_max;
        uint64_t unknown;
        bool accepted;
        uint32_t flags_after; // what the client reports, when accepted
        uint64_t region_max_after;
        const char *field = nullptr; // the member a refusal names
    };
    const uint32_t defaults = given | 27;
    const Case cases[] = {
        {"only the size field", 8, pow2, 0, 5, 0, true, defaults, 36},
        {"size and flags", 12, pow2, 0, 5, 0, true, pow2, 36},
        {"up to the table size", 24, pow2, 0, 5, 0, true, pow2, 5},
        {"the whole record", sizeof(kesp_client_options), pow2, 0, 5, 0, true, pow2, 5},
        {"a longer record, unknown bytes 0", sizeof(Longer), pow2, 0, 5, 0, true, pow2, 5},
        {"unknown flag bits dropped", sizeof(kesp_client_options), pow2 | 0x7FFFFFE0u, 0, 5, 0, true, pow2, 5},
        {"a longer record, unknown bytes set", sizeof(Longer), pow2, 0, 5, 1, false, 0, 0, "unknown bytes"},
        {"size 0", 0, pow2, 0, 5, 0, false, 0, 0, "size"},
        {"size 7", 7, pow2, 0, 5, 0, false, 0, 0, "size"},
        {"size above 4096", 4097, pow2, 0, 5, 0, false, 0, 0, "size"},
        {"reserved not 0", sizeof(kesp_client_options), pow2, 1, 5, 0, false, 0, 0, "reserved"},
        {"a table that does not fit the granule", sizeof(kesp_client_options), pow2, 0, 121, 0, false, 0, 0},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> buffer(8192, 0);
        Longer *record = reinterpret_cast<Longer *>(buffer.data());
        record->known = options_with(c.flags, c.region_max);
        record->known.size = c.size;
        record->known.reserved = c.reserved;
        record->unknown = c.unknown;
        const std::vector<uint8_t> before = arena.snapshot();
        kesp_client *client = kesp_create_client_with(context, &record->known);
        if (!c.accepted) {
            EXPECT_EQ(client, nullptr) << c.what;
            EXPECT_EQ(kesp_get_free_size(context), initial_free) << c.what;
            EXPECT_TRUE(client_list(context).empty()) << c.what;
            kesp_diagnostic d;
            kesp_get_last_diagnostic(&d);
            EXPECT_STREQ(kesp_diagnostic_field_name(&d), c.field) << c.what;
            continue;
        }
        ASSERT_NE(client, nullptr) << c.what;
        const kesp_client_options o = options_of(client);
        EXPECT_EQ(o.expansion_flags, c.flags_after) << c.what;
        EXPECT_EQ(o.region_max, c.region_max_after) << c.what;
        kesp_delete_client(client);
    }
    // The largest table that fits is accepted.
    const kesp_client_options most = options_with(given, 120);
    kesp_client *client = kesp_create_client_with(context, &most);
    ASSERT_NE(client, nullptr);
    kesp_delete_client(client);
}

TEST_F(Options, TheQueryFillsNoMoreThanTheCallerKnows)
{
    kesp_client *client = kesp_create_client_with(context, nullptr);
    ASSERT_NE(client, nullptr);
    uint64_t buffer[8];
    std::memset(buffer, 0xAB, sizeof buffer);
    auto *out = reinterpret_cast<kesp_client_options *>(buffer);
    out->size = 16;
    EXPECT_EQ(kesp_get_client_options(client, out), 16u);
    EXPECT_EQ(buffer[0], 16u) << "the caller's size stays";
    EXPECT_EQ(out->expansion_flags, given | 27u);
    EXPECT_EQ(buffer[2], 0xABABABABABABABABu) << "past the caller's record";
    // A record too short for its own size field gets nothing, and says so,
    // as the statistics calls do; one of just the field gets the field.
    for (const uint64_t size : {0u, 4u, 7u, 8u}) {
        std::memset(buffer, 0xAB, sizeof buffer);
        out->size = size;
        EXPECT_EQ(kesp_get_client_options(client, out), size < 8 ? 0u : 8u) << size;
        EXPECT_EQ(buffer[1], 0xABABABABABABABABu) << size;
    }
    kesp_delete_client(client);
}

// The regions a policy produces for one sequence of requests, read as the
// context's free size falling.
TEST_F(Options, RegionsAPolicyProduces)
{
    struct Case {
        const char *what;
        kesp_client_options options;
        std::vector<uint64_t> regions; // bytes taken from the context by each request below
        std::vector<bool> served;
    };
    const std::vector<uint64_t> requests = {5000, 30000, 30000};
    const Case cases[] = {
        {"defaults: each region at least twice the last", options_with(), {16384, 65536, 131072}, {1, 1, 1}},
        {"twice the request, no floor", options_with(given | BUDDY_EXPAND_POW2), {16384, 65536, 65536}, {1, 1, 1}},
        {"six times plus slack: one region serves two", options_with(given | BUDDY_EXPAND_POW2 | BUDDY_EXPAND_LARGE),
         {65536, 0, 262144}, {1, 1, 1}},
        {"two entries: one growth", options_with(given | BUDDY_EXPAND_POW2, 2), {16384, 0, 0}, {1, 0, 0}},
        {"a cap of 65536", options_with(given | BUDDY_EXPAND_POW2 | BUDDY_EXPAND_MONOTONIC, 0, 65536),
         {16384, 65536, 0}, {1, 1, 0}},
    };
    for (const Case &c : cases) {
        kesp_client *client = kesp_create_client_with(context, &c.options);
        ASSERT_NE(client, nullptr) << c.what;
        std::vector<uint64_t> taken;
        std::vector<bool> served;
        for (const uint64_t r : requests) {
            const uint64_t before = kesp_get_free_size(context);
            served.push_back(kesp_alloc(client, r) != nullptr);
            taken.push_back(before - kesp_get_free_size(context));
        }
        EXPECT_EQ(taken, c.regions) << c.what;
        EXPECT_EQ(served, c.served) << c.what;
        EXPECT_EQ(buddy_check(client->heap), BUDDY_CHECK_OK) << c.what;
        kesp_delete_client(client);
        EXPECT_EQ(kesp_get_free_size(context), initial_free) << c.what;
    }

    // Twice 10000, rounded, is a 32768-byte region that holds its bookkeeping
    // where the 16384-byte block would begin. Without fallback growth it
    // stays, empty, and the request fails; with it, it goes back and the
    // least region that serves (65536 bytes, rounded) replaces it.
    for (const uint32_t flags : {given | BUDDY_EXPAND_POW2, given | BUDDY_EXPAND_POW2 | BUDDY_EXPAND_FALLBACK}) {
        const kesp_client_options o = options_with(flags);
        kesp_client *client = kesp_create_client_with(context, &o);
        ASSERT_NE(client, nullptr);
        const uint64_t before = kesp_get_free_size(context);
        void *p = kesp_alloc(client, 10000);
        if (flags & BUDDY_EXPAND_FALLBACK) {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(kesp_get_size(client, p), 16384u);
            EXPECT_EQ(before - kesp_get_free_size(context), 65536u);
        } else {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(before - kesp_get_free_size(context), 32768u);
        }
        kesp_delete_client(client);
    }
}

// The limit counts a growth region's bytes whole: a limit of exactly the
// working size plus the region lets it in, one byte less refuses it and
// changes nothing; with fallback growth the heap then asks for the least
// that serves, which fits.
TEST_F(Options, TheLimitAtItsEdge)
{
    const uint32_t no_fallback = given | BUDDY_EXPAND_POW2 | BUDDY_EXPAND_MONOTONIC;
    kesp_client *probe = kesp_create_client_with(context, nullptr);
    ASSERT_NE(probe, nullptr);
    const uint64_t working = kesp_get_client_working_size(probe);
    kesp_delete_client(probe);

    for (const uint64_t limit : {working + 16384, working + 16383}) {
        const kesp_client_options o = options_with(no_fallback, 0, 0, limit);
        kesp_client *client = kesp_create_client_with(context, &o);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(kesp_get_client_byte_limit(client), limit);
        const std::vector<uint8_t> before = arena.snapshot();
        void *p = kesp_alloc(client, 5000); // a 16384-byte region
        if (limit == working + 16384) {
            EXPECT_NE(p, nullptr);
            EXPECT_LE(kesp_get_client_working_size(client), limit);
        } else {
            EXPECT_EQ(p, nullptr);
            EXPECT_TRUE(arena.snapshot() == before) << "a refused growth changes nothing";
        }
        kesp_delete_client(client);
    }

    // With fallback growth the least region for the request is larger still,
    // so nothing is asked for it; a smaller request's region fits.
    const kesp_client_options o = options_with(0, 0, 0, working + 16383);
    kesp_client *client = kesp_create_client_with(context, &o);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(kesp_alloc(client, 5000), nullptr) << "no region that holds 8192 bytes fits under the limit";
    EXPECT_NE(kesp_alloc(client, 3000), nullptr);
    EXPECT_LE(kesp_get_client_working_size(client), working + 16383);
    kesp_delete_client(client);
}

// Trim gives back exactly the growth regions that hold nothing, whatever the
// flags, and leaves the others and the client's own block.
TEST_F(Options, TrimGivesBackTheEmptyRegions)
{
    const kesp_client_options keep = options_with(given | BUDDY_EXPAND_POW2);
    kesp_client *client = kesp_create_client_with(context, &keep);
    ASSERT_NE(client, nullptr);
    const uint64_t fresh_working = kesp_get_client_working_size(client);
    const uint64_t free_fresh = kesp_get_free_size(context);
    void *a = kesp_alloc(client, 5000);  // a 16384-byte region
    void *b = kesp_alloc(client, 30000); // a 65536-byte region
    void *c = kesp_alloc(client, 60000); // a 131072-byte region
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(kesp_trim_client(client), 0u) << "every region holds a block";
    kesp_free(client, a);
    kesp_free(client, c);
    EXPECT_EQ(kesp_get_client_usage(client), 32768u);
    EXPECT_EQ(kesp_get_free_size(context), free_fresh - 16384 - 65536 - 131072)
        << "emptied regions stay without the release flag";
    EXPECT_EQ(kesp_trim_client(client), 16384u + 131072u);
    EXPECT_EQ(kesp_get_free_size(context), free_fresh - 65536);
    EXPECT_EQ(kesp_get_size(client, b), 32768u) << "the region in use stays";
    kesp_free(client, b);
    EXPECT_EQ(kesp_trim_client(client), 65536u);
    EXPECT_EQ(kesp_get_client_working_size(client), fresh_working);
    EXPECT_EQ(kesp_get_free_size(context), free_fresh);
    EXPECT_EQ(kesp_trim_client(client), 0u);
    EXPECT_EQ(buddy_check(client->heap), BUDDY_CHECK_OK);
    kesp_delete_client(client);

    // Without POW2 a region is smaller than its block of the context: trim
    // reports the whole block, which is what the context gets back. 2 x 5000
    // bytes cannot hold an aligned 8192 behind their bookkeeping, so the
    // region stays empty.
    const kesp_client_options exact = options_with(given);
    kesp_client *odd = kesp_create_client_with(context, &exact);
    ASSERT_NE(odd, nullptr);
    const uint64_t free_odd = kesp_get_free_size(context);
    EXPECT_EQ(kesp_alloc(odd, 5000), nullptr);
    EXPECT_EQ(free_odd - kesp_get_free_size(context), 16384u) << "a 10000-byte region in a 16384-byte block";
    EXPECT_EQ(kesp_trim_client(odd), 16384u);
    EXPECT_EQ(kesp_get_free_size(context), free_odd);
    kesp_delete_client(odd);

    // A client of kesp_create_client is trimmed the same way.
    kesp_client *plain = kesp_create_client(context);
    ASSERT_NE(plain, nullptr);
    void *p = kesp_alloc(plain, 10000);
    ASSERT_NE(p, nullptr);
    kesp_free(plain, p);
    EXPECT_EQ(kesp_trim_client(plain), 131072u);
    kesp_delete_client(plain);
    EXPECT_EQ(kesp_get_free_size(context), initial_free);
}

// How far a fresh client with default options reaches into a large context
// over an untouched reservation.
class Reach : public ::testing::Test {
protected:
    static uint64_t largest_free(kesp_context *context)
    {
        uint64_t counts[64] = {};
        const uint64_t orders = kesp_get_free_counts(context, counts, 64);
        for (uint64_t k = orders; k-- > 0;)
            if (counts[k] != 0)
                return granule << k;
        return 0;
    }
};

TEST_F(Reach, OneRequestOfHalfTheLargestFreeBlock)
{
    constexpr uint64_t size = 256 * MiB;
    Arena arena(size, 0, size);
    kesp_context *context = kesp_create_context(arena.data(), size, 16, granule, 0);
    ASSERT_NE(context, nullptr);
    kesp_client *client = kesp_create_client_with(context, nullptr);
    ASSERT_NE(client, nullptr);
    const uint64_t fresh_working = kesp_get_client_working_size(client);
    const uint64_t half = largest_free(context) / 2;
    EXPECT_EQ(half, 64 * MiB);
    void *p = kesp_alloc(client, half);
    ASSERT_NE(p, nullptr);
    kesp_free(client, p);
    EXPECT_EQ(kesp_get_client_working_size(client), fresh_working) << "the emptied region went back";

    // A buffer doubling from 16 bytes, moved at every step, gets as far.
    void *buffer = kesp_alloc(client, 16);
    uint64_t reached = 16;
    for (uint64_t n = 32; n <= half; n *= 2) {
        void *bigger = kesp_alloc(client, n);
        if (bigger == nullptr)
            break;
        std::memcpy(bigger, buffer, n / 2);
        kesp_free(client, buffer);
        buffer = bigger;
        reached = n;
    }
    EXPECT_EQ(reached, half);
    kesp_free(client, buffer);
    kesp_delete_client(client);
}

TEST_F(Reach, SmallRequestsFillTheContext)
{
    SKIP_SLOW_IN_CHECKED_BUILD();
    constexpr uint64_t size = 1024 * MiB;
    Arena arena(size);
    kesp_context *context = kesp_create_context(arena.data(), size, 16, granule, 0);
    ASSERT_NE(context, nullptr);
    kesp_client *client = kesp_create_client_with(context, nullptr);
    ASSERT_NE(client, nullptr);
    const uint64_t free_before = kesp_get_free_size(context);
    uint64_t live = 0;
    while (kesp_alloc(client, 1024) != nullptr)
        live += 1024;
    EXPECT_GE(static_cast<double>(live), 0.9 * static_cast<double>(kesp_get_total_size(context)))
        << live << " bytes live";
    // Nothing freed: trim has nothing to give back. Deleting gives all back.
    EXPECT_EQ(kesp_trim_client(client), 0u);
    kesp_delete_client(client);
    EXPECT_EQ(kesp_get_free_size(context), free_before + granule);
}

} // namespace

namespace {

// kesp_min_context_size is enough wherever the context lies: over every
// alignment of the record (offsets 0..63) and a spread of placements of the
// blocks against multiples of the region size (whole granules apart), a
// fresh client with default options serves the request.
TEST(ContextSizing, EnoughAtEveryAddress)
{
    struct Case {
        uint64_t size, client_min_block, granule;
    };
    const Case cases[] = {
        {100, 16, 4096},   {3000, 16, 4096},  {4096, 64, 4096},    {20000, 16, 1024},
        {65536, 16, 4096}, {1 << 20, 16, 4096}, {1 << 20, 1024, 65536}, {0, 16, 1024},
    };
    for (const Case &c : cases) {
        const uint64_t need = kesp_min_context_size(c.size, c.client_min_block, c.granule);
        SCOPED_TRACE(testing::Message() << c.size << " bytes, units " << c.client_min_block << ", granule "
                                        << c.granule << ": " << need);
        ASSERT_NE(need, 0u);
        const uint64_t spread = 64 * c.granule;
        Arena arena(need + spread + 64, 0, 8 * MiB);
        std::vector<uint64_t> offsets;
        for (uint64_t o = 0; o < 64; ++o)
            offsets.push_back(o);
        for (uint64_t k = 1; k < 64; ++k)
            offsets.push_back(k * c.granule - 80 + (k % 64));
        for (const uint64_t o : offsets) {
            kesp_context *context = kesp_create_context(arena.data() + o, need, c.client_min_block, c.granule, 0);
            ASSERT_NE(context, nullptr) << "offset " << o;
            kesp_client *client = kesp_create_client_with(context, nullptr);
            ASSERT_NE(client, nullptr) << "offset " << o;
            EXPECT_NE(kesp_alloc(client, c.size), nullptr) << "offset " << o;
            kesp_delete_context(context);
        }
    }
}

TEST(ContextSizing, RefusesWhatContextCreationRefuses)
{
    EXPECT_EQ(kesp_min_context_size(100, 16, 1023), 0u);
    EXPECT_EQ(kesp_min_context_size(100, 8, 4096), 0u);
    EXPECT_EQ(kesp_min_context_size(100, 8192, 4096), 0u);
    EXPECT_EQ(kesp_min_context_size(100, 24, 4096), 0u);
    EXPECT_EQ(kesp_min_context_size(uint64_t{1} << 63, 16, 4096), 0u);
    EXPECT_EQ(kesp_min_context_size(uint64_t{1} << 61, 16, 4096), 0u) << "the answer would not fit in 64 bits";
}

} // namespace
