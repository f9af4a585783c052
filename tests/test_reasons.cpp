// The diagnostic hook: for each way a call refuses or ignores its input,
// one report with the reason, the argument's position and the function the
// program called; nothing at all when a call succeeds. This executable has
// no platform semaphores, so a locking context is refused for want of one.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "arena.h"
#include "kesp.h"
#include "reports.h"
#include "test_kesp_support.h"

namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;

struct World {
    Arena arena{4 * MiB};
    uint8_t *static_area = arena.data();             // 64 KiB: a static buddy, blocks of 64
    uint8_t *heap_area = arena.data() + 65536;       // 64 KiB: an extendable buddy of one region
    uint8_t *context_area = arena.data() + MiB;      // 1 MiB: a context, granule 4096
    buddy_allocator *buddy = buddy_init(static_area, 65536, 64);
    buddy_allocator *heap = buddy_init_extendable(heap_area, 65536, 64, 1, 0, nullptr, nullptr, nullptr);
    kesp_context *context = kesp_create_context(context_area, MiB, 16, 4096, 0);
    kesp_client *plain = kesp_create_client(context);
    kesp_client *limited = nullptr;
    kesp_client *other = kesp_create_client(context);
    void *block = buddy_alloc(buddy, 100);
    void *other_block = kesp_alloc(other, 100);

    World()
    {
        const kesp_client_options options{sizeof(kesp_client_options), 0, 0, 0, 0, 8192};
        limited = kesp_create_client_with(context, &options);
    }
};

struct Case {
    const char *what;
    std::function<void(World &)> call;
    uint32_t reason;
    uint32_t argument;
    const char *function;
};

TEST(Reasons, EachRefusalIsReportedOnceWithItsReason)
{
    int bad_options = 0;
    const Case cases[] = {
        {"buddy_init: null area", [](World &) { EXPECT_EQ(buddy_init(nullptr, 4096, 64), nullptr); }, KESP_REASON_BAD_ARGUMENT, 1,
         "buddy_init"},
        {"buddy_init: wrapping size",
         [](World &w) { EXPECT_EQ(buddy_init(w.static_area, UINT64_MAX, 64), nullptr); }, KESP_REASON_BAD_ARGUMENT, 2,
         "buddy_init"},
        {"buddy_init: smallest not a power of two",
         [](World &w) { EXPECT_EQ(buddy_init(w.arena.data() + 2 * MiB, 4096, 48), nullptr); }, KESP_REASON_BAD_ARGUMENT, 3,
         "buddy_init"},
        {"buddy_init: too small", [](World &w) { EXPECT_EQ(buddy_init(w.arena.data() + 2 * MiB, 72, 64), nullptr); },
         KESP_REASON_TOO_SMALL, 0, "buddy_init"},
        {"buddy_init_extendable: no table",
         [](World &w) { EXPECT_EQ(buddy_init_extendable(w.arena.data() + 2 * MiB, 4096, 64, 0, 0, nullptr, nullptr, nullptr), nullptr); },
         KESP_REASON_BAD_ARGUMENT, 4, "buddy_init_extendable"},
        {"buddy_init_extendable: table larger than the area",
         [](World &w) { EXPECT_EQ(buddy_init_extendable(w.arena.data() + 2 * MiB, 4096, 64, 200, 0, nullptr, nullptr, nullptr), nullptr); },
         KESP_REASON_TOO_SMALL, 0, "buddy_init_extendable"},
        {"buddy_alloc: larger than any block", [](World &w) { EXPECT_EQ(buddy_alloc(w.buddy, MiB), nullptr); },
         KESP_REASON_NO_BLOCK, 0, "buddy_alloc"},
        {"buddy_alloc: extendable, table full", [](World &w) { EXPECT_EQ(buddy_alloc(w.heap, 60000), nullptr); },
         KESP_REASON_TABLE_FULL, 0, "buddy_alloc"},
        {"buddy_free: an address in no live block",
         [](World &w) { buddy_free(w.buddy, w.static_area + 65536 - 64); }, KESP_REASON_NOT_LIVE, 0,
         "buddy_free"},
        {"buddy_realloc: an address in no live block",
         [](World &w) { EXPECT_EQ(buddy_realloc(w.buddy, w.static_area, 10), nullptr); }, KESP_REASON_NOT_LIVE, 0,
         "buddy_realloc"},
        {"buddy_calloc: a product past 64 bits",
         [](World &w) {
             volatile uint64_t count = UINT64_MAX / 2; // unknown to the compiler's size checks
             EXPECT_EQ(buddy_calloc(w.buddy, count, 3), nullptr);
         }, KESP_REASON_OVERFLOW, 0,
         "buddy_calloc"},
        {"kesp_calloc: a product past 64 bits",
         [](World &w) {
             volatile uint64_t count = UINT64_MAX / 2;
             EXPECT_EQ(kesp_calloc(w.plain, count, 3), nullptr);
         }, KESP_REASON_OVERFLOW, 0,
         "kesp_calloc"},
        {"buddy_alloc: extendable, cb_alloc refuses the growth",
         [](World &w) {
             buddy_allocator *h = buddy_init_extendable(w.arena.data() + 2 * MiB, 8192, 64, 4, 0, nullptr,
                                                        [](void *, uint64_t) -> void * { return nullptr; }, nullptr);
             ASSERT_NE(h, nullptr);
             EXPECT_EQ(buddy_alloc(h, 60000), nullptr);
         }, KESP_REASON_GROWTH_REFUSED, 0,
         "buddy_alloc"},
        {"buddy_alloc_aligned: alignment not a power of two",
         [](World &w) { EXPECT_EQ(buddy_alloc_aligned(w.buddy, 10, 48), nullptr); }, KESP_REASON_BAD_ARGUMENT, 3,
         "buddy_alloc_aligned"},
        {"kesp_create_context: null area",
         [](World &) { EXPECT_EQ(kesp_create_context(nullptr, MiB, 16, 4096, 0), nullptr); }, KESP_REASON_BAD_ARGUMENT, 1,
         "kesp_create_context"},
        {"kesp_create_context: bad smallest client block",
         [](World &w) { EXPECT_EQ(kesp_create_context(w.arena.data() + 2 * MiB, MiB, 8, 4096, 0), nullptr); },
         KESP_REASON_BAD_ARGUMENT, 3, "kesp_create_context"},
        {"kesp_create_context: bad granule",
         [](World &w) { EXPECT_EQ(kesp_create_context(w.arena.data() + 2 * MiB, MiB, 16, 1000, 0), nullptr); },
         KESP_REASON_BAD_ARGUMENT, 4, "kesp_create_context"},
        {"kesp_create_context: too small",
         [](World &w) { EXPECT_EQ(kesp_create_context(w.arena.data() + 2 * MiB, 8000, 16, 4096, 0), nullptr); },
         KESP_REASON_TOO_SMALL, 0, "kesp_create_context"},
        {"kesp_create_context: locking without a platform",
         [](World &w) { EXPECT_EQ(kesp_create_context(w.arena.data() + 2 * MiB, MiB, 16, 4096, KESP_FLAG_LOCKING), nullptr); },
         KESP_REASON_NO_PLATFORM, 0, "kesp_create_context"},
        {"kesp_create_client_with: a refused record",
         [&bad_options](World &w) {
             const kesp_client_options o{sizeof(kesp_client_options), 0, 1, 0, 0, 0}; // reserved set
             EXPECT_EQ(kesp_create_client_with(w.context, &o), nullptr);
             ++bad_options;
         },
         KESP_REASON_BAD_ARGUMENT, 2, "kesp_create_client_with"},
        {"kesp_alloc: past the client's limit", [](World &w) { EXPECT_EQ(kesp_alloc(w.limited, 6000), nullptr); },
         KESP_REASON_LIMIT, 0, "kesp_alloc"},
        {"kesp_alloc: the context has no block", [](World &w) { EXPECT_EQ(kesp_alloc(w.plain, 2 * MiB), nullptr); },
         KESP_REASON_GROWTH_REFUSED, 0, "kesp_alloc"},
        // The other allocating calls say what the heap's growth was refused
        // for, as kesp_alloc does, not merely that it had no room.
        {"kesp_calloc: past the client's limit", [](World &w) { EXPECT_EQ(kesp_calloc(w.limited, 6000, 1), nullptr); },
         KESP_REASON_LIMIT, 0, "kesp_calloc"},
        {"kesp_alloc_aligned: past the client's limit",
         [](World &w) { EXPECT_EQ(kesp_alloc_aligned(w.limited, 6000, 64), nullptr); }, KESP_REASON_LIMIT, 0,
         "kesp_alloc_aligned"},
        {"kesp_realloc: past the client's limit",
         [](World &w) {
             void *p = kesp_alloc(w.limited, 64);
             ASSERT_NE(p, nullptr);
             EXPECT_EQ(kesp_realloc(w.limited, p, 6000), nullptr);
         },
         KESP_REASON_LIMIT, 0, "kesp_realloc"},

        {"kesp_free: another client's block", [](World &w) { kesp_free(w.plain, w.other_block); },
         KESP_REASON_NOT_LIVE, 0, "kesp_free"},
        {"kesp_realloc: an address in no live block",
         [](World &w) { EXPECT_EQ(kesp_realloc(w.plain, w.other_block, 10), nullptr); }, KESP_REASON_NOT_LIVE, 0,
         "kesp_realloc"},
        {"kesp_alloc_aligned: alignment not a power of two",
         [](World &w) { EXPECT_EQ(kesp_alloc_aligned(w.plain, 10, 3), nullptr); }, KESP_REASON_BAD_ARGUMENT, 3,
         "kesp_alloc_aligned"},
    };
    for (const Case &c : cases) {
        World w;
        ASSERT_TRUE(w.buddy && w.heap && w.context && w.plain && w.limited && w.other && w.block && w.other_block);
        ReportLog log;
        c.call(w);
        ASSERT_EQ(log.entries.size(), 1u) << c.what;
        const Report &r = log.entries[0];
        EXPECT_EQ(r.reason, c.reason) << c.what << ": " << kesp_reason_string(r.reason);
        EXPECT_EQ(r.argument, c.argument) << c.what;
        EXPECT_EQ(r.function, c.function) << c.what;
    }
    EXPECT_EQ(bad_options, 1);
}

// A refused growth says what the heap asked for and what the context had:
// a plain client's growth step is eight times its last region, whatever the
// request, so a small request can be refused with most of the context free;
// one with options asks once more for the least region, and reports that.
// A full context has no block at all; a limit reports the growth it refused.
TEST(Reasons, ARefusedGrowthSaysWhatWasAskedAndWhatTheContextHad)
{
    World w;
    ReportLog log;
    EXPECT_EQ(kesp_alloc(w.plain, 300000), nullptr); // asks 2 MiB of a 1 MiB context
    ASSERT_EQ(log.entries.size(), 1u);
    kesp_diagnostic d{};
    kesp_get_last_diagnostic(&d);
    EXPECT_EQ(d.reason, KESP_REASON_GROWTH_REFUSED);
    EXPECT_EQ(d.args[KESP_DIAG_GROWTH], 2 * MiB);
    EXPECT_EQ(d.args[KESP_DIAG_LARGEST_FREE], 512u << 10);
    EXPECT_EQ(d.args[KESP_DIAG_LARGEST_FREE], buddy_get_largest_free(w.context->static_buddy)) << "nothing changed";
    char line[256];
    kesp_describe_diagnostic(&d, line, sizeof line);
    EXPECT_STREQ(line, "kesp_alloc: the heap's regions cannot serve the request and its growth was refused (a growth "
                       "of 2 MiB asked of the context, whose largest free block is 512 KiB)");

    kesp_client_options options{};
    options.size = sizeof options;
    kesp_client *configured = kesp_create_client_with(w.context, &options);
    ASSERT_NE(configured, nullptr);
    EXPECT_EQ(kesp_alloc(configured, 200000), nullptr); // the doubled region is small, the least is 1 MiB
    kesp_get_last_diagnostic(&d);
    EXPECT_EQ(d.reason, KESP_REASON_GROWTH_REFUSED);
    EXPECT_EQ(d.args[KESP_DIAG_GROWTH], MiB) << "the second, least ask";
    EXPECT_EQ(d.args[KESP_DIAG_LARGEST_FREE], 512u << 10);

    EXPECT_EQ(kesp_alloc(w.limited, 6000), nullptr);
    kesp_get_last_diagnostic(&d);
    EXPECT_EQ(d.reason, KESP_REASON_LIMIT);
    EXPECT_EQ(d.args[KESP_DIAG_GROWTH], 16384u);
    EXPECT_EQ(d.args[KESP_DIAG_LARGEST_FREE], 0u);
    kesp_describe_diagnostic(&d, line, sizeof line);
    EXPECT_STREQ(line, "kesp_alloc: the heap's regions cannot serve the request and the client's limit or region cap "
                       "refused the growth (a growth of 16 KiB)");

    // Clients until the context has no granule left.
    while (kesp_create_client(w.context) != nullptr) {
    }
    kesp_get_last_diagnostic(&d);
    EXPECT_EQ(d.reason, KESP_REASON_NO_BLOCK);
    EXPECT_EQ(d.args[KESP_DIAG_GROWTH], 0u);
    kesp_describe_diagnostic(&d, line, sizeof line);
    EXPECT_STREQ(line, "kesp_create_client: no free block of the allocator can serve the request");
    EXPECT_EQ(kesp_alloc(configured, 200000), nullptr);
    kesp_get_last_diagnostic(&d);
    EXPECT_EQ(d.reason, KESP_REASON_GROWTH_REFUSED);
    EXPECT_NE(d.args[KESP_DIAG_GROWTH], 0u);
    EXPECT_EQ(d.args[KESP_DIAG_LARGEST_FREE], 0u) << "the context is full";
}

// A refused options record's line names the member, a table too large for
// the granule included.
TEST(Reasons, ARefusedRecordsLineNamesTheMember)
{
    World w;
    kesp_client_options o{};
    o.size = sizeof o;
    o.reserved = 1;
    const struct {
        kesp_client_options record;
        const char *line;
    } cases[] = {
        {o, "kesp_create_client_with: an argument is out of its range (argument 2, member reserved)"},
        {{sizeof o, 0, 0, 1000, 0, 0}, "kesp_create_client_with: an argument is out of its range (argument 2, member region_max)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kesp_create_client_with(w.context, &c.record), nullptr) << c.line;
        kesp_diagnostic d{};
        kesp_get_last_diagnostic(&d);
        char line[160];
        kesp_describe_diagnostic(&d, line, sizeof line);
        EXPECT_STREQ(line, c.line);
    }
}

// A broken free list met inside kesp_alloc is reported under kesp_alloc's
// name, not under the inner operation's; the line is cut to the buffer.
TEST(Reasons, CorruptionMetInsideAManagerCallNamesThatCall)
{
    SKIP_IN_CHECKED_BUILD();
    if (KESP_HARDENING == 0)
        GTEST_SKIP() << "a build without hardening meets no corruption on its way";
    World w;
    char *a = static_cast<char *>(kesp_alloc(w.plain, 64));
    char *b = static_cast<char *>(kesp_alloc(w.plain, 64));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    kesp_free(w.plain, a); // alone on its list: its buddy is b or beside it
    const uintptr_t forged = addr_of(a) + 8;
    std::memcpy(a, &forged, sizeof forged); // its next link, to no block
    ReportLog log(1);
    void *taken = kesp_alloc(w.plain, 64);
    (void)taken; // whatever another region served
    ASSERT_FALSE(log.entries.empty());
    EXPECT_EQ(log.entries[0].reason, KESP_REASON_CORRUPTION);
    EXPECT_EQ(log.entries[0].check, BUDDY_CHECK_LINKS);
    EXPECT_EQ(log.entries[0].function, "kesp_alloc");
    buddy_free(w.buddy, w.block);
    buddy_free(w.buddy, w.block);
    ASSERT_EQ(log.entries.back().function, "buddy_free") << "the name ends with the call";
    kesp_diagnostic d{};
    kesp_get_last_diagnostic(&d);
    char cut[12];
    EXPECT_EQ(kesp_describe_diagnostic(&d, cut, sizeof cut), 43u);
    EXPECT_STREQ(cut, "buddy_free:");
}

// What a report carries besides its reason: the call's object and its other
// arguments in order.
TEST(Reasons, AReportCarriesTheCallsArguments)
{
    World w;
    ReportLog log;
    EXPECT_EQ(kesp_alloc(w.limited, 6000), nullptr);
    uint8_t *header = w.static_area + 8; // bookkeeping: in no block
    buddy_free(w.buddy, header);
    ASSERT_EQ(log.entries.size(), 2u);
    EXPECT_EQ(log.entries[0].object, w.limited);
    EXPECT_EQ(log.entries[0].args[0], 6000u);
    EXPECT_EQ(log.entries[1].object, w.buddy);
    EXPECT_EQ(log.entries[1].args[0], addr_of(header));
    EXPECT_EQ(log.entries[1].args[1], 0u);
}

// A refused creation carries the call's figures in order, the seed
// function's five or four, the options functions' three (the record's
// address), or, where building refuses after a record was accepted, the
// seed function's figures and argument numbers under the options
// function's name; each only once.
TEST(Reasons, ARefusedCreationCarriesTheCallsFigures)
{
    World w;
    uint8_t *area = w.arena.data() + 2 * MiB;
    const uint64_t a = addr_of(area);
    const uint64_t max = UINT64_MAX;
    buddy_extendable_options tight{};
    tight.size = sizeof tight;
    tight.smallest = 64;
    tight.region_max = 4; // 88 + 4 * 32 bytes of bookkeeping
    kesp_context_options context_options{sizeof(kesp_context_options), 16, 4096, 0, 0};
    kesp_context_options bad_granule = context_options;
    bad_granule.granule = 1000;
    const uint32_t granule_field = offsetof(kesp_context_options, granule) + 1;
    const struct {
        const char *what;
        std::function<void *()> call;
        uint32_t reason;
        uint32_t argument;
        const char *function;
        uint64_t args[5];
        uint32_t field;
    } cases[] = {
        {"buddy_init: null area", [] { return buddy_init(nullptr, 4096, 64); }, KESP_REASON_BAD_ARGUMENT, 1,
         "buddy_init", {0, 4096, 64, 0, 0}, 0},
        {"buddy_init: too small", [&] { return buddy_init(area, 72, 64); }, KESP_REASON_TOO_SMALL, 0, "buddy_init",
         {a, 72, 64, 0, 0}, 0},
        {"buddy_init_extendable: null area",
         [] { return buddy_init_extendable(nullptr, 4096, 64, 4, 0, nullptr, nullptr, nullptr); },
         KESP_REASON_BAD_ARGUMENT, 1, "buddy_init_extendable", {0, 4096, 64, 4, 0}, 0},
        {"buddy_init_extendable: wrapping size",
         [&] { return buddy_init_extendable(area, max, 64, 4, 0, nullptr, nullptr, nullptr); },
         KESP_REASON_BAD_ARGUMENT, 2, "buddy_init_extendable", {a, max, 64, 4, 0}, 0},
        {"buddy_init_extendable: smallest not a power of two",
         [&] { return buddy_init_extendable(area, 8192, 48, 4, 0, nullptr, nullptr, nullptr); },
         KESP_REASON_BAD_ARGUMENT, 3, "buddy_init_extendable", {a, 8192, 48, 4, 0}, 0},
        {"buddy_init_extendable_with: no room for the table",
         [&] { return buddy_init_extendable_with(area, 200, &tight); }, KESP_REASON_TOO_SMALL, 0,
         "buddy_init_extendable_with", {a, 200, 64, 4, 0}, 0},
        {"buddy_init_extendable_with: no room for the embedded buddy",
         [&] { return buddy_init_extendable_with(area, 280, &tight); }, KESP_REASON_TOO_SMALL, 0,
         "buddy_init_extendable_with", {a, 280, 64, 4, 0}, 0},
        {"kesp_create_context: bad granule", [&] { return kesp_create_context(area, MiB, 16, 1000, 3); },
         KESP_REASON_BAD_ARGUMENT, 4, "kesp_create_context", {a, MiB, 16, 1000, 3}, 0},
        {"kesp_create_context_with: no record", [&] { return kesp_create_context_with(area, MiB, nullptr); },
         KESP_REASON_BAD_ARGUMENT, 3, "kesp_create_context_with", {a, MiB, 0, 0, 0}, 0},
        {"kesp_create_context_with: bad granule",
         [&] { return kesp_create_context_with(area, MiB, &bad_granule); }, KESP_REASON_BAD_ARGUMENT, 3,
         "kesp_create_context_with", {a, MiB, addr_of(&bad_granule), 0, 0}, granule_field},
        {"kesp_create_context_with: too small",
         [&] { return kesp_create_context_with(area, 8000, &context_options); }, KESP_REASON_TOO_SMALL, 0,
         "kesp_create_context_with", {a, 8000, addr_of(&context_options), 0, 0}, 0},
    };
    for (const auto &c : cases) {
        ReportLog log;
        EXPECT_EQ(c.call(), nullptr) << c.what;
        ASSERT_EQ(log.entries.size(), 1u) << c.what;
        kesp_diagnostic d{};
        kesp_get_last_diagnostic(&d);
        EXPECT_EQ(d.reason, c.reason) << c.what;
        EXPECT_EQ(d.argument, c.argument) << c.what;
        EXPECT_STREQ(d.function, c.function) << c.what;
        EXPECT_EQ(d.object, nullptr) << c.what;
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(d.args[i], c.args[i]) << c.what << ", args[" << i << "]";
        EXPECT_EQ(d.field, c.field) << c.what;
    }
}

// The thread keeps its latest report, with or without a hook, until the
// next refusal; successes leave it.
TEST(Reasons, TheThreadKeepsItsLatestReport)
{
    World w;
    EXPECT_EQ(kesp_alloc(w.limited, 6000), nullptr);
    void *p = kesp_alloc(w.plain, 10);
    ASSERT_NE(p, nullptr);
    kesp_diagnostic d{};
    kesp_get_last_diagnostic(&d);
    EXPECT_EQ(d.reason, KESP_REASON_LIMIT);
    EXPECT_STREQ(d.function, "kesp_alloc");
    EXPECT_EQ(d.object, w.limited);
    EXPECT_EQ(d.args[0], 6000u);
    kesp_diagnostic other{};
    std::thread([&] { kesp_get_last_diagnostic(&other); }).join();
    EXPECT_EQ(other.reason, KESP_REASON_NONE) << "another thread's latest is its own";
}

// Success paths report nothing, and neither does a query that answers 0.
TEST(Reasons, SuccessReportsNothing)
{
    World w;
    ReportLog log;
    void *p = kesp_alloc(w.plain, 50000); // grows the heap
    ASSERT_NE(p, nullptr);
    EXPECT_NE(kesp_realloc(w.plain, p, 100000), nullptr);
    EXPECT_EQ(kesp_get_size(w.plain, w.other_block), 0u);
    EXPECT_EQ(buddy_msize(w.buddy, w.static_area), 0u);
    void *q = buddy_alloc(w.buddy, 64);
    buddy_free(w.buddy, q);
    EXPECT_TRUE(log.entries.empty());
}

TEST(Reasons, TextsAndPlatform)
{
    EXPECT_STREQ(kesp_reason_string(KESP_REASON_LOCK_FAILED), "waiting for the lock failed");
    EXPECT_STREQ(kesp_reason_string(KESP_REASON_NOT_LIVE), "the address is in no live block");
    EXPECT_STREQ(kesp_reason_string(1000), "unknown reason");
    for (uint32_t r = 0; r <= KESP_REASON_OVERFLOW; ++r)
        EXPECT_STRNE(kesp_reason_string(r), "unknown reason") << r;
    EXPECT_EQ(kesp_locking_available(), 0);
}

} // namespace
