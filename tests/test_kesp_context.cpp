// Contexts without locking: refusals, record placement and fields, sizes.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "arena.h"
#include "creation.h"
#include "kesp.h"
#include "test_kesp_support.h"

namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;

void fill(Arena &arena)
{
    std::memset(arena.data(), 0xA5, arena.size());
}

// What a caller sees of a new context, field by field.
void expect_fresh_record(kesp_context *context, uint64_t client_min_block, uint64_t granule, uint32_t flags)
{
    EXPECT_EQ(context->sem, 0u);
    EXPECT_EQ(context->flags, flags);
    EXPECT_EQ(addr_of(context->static_buddy), addr_of(context) + sizeof(kesp_context));
    EXPECT_EQ(context->granule, granule);
    EXPECT_EQ(context->client_min_block, client_min_block);
    EXPECT_EQ(context->total_size, buddy_get_total_size(context->static_buddy));
    EXPECT_EQ(context->client_chunk, granule);
    EXPECT_EQ(context->client_hdr_size, 32u);
    EXPECT_EQ(context->clients.next, &context->clients);
    EXPECT_EQ(context->clients.prev, &context->clients);
    EXPECT_EQ(buddy_get_smallest_size(context->static_buddy), granule);
    EXPECT_EQ(kesp_get_free_size(context), context->total_size);
    EXPECT_EQ(kesp_populate_free_size(context), context->total_size);
    uint64_t from_context[64], from_buddy[64];
    const uint64_t orders = kesp_get_free_counts(context, from_context, 64);
    EXPECT_EQ(orders, buddy_get_free_counts(context->static_buddy, from_buddy, 64));
    EXPECT_EQ(std::vector<uint64_t>(from_context, from_context + 64), std::vector<uint64_t>(from_buddy, from_buddy + 64));
}

TEST(ContextCreation, SupportedFlags)
{
    EXPECT_EQ(kesp_get_supported_flags(), 3u);
    EXPECT_EQ(kesp_get_supported_option_flags(), KESP_FLAG_LOCKING | KESP_FLAG_CONSERVATIVE | KESP_FLAG_CLIENT_LOCKS |
                                                     KESP_FLAG_OWNED_CLIENTS | KESP_FLAG_ZEROED_AREA);
}

TEST(ContextCreation, RefusesBadArgumentsWithoutWriting)
{
    Arena arena(MiB);
    fill(arena);
    const std::vector<uint8_t> before = arena.snapshot();
    // Sizes that reach the end of the address space, from the arena's start.
    const uint64_t to_top = UINTPTR_MAX - arena.addr();
    struct Case {
        const char *why;
        bool null_area;
        uint64_t size;
        uint64_t client_min_block;
        uint64_t granule;
    };
    const Case cases[] = {
        {"null area", true, MiB, 16, 4096},
        {"size 0", false, 0, 16, 1024},
        {"size 63", false, 63, 16, 1024},
        {"one byte short of 2 granules + 80", false, 2127, 16, 1024},
        {"granule 1023", false, MiB, 16, 1023},
        {"granule 512", false, MiB, 16, 512},
        {"granule 0", false, MiB, 16, 0},
        {"granule 3072", false, MiB, 16, 3072},
        {"client_min_block 15", false, MiB, 15, 4096},
        {"client_min_block 8", false, MiB, 8, 4096},
        {"client_min_block 0", false, MiB, 0, 4096},
        {"client_min_block 24", false, MiB, 24, 4096},
        {"client_min_block above granule", false, MiB, 2048, 1024},
        {"area + size wraps to 0", false, to_top + 1, 16, 1024},
        {"area + size wraps past 0", false, UINT64_MAX, 16, 1024},
        {"2 * granule + 80 wraps", false, to_top, 16, uint64_t{1} << 63},
    };
    for (const Case &c : cases) {
        void *area = c.null_area ? nullptr : arena.data();
        EXPECT_EQ(kesp_create_context(area, c.size, c.client_min_block, c.granule, 0), nullptr) << c.why;
        EXPECT_TRUE(arena.snapshot() == before) << c.why << ": the area was written";
    }
    // An area that would end past the top of memory is refused before any byte is touched.
    EXPECT_EQ(kesp_create_context(reinterpret_cast<void *>(UINTPTR_MAX - 4095), 8192, 16, 1024, 0), nullptr);
}

// 2 * granule + 80 bytes is the least accepted: one block of one granule.
TEST(ContextCreation, SmallestAreaHoldsOneGranule)
{
    for (const uint64_t client_min_block : {uint64_t{16}, uint64_t{1024}}) {
        Arena arena(4096, 0, 1024);
        kesp_context *context = kesp_create_context(arena.data(), 2128, client_min_block, 1024, 0);
        ASSERT_NE(context, nullptr) << client_min_block;
        EXPECT_EQ(context, reinterpret_cast<kesp_context *>(arena.data()));
        EXPECT_EQ(kesp_get_total_size(context), 1024u);
        expect_fresh_record(context, client_min_block, 1024, 0);
        EXPECT_EQ(kesp_create_context(arena.data(), 2127, client_min_block, 1024, 0), nullptr);
    }
}

// The record goes to the first multiple of 64 at or above the area, the bytes
// skipped on the way are not written, and the static buddy follows the record.
TEST(ContextCreation, RecordAtTheFirst64ByteBoundary)
{
    struct Case {
        uintptr_t low_bits; // of the area address, modulo 4096
        uint64_t total;     // 0: not worked out here
    };
    // 255 blocks of 4096 whether the area starts on a page or one byte past.
    const Case cases[] = {{0, 1044480}, {1, 1044480}, {8, 0}, {63, 0}, {64, 0}, {65, 0}, {4095, 0}};
    for (const Case &c : cases) {
        Arena arena(MiB, c.low_bits, 4096);
        fill(arena);
        kesp_context *context = kesp_create_context(arena.data(), MiB, 16, 4096, 0);
        ASSERT_NE(context, nullptr) << c.low_bits;
        const uintptr_t expected = (arena.addr() + 63) & ~uintptr_t{63};
        EXPECT_EQ(addr_of(context), expected) << c.low_bits;
        for (uintptr_t a = arena.addr(); a < expected; ++a)
            EXPECT_EQ(*reinterpret_cast<const uint8_t *>(a), 0xA5) << "skipped byte written, low bits " << c.low_bits;
        if (c.total != 0) {
            EXPECT_EQ(kesp_get_total_size(context), c.total) << c.low_bits;
        }
        // Every block ends inside the area.
        const sbuddy &b = sbuddy_of(context->static_buddy);
        EXPECT_LE(b.base + b.total_size, arena.addr() + MiB);
        expect_fresh_record(context, 16, 4096, 0);
    }
}

// Every bit but CONSERVATIVE (and LOCKING, which needs a platform) is
// dropped, those of the client modes and the zeroed-area promise included:
// a caller's spare bits never change what it gets.
TEST(ContextCreation, KeepsOnlyTheConservativeFlagWithoutLocking)
{
    struct Case {
        uint32_t asked;
        uint32_t accepted;
    };
    const Case cases[] = {{0, 0},  {2, 2},  {4, 0},           {8, 0},           {12, 0},          {16, 0},
                          {18, 2}, {32, 0}, {0x80000000u, 0}, {0xFFFFFFE2u, 2}, {0xFFFFFFF2u, 2}, {0xFFFFFFFEu, 2}};
    for (const Case &c : cases) {
        Arena arena(MiB);
        fill(arena);
        kesp_context *context = kesp_create_context(arena.data(), MiB, 16, 4096, c.asked);
        ASSERT_NE(context, nullptr) << std::hex << c.asked;
        EXPECT_EQ(kesp_get_accepted_flags(context), c.accepted) << std::hex << c.asked;
        expect_fresh_record(context, 16, 4096, c.accepted);
    }
}

kesp_context_options context_options(uint64_t client_min_block, uint64_t granule, uint32_t flags)
{
    return kesp_context_options{sizeof(kesp_context_options), client_min_block, granule, flags, 0};
}

// With the seed's bits the options function leaves the very bytes its seed
// twin leaves; the bits only it knows are kept and reported.
TEST(ContextOptions, SeedBitsLeaveTheSameBytesAsTheSeedFunction)
{
    for (const uint32_t flags : {0u, uint32_t{KESP_FLAG_CONSERVATIVE}}) {
        for (const uintptr_t low_bits : {uintptr_t{0}, uintptr_t{40}}) {
            Arena arena(MiB, low_bits);
            fill(arena);
            kesp_context *seed = kesp_create_context(arena.data(), MiB, 32, 2048, flags);
            ASSERT_NE(seed, nullptr);
            const std::vector<uint8_t> expected = arena.snapshot();
            fill(arena);
            const kesp_context_options o = context_options(32, 2048, flags);
            EXPECT_EQ(kesp_create_context_with(arena.data(), MiB, &o), seed);
            EXPECT_TRUE(arena.snapshot() == expected) << "flags " << flags << ", low bits " << low_bits;
        }
    }
    Arena arena(MiB);
    const kesp_context_options zeroed = context_options(16, 4096, KESP_FLAG_CONSERVATIVE | KESP_FLAG_ZEROED_AREA);
    kesp_context *context = kesp_create_context_with(arena.data(), MiB, &zeroed);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(kesp_get_accepted_flags(context), KESP_FLAG_CONSERVATIVE | KESP_FLAG_ZEROED_AREA);
    // Either client mode needs the context's semaphore, which this process
    // cannot have.
    for (const uint32_t mode : {KESP_FLAG_CLIENT_LOCKS, KESP_FLAG_OWNED_CLIENTS}) {
        const kesp_context_options o = context_options(16, 4096, mode);
        EXPECT_EQ(kesp_create_context_with(arena.data(), MiB, &o), nullptr) << mode;
    }
}

// A longer record than this library knows is read when its tail is zero.
TEST(ContextOptions, ALongerRecordWithAZeroTailIsAccepted)
{
    struct {
        kesp_context_options known;
        uint64_t later[3];
    } longer{context_options(16, 4096, KESP_FLAG_CONSERVATIVE), {0, 0, 0}};
    longer.known.size = sizeof longer;
    Arena arena(MiB);
    kesp_context *context = kesp_create_context_with(arena.data(), MiB, &longer.known);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(kesp_get_accepted_flags(context), KESP_FLAG_CONSERVATIVE);
}

// What the options function refuses: null, nothing written, and a report
// that names the member.
TEST(ContextOptions, RefusesWhatItDoesNotKnowNamingTheField)
{
    struct Case {
        const char *why;
        kesp_context_options o;
        uint64_t tail;      // a word past the known record, when size says so
        const char *field;
    };
    const uint64_t known = sizeof(kesp_context_options);
    const Case cases[] = {
        {"unknown flag 32", {known, 16, 4096, 32, 0}, 0, "flags"},
        {"unknown flag bit 31", {known, 16, 4096, 0x80000002u, 0}, 0, "flags"},
        {"every flag bit", {known, 16, 4096, 0xFFFFFFFFu, 0}, 0, "flags"},
        {"reserved not 0", {known, 16, 4096, 0, 1}, 0, "reserved"},
        {"size 0", {0, 16, 4096, 0, 0}, 0, "size"},
        {"size one short", {known - 1, 16, 4096, 0, 0}, 0, "size"},
        {"size above 4096", {4097, 16, 4096, 0, 0}, 0, "size"},
        {"a non-zero unknown tail", {known + 8, 16, 4096, 0, 0}, 1, "unknown bytes"},
        {"granule 1023", {known, 16, 1023, 0, 0}, 0, "granule"},
        {"granule 3072", {known, 16, 3072, 0, 0}, 0, "granule"},
        {"client_min_block 8", {known, 8, 4096, 0, 0}, 0, "client_min_block"},
        {"client_min_block 24", {known, 24, 4096, 0, 0}, 0, "client_min_block"},
        {"client_min_block above granule", {known, 2048, 1024, 0, 0}, 0, "client_min_block"},
    };
    Arena arena(MiB);
    fill(arena);
    const std::vector<uint8_t> before = arena.snapshot();
    for (const Case &c : cases) {
        struct {
            kesp_context_options o;
            uint64_t tail;
        } record{c.o, c.tail};
        EXPECT_EQ(kesp_create_context_with(arena.data(), MiB, &record.o), nullptr) << c.why;
        EXPECT_TRUE(arena.snapshot() == before) << c.why << ": the area was written";
        kesp_diagnostic d;
        kesp_get_last_diagnostic(&d);
        EXPECT_EQ(d.reason, KESP_REASON_BAD_ARGUMENT) << c.why;
        EXPECT_STREQ(d.function, "kesp_create_context_with") << c.why;
        EXPECT_EQ(d.argument, 3u) << c.why;
        EXPECT_STREQ(kesp_diagnostic_field_name(&d), c.field) << c.why;
    }
    EXPECT_EQ(kesp_create_context_with(arena.data(), MiB, nullptr), nullptr);
    EXPECT_TRUE(arena.snapshot() == before);
    kesp_diagnostic d;
    kesp_get_last_diagnostic(&d);
    EXPECT_EQ(d.argument, 3u);
    EXPECT_EQ(kesp_diagnostic_field_name(&d), nullptr);
    // The area's own refusals are the seed's, under the new name.
    const kesp_context_options fine = context_options(16, 4096, 0);
    EXPECT_EQ(kesp_create_context_with(nullptr, MiB, &fine), nullptr);
    kesp_get_last_diagnostic(&d);
    EXPECT_EQ(d.reason, KESP_REASON_BAD_ARGUMENT);
    EXPECT_EQ(d.argument, 1u);
    EXPECT_EQ(kesp_create_context_with(arena.data(), 8000, &fine), nullptr);
    kesp_get_last_diagnostic(&d);
    EXPECT_EQ(d.reason, KESP_REASON_TOO_SMALL);
    EXPECT_STREQ(d.function, "kesp_create_context_with");
}

TEST(ContextDeletion, ZeroesTheRecordOnly)
{
    Arena arena(MiB, 1, 4096);
    fill(arena);
    kesp_context *context = kesp_create_context(arena.data(), MiB, 16, 4096, KESP_FLAG_CONSERVATIVE);
    ASSERT_NE(context, nullptr);
    const std::vector<uint8_t> before = arena.snapshot();
    kesp_delete_context(context);
    const uint8_t zero[sizeof(kesp_context)] = {};
    EXPECT_EQ(std::memcmp(context, zero, sizeof zero), 0);
    EXPECT_TRUE(same_outside(before, arena.snapshot(), addr_of(context) - arena.addr(), sizeof(kesp_context)));
}

} // namespace

// Over memory that reads as zero the promise changes no byte that creation
// leaves, only which of them it writes: the record's flags field aside
// (it keeps the flag), the area is what a plain creation makes of it.
TEST(ZeroedArea, CreationLeavesTheSameBytes)
{
    struct Case {
        uint64_t size, granule;
        uintptr_t low_bits;
    };
    const Case cases[] = {{MiB, 4096, 0}, {MiB + 12345, 1024, 40}, {8 * MiB, 65536, 4096 + 8}};
    for (const Case &c : cases) {
        Arena arena(c.size, c.low_bits);
        kesp_context *plain = kesp_create_context(arena.data(), c.size, 16, c.granule, KESP_FLAG_CONSERVATIVE);
        ASSERT_NE(plain, nullptr);
        std::vector<uint8_t> expected = arena.snapshot();
        expected[addr_of(plain) - arena.addr() + offsetof(kesp_context, flags)] |= KESP_FLAG_ZEROED_AREA;
        std::memset(arena.data(), 0, c.size);
        kesp_context *zeroed =
            context_with(arena.data(), c.size, 16, c.granule, KESP_FLAG_CONSERVATIVE | KESP_FLAG_ZEROED_AREA);
        ASSERT_EQ(zeroed, plain);
        EXPECT_EQ(kesp_get_accepted_flags(zeroed), KESP_FLAG_CONSERVATIVE | KESP_FLAG_ZEROED_AREA);
        EXPECT_TRUE(arena.snapshot() == expected) << c.size << " bytes, granule " << c.granule;
    }
}

// Pages of the block map in memory after creation over fresh anonymous
// memory: only those where a free block's first mark lands, against every
// page without the promise.
TEST(ZeroedArea, CreationLeavesTheMapPagesOfFreshMemoryUntouched)
{
    SKIP_IN_CHECKED_BUILD();
#ifdef KESP_TEST_MEMCHECK
    GTEST_SKIP() << "the memory-checker build clears the map anyway: its hand-over declares the area undefined";
#endif
    constexpr uint64_t size = uint64_t{1} << 30;
    constexpr uint64_t granule = 1024; // a map of 1 MiB: 256 pages
    const long page = sysconf(_SC_PAGESIZE);
    for (const uint32_t flags : {0u, KESP_FLAG_ZEROED_AREA}) {
        void *area = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(area, MAP_FAILED);
        // A huge page would bring a whole 2 MiB into memory for one mark.
        (void)madvise(area, size, MADV_NOHUGEPAGE);
        kesp_context *context = context_with(area, size, 16, granule, flags);
        ASSERT_NE(context, nullptr);
        const sbuddy &b = sbuddy_of(context->static_buddy);
        const uintptr_t first = addr_of(b.map) & ~uintptr_t(page - 1);
        const uintptr_t end = addr_of(b.map) + b.unit_count;
        std::vector<unsigned char> resident((end - first + page - 1) / page);
        ASSERT_EQ(mincore(reinterpret_cast<void *>(first), end - first, resident.data()), 0);
        uint64_t in_memory = 0;
        for (const unsigned char r : resident)
            in_memory += r & 1;
        uint64_t counts[64];
        const uint64_t orders = kesp_get_free_counts(context, counts, 64);
        uint64_t free_blocks = 0;
        for (uint64_t k = 0; k < orders; ++k)
            free_blocks += counts[k];
        if (flags == 0)
            EXPECT_EQ(in_memory, resident.size());
        else
            EXPECT_LE(in_memory, free_blocks + 1) << "of " << resident.size() << " pages"; // +1: the header's
        munmap(area, size);
    }
}

// The size of any client's block, looked up through the context, is what
// its owner's lookup says; addresses in no client block get 0.
TEST(SizeInContext, AnswersForEveryClientsBlocks)
{
    Arena arena(MiB);
    kesp_context *context = kesp_create_context(arena.data(), MiB, 16, 4096, 0);
    ASSERT_NE(context, nullptr);
    kesp_client *plain = kesp_create_client(context);
    kesp_client *configured = kesp_create_client_with(context, nullptr);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(configured, nullptr);
    char *small = static_cast<char *>(kesp_alloc(plain, 100));      // in the client's own block
    char *grown = static_cast<char *>(kesp_alloc(plain, 10000));    // in a growth region
    char *other = static_cast<char *>(kesp_alloc(configured, 50000)); // another client's region
    char *freed = static_cast<char *>(kesp_alloc(configured, 20));
    ASSERT_TRUE(small && grown && other && freed);
    kesp_free(configured, freed);
    const uint64_t region_bytes = buddy_msize(context->static_buddy, grown);
    ASSERT_NE(region_bytes, 0u);
    const void *region = reinterpret_cast<void *>(addr_of(grown) & ~uintptr_t(region_bytes - 1));
    ASSERT_EQ(buddy_msize(context->static_buddy, arena.data() + MiB - 4096), 0u);

    struct Case {
        const char *what;
        const void *address;
        uint64_t size;
    };
    const Case cases[] = {
        {"a block in a client's own block", small, 128},
        {"inside it", small + 127, 128},
        {"a block in a growth region, inside", grown + 9, 16384},
        {"another client's block", other + 65535, 65536},
        {"a released block", freed, 0},
        {"a client's record", plain, 0},
        {"a growth region's header", region, 0},
        {"the context's record", context, 0},
        {"a free block of the context", arena.data() + MiB - 4096, 0},
        {"outside the area", arena.data() + MiB, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kesp_get_size_in_context(context, c.address), c.size) << c.what;
}
