// Memory manager against a model of its clients and their live blocks, on a
// platform semaphore service that this target supplies itself (the library
// binds the four platform functions weakly) and that fails where the input
// says: any creation, the k-th wait or signal of a chosen call. The input
// picks the context's arguments and flags (bad ones included, every locking
// mode), and a sequence of client creations (plain, or with option records of
// every size and content), deletions, allocations, releases of good and bad
// addresses (other clients' blocks among them), lookups, statistics, trims
// and walks of a client or the whole context.
//
// The fake platform (the tests' own) keeps every semaphore it created and
// which of them are held, and here stops the run on a wait that would never
// return (a held semaphore), on a client lock taken while the context lock is
// held or while another client's is, and on deletion of a handle it never
// gave out.
//
// After every step: nothing is held, and each client with a lock of its own
// owns exactly one live semaphore; every live block lies in a region of its
// own client's heap, aligned and clear of every other, its contents intact;
// lookups and usage agree with the model; the context's free space plus the
// blocks its clients hold is its total size; the client list is the model's,
// in creation order; every heap keeps the policy it was created with, its
// working size within its limit and its growth regions within their cap;
// buddy_check holds for the context and every heap; and kesp_check_context
// and kesp_check_client find nothing. An operation whose wait failed
// changed nothing.

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "fake_platform.h"
#include "fuzz_support.h"
#include "manager.h"

namespace {

constexpr uint64_t pool_bytes = uint64_t{8} << 20;
uint8_t *const pool = fuzz_pool(pool_bytes, uint64_t{1} << 20);
uint8_t foreign[256];

// Room for the longest option record the library reads.
constexpr uint64_t options_size_max = 4096;
alignas(16) uint8_t option_bytes[options_size_max];

constexpr uint32_t default_option_flags =
    BUDDY_EXPAND_RELEASE | BUDDY_EXPAND_POW2 | BUDDY_EXPAND_MONOTONIC | BUDDY_EXPAND_FALLBACK;

struct Policy {
    uint32_t flags;
    uint64_t region_max;
    uint64_t region_cap;
    uint64_t limit;
};

struct Client {
    kesp_client *handle;
    uint64_t id;
    Policy policy;
    bool long_record;
    uint64_t sem; // its own lock, 0 for none: its deletion clears the record's
};

struct Region {
    uintptr_t start, end;
};

struct Run {
    explicit Run(FuzzedDataProvider &input) : in(input) {}
    FuzzedDataProvider &in;
    kesp_context *ctx = nullptr;
    lock_mode mode = lock_mode::none;
    std::vector<Client> clients; // creation order
    uint64_t next_id = 0;
    LiveBlocks live;             // owner: the client's id
    bool wait_failed = false;    // the call just made had a wait fail
    bool context_taken = false;  // ... and took the context lock
    uint64_t first_wait = 0;     // ... and waited on this first

    bool locking() const { return mode != lock_mode::none; }
    bool client_modes() const { return mode == lock_mode::client_locks || mode == lock_mode::owned; }

    const ebuddy *heap_of(const Client &c) const { return reinterpret_cast<const ebuddy *>(c.handle->heap); }

    const sbuddy *context_buddy() const { return reinterpret_cast<const sbuddy *>(ctx->static_buddy); }

    // The context block behind a growth region: it starts where the region
    // does, and the static buddy rounds the region's bytes up to a block.
    uint64_t block_of(const Region &r) const { return std::bit_ceil(std::max(r.end - r.start, ctx->granule)); }

    const ebuddy_region &first_region(const Client &c) const
    {
        const ebuddy *e = heap_of(c);
        return *std::find_if(e->regions(), e->regions() + e->region_count,
                             [&](const ebuddy_region &r) { return r.start == e->own_start; });
    }

    std::vector<Region> growth_regions(const Client &c) const
    {
        const ebuddy *e = heap_of(c);
        std::vector<Region> out;
        for (uint64_t i = 0; i < e->region_count; ++i)
            if (e->regions()[i].start != e->own_start)
                out.push_back({e->regions()[i].start, e->regions()[i].end});
        return out;
    }

    // Bytes of the context that the client holds: its chunk and the blocks
    // of its regions.
    uint64_t held_by(const Client &c) const
    {
        uint64_t n = ctx->granule;
        for (const Region &r : growth_regions(c))
            n += block_of(r);
        return n;
    }

    // Whether a live block of the client other than the one at `besides`
    // lies in the region.
    bool holds_live_block(const Client &c, const Region &r, uintptr_t besides = 0) const
    {
        auto it = live.blocks.lower_bound(r.start);
        for (; it != live.blocks.end() && it->first < r.end; ++it)
            if (it->second.owner == c.id && it->first != besides)
                return true;
        return false;
    }

    // Whether [a, a + size) meets a live block of anyone.
    bool meets_live_block(uintptr_t a, uint64_t size)
    {
        auto next = live.blocks.lower_bound(a);
        return live.holding(a) != live.blocks.end() || (next != live.blocks.end() && next->first - a < size);
    }

    // The region of the client's heap whose blocks hold [a, a + size), or null.
    const sbuddy *region_blocks(const Client &c, uintptr_t a, uint64_t size) const
    {
        const ebuddy *e = heap_of(c);
        for (uint64_t i = 0; i < e->region_count; ++i) {
            const sbuddy *b = reinterpret_cast<const sbuddy *>(e->regions()[i].static_buddy);
            if (a >= b->base && a + size <= b->base + b->total_size)
                return b;
        }
        return nullptr;
    }

    uint64_t expected_size(const Client &c, uintptr_t a)
    {
        auto it = live.holding(a);
        return it != live.blocks.end() && it->second.owner == c.id ? it->second.size : 0;
    }

    // The faults armed for the call under way.
    uint64_t fail_wait_at = 0; // its k-th wait fails; 0: none
    bool fail_create = false;  // its semaphore creation fails
    bool create_failed = false; // ... and it did create one

    // Arms the faults of the next call from the input, the platform's
    // record cleared for it.
    void arm()
    {
        fail_wait_at = 0;
        uint64_t fail_signal_at = 0;
        if (locking() && in.ConsumeIntegralInRange<int>(0, 7) == 0)
            fail_wait_at = in.ConsumeIntegralInRange<uint64_t>(1, 3);
        if (locking() && in.ConsumeIntegralInRange<int>(0, 7) == 0)
            fail_signal_at = in.ConsumeIntegralInRange<uint64_t>(1, 3);
        const uint64_t failures[] = {1, ~uint64_t{0}, uint64_t{1} << 32};
        const uint64_t failure = failures[in.ConsumeIntegralInRange<size_t>(0, 2)];
        fail_create = mode == lock_mode::client_locks && in.ConsumeIntegralInRange<int>(0, 7) == 0;
        const uint64_t create_failure = in.ConsumeBool() ? ~uint64_t{0} : 0;
        platform.calls.clear();
        fail_at(platform.wait_results, fail_wait_at, failure);
        fail_at(platform.signal_results, fail_signal_at, failure);
        // No call creates more than one semaphore.
        platform.create_results.clear();
        if (fail_create)
            platform.create_results.push_back(create_failure);
    }

    // Answers that succeed up to the k-th call, which fails.
    static void fail_at(std::deque<uint64_t> &results, uint64_t k, uint64_t failure)
    {
        results.clear();
        if (k != 0) {
            results.assign(k - 1, 0);
            results.push_back(failure);
        }
    }

    // What the call did, read from the platform's record before anything
    // else waits; then no faults until the next arm(). A call ends at its
    // failed wait: nothing waits after it.
    void settle()
    {
        uint64_t waits = 0;
        wait_failed = context_taken = false;
        first_wait = 0;
        for (const sl_call &call : platform.calls) {
            if (call.fn != sl_fn::wait)
                continue;
            FUZZ_ASSERT(!wait_failed);
            if (++waits == 1)
                first_wait = call.handle;
            if (waits == fail_wait_at)
                wait_failed = true;
            else
                context_taken = context_taken || call.handle == platform.context_sem;
        }
        create_failed = fail_create && platform.count(sl_fn::create) > 0;
        platform.wait_results.clear();
        platform.signal_results.clear();
        platform.create_results.clear();
    }

    // A client call waits first for what holds the client in its mode.
    void expect_client_held_first(const Client &c) const
    {
        switch (mode) {
        case lock_mode::none:
            FUZZ_ASSERT(first_wait == 0);
            break;
        case lock_mode::single:
            FUZZ_ASSERT(first_wait == ctx->sem);
            break;
        case lock_mode::client_locks:
            FUZZ_ASSERT(first_wait == c.sem);
            break;
        case lock_mode::owned:
            FUZZ_ASSERT(first_wait == 0 || first_wait == ctx->sem);
            break;
        }
    }

    // A call that changed the context's blocks did so under its lock.
    void expect_context_lock_if(bool changed) const
    {
        FUZZ_ASSERT(!changed || !locking() || context_taken);
    }

    uint64_t free_size() { return kesp_get_free_size(ctx); }

    Client *pick_client()
    {
        if (clients.empty())
            return nullptr;
        return &clients[in.ConsumeIntegralInRange<size_t>(0, clients.size() - 1)];
    }

    uintptr_t pick_address()
    {
        switch (in.ConsumeIntegralInRange<int>(0, 6)) {
        case 0:
            return 0;
        case 1:
            return addr_of(foreign) + in.ConsumeIntegralInRange<uint64_t>(0, sizeof foreign - 1);
        case 2:
            return addr_of(ctx) + in.ConsumeIntegralInRange<uint64_t>(0, sizeof(kesp_context) + 200);
        case 3: {
            Client *c = pick_client();
            return c == nullptr ? 0 : addr_of(c->handle) + in.ConsumeIntegralInRange<uint64_t>(0, ctx->granule - 1);
        }
        case 4:
        case 5: {
            auto it = pick_block(live, in); // perhaps another client's block
            return it == live.blocks.end() ? 0 : it->first + in.ConsumeIntegralInRange<uint64_t>(0, it->second.size - 1);
        }
        default:
            return addr_of(pool) + in.ConsumeIntegralInRange<uint64_t>(0, pool_bytes - 1);
        }
    }

    // Every live semaphore is the context's or one live client's own, each
    // client in client-locks mode has one of its own, and none is held.
    void check_semaphores() const
    {
        std::set<uint64_t> expected;
        if (locking())
            expected.insert(ctx->sem);
        for (const Client &c : clients) {
            if (!c.long_record)
                continue;
            const kesp_client_ext *x = ext_of(c.handle);
            FUZZ_ASSERT(x->held == 0);
            if (mode != lock_mode::client_locks) {
                FUZZ_ASSERT(x->sem == 0);
                continue;
            }
            FUZZ_ASSERT(x->sem != 0 && x->sem == c.sem && expected.insert(x->sem).second);
        }
        FUZZ_ASSERT(platform.sems.size() == expected.size());
        for (const auto &[h, held] : platform.sems)
            FUZZ_ASSERT(!held && expected.count(h) == 1);
    }

    void check_policy(const Client &c)
    {
        const ebuddy *e = heap_of(c);
        FUZZ_ASSERT(e->region_max == c.policy.region_max && e->flags == c.policy.flags);
        FUZZ_ASSERT(kesp_get_client_byte_limit(c.handle) == c.policy.limit && kesp_get_client_limit(c.handle) == 0);
        // Growth never takes the working size past the limit; a limit below
        // the first region's working size just means the heap never grows.
        if (c.policy.limit != 0) {
            const uint64_t first = reinterpret_cast<const sbuddy *>(first_region(c).static_buddy)->total_size;
            FUZZ_ASSERT(kesp_get_client_working_size(c.handle) <= std::max(c.policy.limit, first));
        }
        if (c.policy.region_cap != 0)
            for (const Region &r : growth_regions(c))
                FUZZ_ASSERT(r.end - r.start <= c.policy.region_cap);
    }

    void check_state()
    {
        check_semaphores();
        FUZZ_ASSERT(buddy_check(ctx->static_buddy) == BUDDY_CHECK_OK);
        uint64_t held = 0;
        const dlist_node *n = ctx->clients.next;
        for (const Client &c : clients) {
            FUZZ_ASSERT(n == &c.handle->link && n->next->prev == n);
            n = n->next;
            FUZZ_ASSERT(buddy_check(c.handle->heap) == BUDDY_CHECK_OK);
            FUZZ_ASSERT(kesp_get_client_usage(c.handle) == live.bytes(c.id));
            check_policy(c);
            held += held_by(c);
        }
        FUZZ_ASSERT(n == &ctx->clients);
        FUZZ_ASSERT(free_size() + held == kesp_get_total_size(ctx));
        FUZZ_ASSERT(kesp_check_context(ctx) == KESP_CHECK_OK);
        // This thread is every client's holder between steps, so in every
        // mode it may read each heap whole, as a client's own check does.
        for (const Client &c : clients)
            FUZZ_ASSERT(kesp_check_client(c.handle) == KESP_CHECK_OK);
    }

    // ---------------------------------------------------------------------
    // Client creation

    Policy fixed_policy() const
    {
        if (ctx->flags & KESP_FLAG_CONSERVATIVE)
            return {BUDDY_EXPAND_POW2, 24, 0, 0};
        return {BUDDY_EXPAND_POW2 | BUDDY_EXPAND_LARGE | BUDDY_EXPAND_MONOTONIC, 14, 0, 0};
    }

    // Region entries that fit in a chunk behind the 80-byte record: the
    // heap's 88-byte header and a table, then an embedded static buddy of
    // more than 72 bytes after it aligns its start.
    uint64_t table_room() const { return (ctx->granule - 80 - 88 - 88) / 32; }

    // An option record from the input, in option_bytes; null for none.
    // `policy` receives what the library is to make of it, region_max
    // UINT64_MAX when it is to refuse it; `readable` the bytes that a caller
    // with this record owns.
    const kesp_client_options *pick_options(Policy *policy, uint64_t *readable)
    {
        std::memset(option_bytes, 0, sizeof option_bytes);
        auto *o = reinterpret_cast<kesp_client_options *>(option_bytes);
        const int shape = in.ConsumeIntegralInRange<int>(0, 9);
        if (shape == 0) {
            *policy = {default_option_flags, 0, 0, 0};
            return nullptr;
        }
        o->size = sizeof *o;
        if (shape >= 2) {
            o->expansion_flags = in.ConsumeIntegralInRange<uint32_t>(0, 31);
            if (in.ConsumeBool())
                o->expansion_flags |= KESP_CLIENT_EXPANSION_GIVEN;
            if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
                o->expansion_flags |= in.ConsumeIntegral<uint32_t>() & ~(KESP_CLIENT_EXPANSION_GIVEN | 31u);
            o->region_max = in.ConsumeIntegralInRange<uint64_t>(0, 200);
            switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
                break;
            case 1:
                o->region_cap = uint64_t{1} << in.ConsumeIntegralInRange<int>(9, 22);
                break;
            default:
                o->region_cap = in.ConsumeIntegralInRange<uint64_t>(1, uint64_t{1} << 22);
                break;
            }
            if (in.ConsumeBool())
                o->limit = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(1, uint64_t{1} << 22)
                                            : ctx->granule << in.ConsumeIntegralInRange<int>(0, 9);
            if (in.ConsumeIntegralInRange<int>(0, 15) == 0)
                o->reserved = in.ConsumeIntegralInRange<uint32_t>(1, UINT32_MAX);
        }
        bool tail = false;
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: // older: the fields it does not have take their defaults
            o->size = in.ConsumeIntegralInRange<uint64_t>(8, sizeof *o - 1);
            break;
        case 1: // longer, with its unknown bytes 0 or not
            o->size = in.ConsumeIntegralInRange<uint64_t>(sizeof *o + 1, options_size_max);
            if (in.ConsumeBool()) {
                option_bytes[in.ConsumeIntegralInRange<uint64_t>(sizeof *o, o->size - 1)] =
                    in.ConsumeIntegralInRange<uint8_t>(1, 255);
                tail = true;
            }
            break;
        case 2: {
            const uint64_t bad[] = {0, 1, 7, options_size_max + 1, uint64_t{1} << 32, UINT64_MAX};
            o->size = bad[in.ConsumeIntegralInRange<size_t>(0, std::size(bad) - 1)];
            break;
        }
        default:
            break;
        }

        // What the library sees: the first `size` bytes, the rest zero.
        kesp_client_options seen{};
        const uint64_t size = o->size;
        // A record claiming too much is refused unread; one claiming too
        // little still has its size field.
        *readable = size > options_size_max ? sizeof seen : std::max<uint64_t>(size, sizeof seen.size);
        std::memcpy(&seen, o, std::min<uint64_t>(size, sizeof seen));
        if (size < 8 || size > options_size_max || tail || seen.reserved != 0) {
            policy->region_max = UINT64_MAX; // refused
            return o;
        }
        *policy = {(seen.expansion_flags & KESP_CLIENT_EXPANSION_GIVEN) ? seen.expansion_flags & 31
                                                                       : default_option_flags,
                   seen.region_max, seen.region_cap, seen.limit};
        return o;
    }

    void create_client()
    {
        const bool with_options = in.ConsumeBool();
        Policy policy = fixed_policy();
        uint64_t readable = 0;
        const kesp_client_options *picked = with_options ? pick_options(&policy, &readable) : nullptr;
        // On the heap at its exact size, so that a read past it is a finding.
        const std::unique_ptr<uint8_t[]> record(new uint8_t[readable]);
        std::memcpy(record.get(), option_bytes, readable);
        const auto *options = picked != nullptr ? reinterpret_cast<const kesp_client_options *>(record.get()) : nullptr;
        const bool refused = with_options && policy.region_max == UINT64_MAX;
        const bool long_record = with_options || client_modes();

        const uint64_t before = free_size(), sems = platform.sems.size(), count = clients.size();
        const bool room = buddy_get_largest_free(ctx->static_buddy) >= ctx->granule;
        arm();
        kesp_client *c = with_options ? kesp_create_client_with(ctx, options) : kesp_create_client(ctx);
        settle();

        const ebuddy *e = c == nullptr ? nullptr : reinterpret_cast<const ebuddy *>(c->heap);
        if (!refused && with_options && policy.region_max == 0) {
            // The default: enough entries for doubling from the chunk up
            // to the whole context, as far as they fit.
            const uint64_t doublings = std::bit_width(ctx->total_size / ctx->granule);
            if (e != nullptr)
                FUZZ_ASSERT(e->region_max <= table_room() &&
                            e->region_max >= std::min(table_room(), doublings + 1));
            policy.region_max = e != nullptr ? e->region_max : 1;
        }
        const bool fits = policy.region_max <= table_room();
        if (refused || wait_failed || !room || !fits || create_failed) {
            FUZZ_ASSERT(c == nullptr && free_size() == before && platform.sems.size() == sems);
            FUZZ_ASSERT(ctx->clients.prev == (count == 0 ? &ctx->clients : &clients.back().handle->link));
            return;
        }
        FUZZ_ASSERT(c != nullptr && addr_of(c) % ctx->granule == 0 && c->context == ctx);
        FUZZ_ASSERT(addr_of(c->heap) == addr_of(c) + (long_record ? 80 : 32));
        FUZZ_ASSERT(free_size() == before - ctx->granule);
        FUZZ_ASSERT(!locking() || first_wait == ctx->sem);
        clients.push_back({c, next_id++, policy, long_record, long_record ? ext_of(c)->sem : 0});
        check_options(clients.back());
    }

    // kesp_get_client_options into records of every size: the policy, with
    // the flag that says the flags are given, and not a byte more than asked.
    void check_options(const Client &c)
    {
        alignas(8) uint8_t out[64];
        std::memset(out, 0xA5, sizeof out);
        const uint64_t sizes[] = {0, 4, 8, 12, 16, 24, 33, 40, 41, 64, UINT64_MAX};
        const uint64_t room = sizes[in.ConsumeIntegralInRange<size_t>(0, std::size(sizes) - 1)];
        std::memcpy(out, &room, sizeof room);
        const uint64_t filled = kesp_get_client_options(c.handle, reinterpret_cast<kesp_client_options *>(out));
        // A record without room for its own size field gets nothing.
        const uint64_t n = room < sizeof room ? 0 : std::min<uint64_t>(room, sizeof(kesp_client_options));
        FUZZ_ASSERT(filled == n);
        const kesp_client_options expected{0, c.policy.flags | KESP_CLIENT_EXPANSION_GIVEN, 0, c.policy.region_max,
                                           c.policy.region_cap, c.policy.limit};
        const auto *want = reinterpret_cast<const uint8_t *>(&expected);
        FUZZ_ASSERT(std::memcmp(out, &room, sizeof room) == 0);
        for (uint64_t i = sizeof room; i < sizeof out; ++i)
            FUZZ_ASSERT(out[i] == (i < n ? want[i] : 0xA5));
    }

    void delete_client()
    {
        Client *c = pick_client();
        if (c == nullptr)
            return;
        const uint64_t before = free_size(), returned = held_by(*c);
        for (const auto &[a, b] : live.blocks)
            if (b.owner == c->id)
                FUZZ_ASSERT(live.intact(a, b));
        arm();
        kesp_delete_client(c->handle);
        settle();
        expect_client_held_first(*c);
        if (wait_failed) {
            FUZZ_ASSERT(free_size() == before);
            return;
        }
        expect_context_lock_if(true);
        FUZZ_ASSERT(free_size() == before + returned);
        for (auto it = live.blocks.begin(); it != live.blocks.end();)
            it = it->second.owner == c->id ? live.blocks.erase(it) : std::next(it);
        clients.erase(clients.begin() + (c - clients.data()));
    }

    // ---------------------------------------------------------------------
    // Blocks

    void allocate()
    {
        Client *c = pick_client();
        if (c == nullptr)
            return;
        const uint64_t request = pick_request(in, ctx->granule);
        const ebuddy *e = heap_of(*c);
        bool servable = false;
        for (uint64_t i = 0; i < e->region_count; ++i) {
            const sbuddy *b = reinterpret_cast<const sbuddy *>(e->regions()[i].static_buddy);
            const uint64_t wanted = std::max(request, b->smallest_size);
            servable = servable || (wanted <= b->largest_size &&
                                    std::bit_ceil(wanted) <= buddy_get_largest_free(e->regions()[i].static_buddy));
        }
        const uint64_t before = free_size(), regions = e->region_count;
        arm();
        void *p = kesp_alloc(c->handle, request);
        settle();
        expect_client_held_first(*c);
        if (wait_failed) {
            FUZZ_ASSERT(p == nullptr && free_size() == before && e->region_count == regions);
            return;
        }
        expect_context_lock_if(e->region_count != regions || free_size() != before);
        FUZZ_ASSERT(!servable || p != nullptr);
        if (p == nullptr)
            return;
        const uint64_t size = kesp_get_size(c->handle, p);
        FUZZ_ASSERT(size >= request && size >= ctx->client_min_block && (size == ctx->client_min_block || size / 2 < request));
        FUZZ_ASSERT(region_blocks(*c, addr_of(p), size) != nullptr);
        FUZZ_ASSERT(live.add(addr_of(p), size, c->id));
    }

    Client *owner_of(uint64_t id)
    {
        for (Client &c : clients)
            if (c.id == id)
                return &c;
        return nullptr;
    }

    void release()
    {
        auto it = pick_block(live, in);
        if (it == live.blocks.end())
            return;
        Client *c = owner_of(it->second.owner);
        const uintptr_t a = it->first;
        const uint64_t offset = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, it->second.size - 1) : 0;
        FUZZ_ASSERT(live.intact(a, it->second)); // before the release writes its links there

        // The growth region that goes back with this block, if any: under
        // BUDDY_EXPAND_RELEASE, one whose last live block this is.
        uint64_t gives_back = 0;
        const ebuddy *e = heap_of(*c);
        const uint64_t regions = e->region_count;
        if (c->policy.flags & BUDDY_EXPAND_RELEASE)
            for (const Region &r : growth_regions(*c))
                if (a >= r.start && a < r.end && !holds_live_block(*c, r, a))
                    gives_back = block_of(r);
        const uint64_t before = free_size();
        arm();
        kesp_free(c->handle, ptr_at(a + offset));
        settle();
        expect_client_held_first(*c);
        if (wait_failed) {
            FUZZ_ASSERT(kesp_get_size(c->handle, ptr_at(a)) == it->second.size);
            FUZZ_ASSERT(free_size() == before && e->region_count == regions);
            return;
        }
        live.blocks.erase(it);
        FUZZ_ASSERT(kesp_get_size(c->handle, ptr_at(a)) == 0);
        FUZZ_ASSERT(free_size() == before + gives_back && e->region_count == regions - (gives_back != 0));
        expect_context_lock_if(gives_back != 0);
    }

    // Resizes a live block, allocates from null, releases with size 0, and
    // asks for zeroed and aligned blocks: contents kept up to the smaller
    // size, the old block untouched when the call fails.
    void resize()
    {
        Client *c = nullptr;
        uintptr_t a = 0;
        LiveBlocks::Block old{};
        auto it = pick_block(live, in);
        if (it != live.blocks.end() && in.ConsumeBool()) {
            c = owner_of(it->second.owner);
            a = it->first;
            old = it->second;
            FUZZ_ASSERT(live.intact(a, old));
        } else if ((c = pick_client()) == nullptr) {
            return;
        }
        const int kind = in.ConsumeIntegralInRange<int>(0, 3);
        const uint64_t request = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? 0 : pick_request(in, ctx->granule * 8);
        const uint64_t alignment = uint64_t{1} << in.ConsumeIntegralInRange<int>(0, 20);
        const uint64_t before = free_size();
        arm();
        void *p = nullptr;
        if (kind == 0 && a != 0)
            p = kesp_realloc(c->handle, ptr_at(a), request);
        else if (kind == 1)
            p = kesp_calloc(c->handle, 1 + request / 8, 8);
        else if (kind == 2)
            p = kesp_alloc_aligned(c->handle, request, in.ConsumeBool() ? alignment : alignment + 2 * (alignment > 1));
        else
            p = kesp_realloc(c->handle, nullptr, request);
        settle();
        expect_client_held_first(*c);
        const bool resizing = kind == 0 && a != 0;
        if (wait_failed) {
            FUZZ_ASSERT(p == nullptr && free_size() == before);
            if (resizing)
                FUZZ_ASSERT(kesp_get_size(c->handle, ptr_at(a)) == old.size);
            return;
        }
        if (resizing && request == 0) {
            FUZZ_ASSERT(p == nullptr && kesp_get_size(c->handle, ptr_at(a)) == 0);
            live.blocks.erase(it);
            return;
        }
        if (p == nullptr) {
            if (resizing) {
                FUZZ_ASSERT(kesp_get_size(c->handle, ptr_at(a)) == old.size);
                FUZZ_ASSERT(live.intact(a, old));
            }
            return;
        }
        const uint64_t size = kesp_get_size(c->handle, p);
        FUZZ_ASSERT(size >= request && size >= ctx->client_min_block);
        FUZZ_ASSERT(region_blocks(*c, addr_of(p), size) != nullptr);
        if (kind == 1)
            for (uint64_t i = 0; i < 1 + request / 8; ++i)
                FUZZ_ASSERT(static_cast<const uint64_t *>(p)[i] == 0);
        if (kind == 2 && std::has_single_bit(alignment))
            FUZZ_ASSERT(addr_of(p) % alignment == 0);
        if (resizing) {
            // The bytes up to the smaller size moved with the block.
            const uint64_t kept = std::min(old.size, size);
            for (uint64_t i = 0; i < kept / 8; ++i)
                FUZZ_ASSERT(static_cast<const uint64_t *>(p)[i] == pattern_word(old.tag, i));
            FUZZ_ASSERT(addr_of(p) == a || kesp_get_size(c->handle, ptr_at(a)) == 0 ||
                        addr_of(p) - a >= old.size);
            live.blocks.erase(it);
        }
        FUZZ_ASSERT(live.add(addr_of(p), size, c->id));
    }

    void bad_release()
    {
        Client *c = pick_client();
        if (c == nullptr)
            return;
        const uintptr_t a = pick_address();
        if (expected_size(*c, a) != 0)
            return; // a real release
        const uint64_t usage = live.bytes(c->id), before = free_size();
        arm();
        kesp_free(c->handle, ptr_at(a));
        settle();
        FUZZ_ASSERT(kesp_get_client_usage(c->handle) == usage && free_size() == before);
    }

    void look_up()
    {
        Client *c = pick_client();
        if (c == nullptr)
            return;
        const uintptr_t a = pick_address();
        arm();
        const uint64_t size = kesp_get_size(c->handle, ptr_at(a));
        settle();
        expect_client_held_first(*c);
        FUZZ_ASSERT(size == (wait_failed ? 0 : expected_size(*c, a)));
        arm();
        void *same = kesp_test_address(c->handle, ptr_at(a));
        settle();
        FUZZ_ASSERT(same == (!wait_failed && expected_size(*c, a) != 0 ? ptr_at(a) : nullptr));
        check_options(*c);
    }

    void trim()
    {
        Client *c = pick_client();
        if (c == nullptr)
            return;
        const std::vector<Region> regions = growth_regions(*c);
        std::vector<Region> kept;
        uint64_t blocks = 0;
        for (const Region &r : regions) {
            if (holds_live_block(*c, r))
                kept.push_back(r);
            else
                blocks += block_of(r);
        }
        const uint64_t before = free_size(), usage = live.bytes(c->id);
        arm();
        const uint64_t given = kesp_trim_client(c->handle);
        settle();
        expect_client_held_first(*c);
        if (wait_failed) {
            FUZZ_ASSERT(given == 0 && free_size() == before && growth_regions(*c).size() == regions.size());
            return;
        }
        expect_context_lock_if(true);
        // What the context got back: each region's whole block.
        FUZZ_ASSERT(given == blocks && free_size() == before + blocks);
        FUZZ_ASSERT(kesp_get_client_usage(c->handle) == usage);
        const std::vector<Region> now = growth_regions(*c);
        FUZZ_ASSERT(now.size() == kept.size());
        for (size_t i = 0; i < kept.size(); ++i)
            FUZZ_ASSERT(now[i].start == kept[i].start && now[i].end == kept[i].end);
    }

    // ---------------------------------------------------------------------
    // Walks

    // How a walk's visitor answers: every entry 0, or `value` at entry
    // `stop_at` (counted from 1), or BUDDY_WALK_SKIP_REGION at every region.
    struct Stop {
        size_t stop_at = 0;
        int value = 0;
        bool skip_regions = false;
    };

    Stop pick_stop()
    {
        Stop s;
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            s.stop_at = in.ConsumeIntegralInRange<size_t>(1, 40);
            s.value = in.ConsumeBool() ? 2 : 0x7fff;
            break;
        case 1:
            s.skip_regions = true;
            break;
        default:
            break;
        }
        return s;
    }

    struct ClientWalk {
        const Run *run;
        const Client *client;
        Stop stop;
        std::vector<buddy_walk_entry> entries;
    };

    // The visitor runs holding the client as its mode says, and nothing else.
    static void expect_holding(const Run &r, const Client *c)
    {
        for (const auto &[h, held] : platform.sems) {
            bool want = false;
            if (h == r.ctx->sem)
                want = r.mode == lock_mode::single || (c == nullptr && r.locking());
            else if (c != nullptr && r.mode == lock_mode::client_locks)
                want = h == ext_of(c->handle)->sem;
            FUZZ_ASSERT(held == want);
        }
    }

    static int visit_client(void *p, const buddy_walk_entry *e)
    {
        ClientWalk *w = static_cast<ClientWalk *>(p);
        expect_holding(*w->run, w->client);
        w->entries.push_back(*e);
        if (w->stop.skip_regions && e->type == BUDDY_WALK_REGION)
            return BUDDY_WALK_SKIP_REGION;
        return w->entries.size() == w->stop.stop_at ? w->stop.value : 0;
    }

    // A whole walk of the client: its regions in the table's order, the
    // blocks of each tiling its block area, the used ones exactly the
    // model's live blocks of the client.
    void check_client_walk(const Client &c, const std::vector<buddy_walk_entry> &entries)
    {
        const ebuddy *e = heap_of(c);
        uint64_t region = 0, used = 0;
        uintptr_t cursor = 0, end = 0;
        for (const buddy_walk_entry &x : entries) {
            const uintptr_t a = addr_of(x.address);
            if (x.type == BUDDY_WALK_REGION) {
                FUZZ_ASSERT(cursor == end);
                FUZZ_ASSERT(region < e->region_count && x.region_index == region);
                const ebuddy_region &r = e->regions()[region++];
                FUZZ_ASSERT(a == r.start && x.size == r.end - r.start);
                FUZZ_ASSERT(addr_of(x.region_start) == r.start && addr_of(x.region_end) == r.end);
                const sbuddy *b = reinterpret_cast<const sbuddy *>(r.static_buddy);
                cursor = b->base;
                end = b->base + b->total_size;
                continue;
            }
            FUZZ_ASSERT(region != 0 && x.region_index == region - 1);
            FUZZ_ASSERT(addr_of(x.region_start) == e->regions()[region - 1].start);
            FUZZ_ASSERT(a == cursor && x.size != 0 && x.size <= end - cursor);
            cursor += x.size;
            if (x.type == BUDDY_WALK_USED) {
                FUZZ_ASSERT(expected_size(c, a) == x.size && live.holding(a)->first == a);
                ++used;
            } else {
                FUZZ_ASSERT(x.type == BUDDY_WALK_FREE && !meets_live_block(a, x.size));
            }
        }
        FUZZ_ASSERT(cursor == end && region == e->region_count);
        FUZZ_ASSERT(used == static_cast<uint64_t>(std::count_if(
                                live.blocks.begin(), live.blocks.end(),
                                [&](const auto &kv) { return kv.second.owner == c.id; })));
    }

    void walk_client()
    {
        Client *c = pick_client();
        if (c == nullptr)
            return;
        ClientWalk w{this, c, pick_stop(), {}};
        arm();
        const int result = kesp_walk_client(c->handle, visit_client, &w);
        settle();
        expect_client_held_first(*c);
        if (wait_failed) {
            FUZZ_ASSERT(result == -1 && w.entries.empty());
            return;
        }
        ClientWalk whole{this, c, {}, {}};
        FUZZ_ASSERT(kesp_walk_client(c->handle, visit_client, &whole) == 0);
        check_client_walk(*c, whole.entries);
        if (w.stop.skip_regions) {
            std::vector<buddy_walk_entry> regions;
            std::copy_if(whole.entries.begin(), whole.entries.end(), std::back_inserter(regions),
                         [](const buddy_walk_entry &x) { return x.type == BUDDY_WALK_REGION; });
            FUZZ_ASSERT(result == 0 && same_entries(w.entries, regions));
            return;
        }
        expect_prefix(result, w.stop, w.entries, whole.entries);
    }

    // A walk that its visitor ended saw the whole walk up to that entry and
    // returned the visitor's value.
    template <class Entry>
    static void expect_prefix(int result, const Stop &stop, const std::vector<Entry> &seen,
                              const std::vector<Entry> &whole)
    {
        const bool stopped = stop.stop_at != 0 && stop.stop_at <= whole.size();
        FUZZ_ASSERT(result == (stopped ? stop.value : 0));
        const size_t n = stopped ? stop.stop_at : whole.size();
        FUZZ_ASSERT(same_entries(seen, {whole.begin(), whole.begin() + static_cast<long>(n)}));
    }

    template <class Entry>
    static bool same_entries(const std::vector<Entry> &a, const std::vector<Entry> &b)
    {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Entry &x, const Entry &y) {
                   return std::memcmp(&x, &y, sizeof x) == 0;
               });
    }

    struct ContextWalk {
        const Run *run;
        Stop stop;
        std::vector<kesp_walk_entry> entries;
    };

    static int visit_context(void *p, const kesp_walk_entry *e)
    {
        ContextWalk *w = static_cast<ContextWalk *>(p);
        expect_holding(*w->run, nullptr);
        w->entries.push_back(*e);
        return w->entries.size() == w->stop.stop_at ? w->stop.value : 0;
    }

    static bool top_level(uint32_t kind)
    {
        return kind == KESP_WALK_FREE || kind == KESP_WALK_CLIENT || kind == KESP_WALK_EXPANSION ||
               kind == KESP_WALK_UNOWNED;
    }

    // A whole walk of the context: its blocks tile the static buddy, each
    // allocated one a live client's chunk or growth region and each of those
    // reported once; without the client modes the pieces inside every client
    // block tile it, the used ones exactly the model's live blocks there.
    void check_context_walk(const std::vector<kesp_walk_entry> &entries)
    {
        const sbuddy *sb = context_buddy();
        uintptr_t cursor = sb->base, inner = 0, inner_end = 0;
        uint64_t free_bytes = 0, blocks = 0, used = 0;
        const kesp_walk_entry *owner = nullptr;
        for (const kesp_walk_entry &x : entries) {
            const uintptr_t a = addr_of(x.address);
            FUZZ_ASSERT(x.size != 0);
            if (!top_level(x.kind)) {
                FUZZ_ASSERT(!client_modes() && owner != nullptr);
                FUZZ_ASSERT(x.client == owner->client && x.client_index == owner->client_index);
                FUZZ_ASSERT(a == inner && x.size <= inner_end - inner);
                inner += x.size;
                const Client &c = clients[x.client_index];
                if (x.kind == KESP_WALK_HEAP_USED) {
                    FUZZ_ASSERT(expected_size(c, a) == x.size && live.holding(a)->first == a);
                    ++used;
                } else {
                    FUZZ_ASSERT((x.kind == KESP_WALK_HEAP_FREE || x.kind == KESP_WALK_OVERHEAD) &&
                                !meets_live_block(a, x.size));
                }
                continue;
            }
            FUZZ_ASSERT(inner == inner_end);
            FUZZ_ASSERT(a == cursor && x.size <= sb->base + sb->total_size - cursor);
            cursor += x.size;
            owner = nullptr;
            if (x.kind == KESP_WALK_FREE) {
                FUZZ_ASSERT(x.client == nullptr && x.client_index == UINT32_MAX);
                free_bytes += x.size;
                continue;
            }
            FUZZ_ASSERT(x.kind != KESP_WALK_UNOWNED && x.client_index < clients.size());
            const Client &c = clients[x.client_index];
            FUZZ_ASSERT(x.client == c.handle);
            if (x.kind == KESP_WALK_CLIENT) {
                FUZZ_ASSERT(a == addr_of(c.handle) && x.size == ctx->granule);
            } else {
                const std::vector<Region> rs = growth_regions(c);
                FUZZ_ASSERT(std::any_of(rs.begin(), rs.end(),
                                        [&](const Region &r) { return r.start == a && block_of(r) == x.size; }));
            }
            ++blocks;
            if (!client_modes()) {
                owner = &x;
                inner = a;
                inner_end = a + x.size;
            }
        }
        FUZZ_ASSERT(inner == inner_end && cursor == sb->base + sb->total_size);
        FUZZ_ASSERT(free_bytes == free_size());
        uint64_t expected_blocks = 0;
        for (const Client &c : clients)
            expected_blocks += 1 + growth_regions(c).size();
        FUZZ_ASSERT(blocks == expected_blocks);
        FUZZ_ASSERT(client_modes() || used == live.blocks.size());
    }

    void walk_context()
    {
        ContextWalk w{this, pick_stop(), {}};
        w.stop.skip_regions = false;
        arm();
        const int result = kesp_walk_context(ctx, visit_context, &w);
        settle();
        FUZZ_ASSERT(!locking() || first_wait == ctx->sem);
        if (wait_failed) {
            FUZZ_ASSERT(result == -1 && w.entries.empty());
            return;
        }
        ContextWalk whole{this, {}, {}};
        FUZZ_ASSERT(kesp_walk_context(ctx, visit_context, &whole) == 0);
        check_context_walk(whole.entries);
        expect_prefix(result, w.stop, w.entries, whole.entries);
    }

    // ---------------------------------------------------------------------

    void statistics()
    {
        uint64_t heaps_free = 0;
        for (const Client &c : clients)
            heaps_free += buddy_get_total_free(c.handle->heap);
        const uint64_t free_bytes = free_size();
        arm();
        const uint64_t populated = kesp_populate_free_size(ctx);
        settle();
        // In the client modes the heaps are their holders' to read.
        FUZZ_ASSERT(populated == (wait_failed ? 0 : free_bytes + (client_modes() ? 0 : heaps_free)));
        uint64_t counts[64];
        arm();
        const uint64_t orders = kesp_get_free_counts(ctx, counts, 64);
        settle();
        if (wait_failed) {
            FUZZ_ASSERT(orders == 0);
        } else {
            uint64_t counted = 0;
            for (uint64_t k = 0; k < orders && k < 64; ++k)
                counted += counts[k] * (ctx->granule << k);
            FUZZ_ASSERT(counted == free_bytes);
        }
        if (Client *c = pick_client()) {
            arm();
            const uint64_t usage = kesp_get_client_usage(c->handle);
            settle();
            expect_client_held_first(*c);
            FUZZ_ASSERT(usage == (wait_failed ? 0 : live.bytes(c->id)));
            arm();
            const uint64_t working = kesp_get_client_working_size(c->handle);
            settle();
            FUZZ_ASSERT(working == (wait_failed ? 0 : buddy_get_total_size(c->handle->heap)));
        }
    }

    // The operations a step may take, as many entries each as its weight.
    static constexpr void (Run::*operations[])() = {
        &Run::create_client, &Run::delete_client, &Run::allocate,    &Run::allocate,    &Run::allocate,
        &Run::release,       &Run::release,       &Run::bad_release, &Run::look_up,     &Run::trim,
        &Run::walk_client,   &Run::walk_context,  &Run::resize,      &Run::statistics,
    };

    void run()
    {
        for (int step = 0; step < 256 && in.remaining_bytes() > 0; ++step) {
            pick_operation(*this, in, operations);
            check_state();
        }
        while (!clients.empty()) {
            kesp_delete_client(clients.back().handle);
            clients.pop_back();
        }
        FUZZ_ASSERT(free_size() == kesp_get_total_size(ctx));
        check_semaphores();
    }
};

uint64_t pick_granule(FuzzedDataProvider &in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: {
        const uint64_t bad[] = {0, 512, 1023, 3072, 1025, uint64_t{1} << 63};
        return bad[in.ConsumeIntegralInRange<size_t>(0, std::size(bad) - 1)];
    }
    default:
        return uint64_t{1} << in.ConsumeIntegralInRange<int>(10, 15);
    }
}

uint64_t pick_client_min_block(FuzzedDataProvider &in, uint64_t granule)
{
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: {
        const uint64_t bad[] = {0, 8, 15, 24, granule * 2, 48};
        return bad[in.ConsumeIntegralInRange<size_t>(0, std::size(bad) - 1)];
    }
    case 1:
        return granule;
    default:
        return uint64_t{1} << in.ConsumeIntegralInRange<int>(4, 10);
    }
}

constexpr uint32_t lock_bits = KESP_FLAG_LOCKING | KESP_FLAG_CLIENT_LOCKS | KESP_FLAG_OWNED_CLIENTS;

// Either client mode brings the context lock; client locks win over owned
// clients.
uint32_t accepted_flags(uint32_t flags)
{
    uint32_t out = flags & (KESP_FLAG_CONSERVATIVE | KESP_FLAG_ZEROED_AREA);
    if (flags & lock_bits)
        out |= KESP_FLAG_LOCKING | ((flags & KESP_FLAG_CLIENT_LOCKS) ? KESP_FLAG_CLIENT_LOCKS
                                                                     : flags & KESP_FLAG_OWNED_CLIENTS);
    return out;
}

bool creation_succeeds(uintptr_t area, uint64_t size, uint64_t client_min_block, uint64_t granule, uint32_t flags,
                       bool fail_create)
{
    if (area == 0 || size <= 63 || granule < 1024 || client_min_block < 16 || granule > (UINT64_MAX - 80) / 2 ||
        2 * granule + 80 > size || !std::has_single_bit(granule) || !std::has_single_bit(client_min_block) ||
        granule < client_min_block)
        return false;
    return !(flags & lock_bits) || !fail_create;
}

// The platform of one input: handles counted up, misuse a finding. Emptied
// at the end as well, so that libFuzzer sees a run give back all it took and
// does not run the input again to look for a leak.
struct PlatformOfInput {
    PlatformOfInput()
    {
        platform.reset();
        platform.fresh_handles = true;
        platform.on_misuse = [](const char *what) {
            std::fprintf(stderr, "broken: the platform got %s\n", what);
            std::abort();
        };
    }
    ~PlatformOfInput() { platform.reset(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const PlatformOfInput fresh;
    FuzzedDataProvider in(data, size);
    const bool fail_create = in.ConsumeIntegralInRange<int>(0, 3) == 1;
    const uint64_t create_failure = in.ConsumeBool() ? ~uint64_t{0} : 0;
    if (fail_create)
        platform.create_results.push_back(create_failure);
    const uintptr_t area = addr_of(pool) + in.ConsumeIntegralInRange<uint64_t>(0, 4095);
    const uint64_t granule = pick_granule(in);
    const uint64_t client_min_block = pick_client_min_block(in, granule);
    const uint64_t bytes = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 5000)
                                            : in.ConsumeIntegralInRange<uint64_t>(0, 2 << 20);
    // The seed function gets any flag word and keeps bits 0 and 1 of it;
    // the options function gets the bits it knows, or now and then a word
    // with others, which it must refuse without writing.
    const bool through_options = in.ConsumeBool();
    const uint32_t word = in.ConsumeIntegral<uint32_t>();
    const uint32_t flags = through_options && in.ConsumeIntegralInRange<int>(0, 7) != 0
                               ? word & kesp_get_supported_option_flags()
                               : word;

    FUZZ_ASSERT(kesp_create_context(nullptr, bytes, client_min_block, granule, 0) == nullptr);
    FUZZ_ASSERT(kesp_create_context(ptr_at(area), UINT64_MAX - area + 1, 16, 1024, 0) == nullptr);
    Run run(in);
    // The zeroed-area flag is a promise about the area: kept, by clearing
    // it first, so that the run checks that creation over zeros leaves the
    // state a plain creation leaves.
    if (through_options && (flags & KESP_FLAG_ZEROED_AREA))
        std::memset(ptr_at(area), 0, bytes); // at most 2 MiB, inside the pool
    if (through_options) {
        const kesp_context_options o{sizeof o, client_min_block, granule, flags, 0};
        if (flags & ~kesp_get_supported_option_flags()) {
            const uint64_t watched = std::min<uint64_t>(bytes, 4096);
            const auto *start = static_cast<const uint8_t *>(ptr_at(area));
            const std::vector<uint8_t> before(start, start + watched);
            FUZZ_ASSERT(kesp_create_context_with(ptr_at(area), bytes, &o) == nullptr);
            FUZZ_ASSERT(platform.sems.empty() && std::equal(before.begin(), before.end(), start));
            return 0;
        }
        run.ctx = kesp_create_context_with(ptr_at(area), bytes, &o);
    } else {
        run.ctx = kesp_create_context(ptr_at(area), bytes, client_min_block, granule, flags);
    }
    const uint32_t kept = through_options ? flags : flags & kesp_get_supported_flags();
    FUZZ_ASSERT(platform.count(sl_fn::wait) == 0 && platform.sems.size() == (run.ctx != nullptr && (kept & lock_bits) ? 1 : 0));
    if (!creation_succeeds(area, bytes, client_min_block, granule, kept, fail_create)) {
        FUZZ_ASSERT(run.ctx == nullptr);
        return 0;
    }
    platform.create_results.clear();
    FUZZ_ASSERT(run.ctx != nullptr && addr_of(run.ctx) == ((area + 63) & ~uintptr_t{63}));
    FUZZ_ASSERT(kesp_get_accepted_flags(run.ctx) == accepted_flags(kept));
    run.mode = mode_of(run.ctx);
    platform.context_sem = run.ctx->sem;
    FUZZ_ASSERT(run.locking() == platform.sems.count(run.ctx->sem) && run.locking() == (run.ctx->sem != 0));
    FUZZ_ASSERT(run.free_size() == kesp_get_total_size(run.ctx));
    run.run();
    kesp_context *ctx = run.ctx;
    kesp_delete_context(ctx);
    FUZZ_ASSERT(platform.sems.empty());
    const uint8_t *record = reinterpret_cast<const uint8_t *>(ctx);
    FUZZ_ASSERT(std::all_of(record, record + sizeof(kesp_context), [](uint8_t v) { return v == 0; }));
    return 0;
}
