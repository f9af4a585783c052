// The diagnostic hook: for each way a call refuses or ignores its input,
// one report with the reason, the argument's position and the function the
// program called; nothing at all when a call succeeds. This executable has
// no platform semaphores, so a locking context is refused for want of one.

#include <gtest/gtest.h>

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
         }, KESP_REASON_NO_BLOCK, 0,
         "buddy_calloc"},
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
         KESP_REASON_NO_BLOCK, 0, "kesp_alloc"},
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
    for (uint32_t r = 0; r <= KESP_REASON_CORRUPTION; ++r)
        EXPECT_STRNE(kesp_reason_string(r), "unknown reason") << r;
    EXPECT_EQ(kesp_locking_available(), 0);
}

} // namespace
