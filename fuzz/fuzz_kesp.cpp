// Memory manager against a model of its clients and their live blocks, on a
// platform semaphore service that this target supplies itself (the library
// binds the four platform functions weakly) and that fails where the input
// says: creation, or the wait or the signal of a chosen call. The input picks
// the context's arguments (bad ones included) and a sequence of client
// creations and deletions, allocations, releases of good and bad addresses
// (other clients' blocks among them), lookups and statistics. After every
// step: the lock is free again and was never taken twice; every live block
// lies in a region of its own client's heap, aligned and clear of every
// other, its contents intact; lookups and usage agree with the model; the
// context's free space plus what its clients hold is its total size; the
// client list is the model's, in creation order; and buddy_check holds for
// the context and every heap. An operation whose wait failed changed nothing.

#include <algorithm>
#include <vector>

#include "fuzz_support.h"
#include "manager.h"

namespace {

// The platform: one semaphore at a time, a binary lock in this single thread.
struct Platform {
    uint64_t create_result = 0;
    uint64_t handle = 0;   // the live semaphore, 0 for none
    bool held = false;
    bool fail_wait = false;
    bool fail_signal = false;
    uint64_t failure = 1;  // the status a failing call returns
    uint64_t waits = 0;
};
Platform platform;

} // namespace

extern "C" {
uint64_t _SL_CreateSemaphore(uint64_t, int32_t initial_count, int32_t, uint64_t)
{
    FUZZ_ASSERT(initial_count == 1 && platform.handle == 0);
    if (platform.create_result != ~uint64_t{0} && platform.create_result != 0)
        platform.handle = platform.create_result;
    return platform.create_result;
}

uint64_t _SL_DeleteObject(uint64_t handle, uint32_t)
{
    FUZZ_ASSERT(handle == platform.handle && handle != 0 && !platform.held);
    platform.handle = 0;
    return 0;
}

uint64_t _SL_WaitSemaphore(uint64_t handle, int32_t count, uint64_t timeout)
{
    FUZZ_ASSERT(handle == platform.handle && handle != 0 && count == 1 && timeout == ~uint64_t{0});
    ++platform.waits;
    if (platform.fail_wait) {
        platform.fail_wait = false;
        return platform.failure;
    }
    FUZZ_ASSERT(!platform.held); // a second wait in one call would never return
    platform.held = true;
    return 0;
}

uint64_t _SL_SignalSemaphore(uint64_t handle, int32_t count)
{
    FUZZ_ASSERT(handle == platform.handle && count == 1 && platform.held);
    platform.held = false;
    if (platform.fail_signal) {
        platform.fail_signal = false;
        return platform.failure;
    }
    return 0;
}
}

namespace {

constexpr uint64_t pool_bytes = uint64_t{8} << 20;
uint8_t *const pool = fuzz_pool(pool_bytes, uint64_t{1} << 20);
uint8_t foreign[256];

struct Client {
    kesp_client *handle;
    uint64_t id;
};

struct Run {
    explicit Run(FuzzedDataProvider &input) : in(input) {}
    FuzzedDataProvider &in;
    kesp_context *ctx = nullptr;
    bool locking = false;
    std::vector<Client> clients; // creation order
    uint64_t next_id = 0;
    LiveBlocks live;             // owner: the client's id
    bool wait_fails = false;     // the step under way has its wait fail

    const ebuddy *heap_of(const Client &c) const { return reinterpret_cast<const ebuddy *>(c.handle->heap); }

    // Bytes of the context that the client holds: its chunk and its regions.
    uint64_t held_by(const Client &c) const
    {
        const ebuddy *e = heap_of(c);
        uint64_t n = ctx->granule;
        for (uint64_t i = 0; i < e->region_count; ++i)
            if (e->regions()[i].start != e->own_start)
                n += e->regions()[i].end - e->regions()[i].start;
        return n;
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

    // Arms the faults of the next operation from the input.
    void arm()
    {
        wait_fails = locking && in.ConsumeIntegralInRange<int>(0, 7) == 0;
        platform.fail_wait = wait_fails;
        platform.fail_signal = locking && in.ConsumeIntegralInRange<int>(0, 7) == 0;
        const uint64_t failures[] = {1, ~uint64_t{0}, uint64_t{1} << 32};
        platform.failure = failures[in.ConsumeIntegralInRange<size_t>(0, 2)];
    }

    uint64_t free_size()
    {
        platform.fail_wait = false;
        return kesp_get_free_size(ctx);
    }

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
            auto it = live.pick(in); // perhaps another client's block
            return it == live.blocks.end() ? 0 : it->first + in.ConsumeIntegralInRange<uint64_t>(0, it->second.size - 1);
        }
        default:
            return addr_of(pool) + in.ConsumeIntegralInRange<uint64_t>(0, pool_bytes - 1);
        }
    }

    void check_state()
    {
        FUZZ_ASSERT(!platform.held);
        FUZZ_ASSERT(buddy_check(ctx->static_buddy) == BUDDY_CHECK_OK);
        uint64_t held = 0;
        const dlist_node *n = ctx->clients.next;
        for (const Client &c : clients) {
            FUZZ_ASSERT(n == &c.handle->link && n->next->prev == n);
            n = n->next;
            FUZZ_ASSERT(buddy_check(c.handle->heap) == BUDDY_CHECK_OK);
            platform.fail_wait = false;
            FUZZ_ASSERT(kesp_get_client_usage(c.handle) == live.bytes(c.id));
            held += held_by(c);
        }
        FUZZ_ASSERT(n == &ctx->clients);
        FUZZ_ASSERT(free_size() + held == kesp_get_total_size(ctx));
    }

    void create_client()
    {
        const uint64_t before = free_size();
        const bool room = buddy_get_largest_free(ctx->static_buddy) >= ctx->granule;
        arm();
        kesp_client *c = kesp_create_client(ctx);
        if (wait_fails || !room) {
            FUZZ_ASSERT(c == nullptr && free_size() == before);
            return;
        }
        FUZZ_ASSERT(c != nullptr && addr_of(c) % ctx->granule == 0);
        FUZZ_ASSERT(addr_of(c->heap) == addr_of(c) + 32 && c->context == ctx);
        FUZZ_ASSERT(free_size() == before - ctx->granule);
        clients.push_back({c, next_id++});
    }

    void delete_client()
    {
        Client *c = pick_client();
        if (c == nullptr)
            return;
        const uint64_t before = free_size(), returned = held_by(*c);
        for (const auto &[a, b] : live.blocks)
            if (b.owner == c->id)
                live.verify(a, b);
        arm();
        kesp_delete_client(c->handle);
        if (wait_fails) {
            FUZZ_ASSERT(free_size() == before);
            return;
        }
        FUZZ_ASSERT(free_size() == before + returned);
        for (auto it = live.blocks.begin(); it != live.blocks.end();)
            it = it->second.owner == c->id ? live.blocks.erase(it) : std::next(it);
        clients.erase(clients.begin() + (c - clients.data()));
    }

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
        const uint64_t before = free_size();
        arm();
        void *p = kesp_alloc(c->handle, request);
        if (wait_fails) {
            FUZZ_ASSERT(p == nullptr && free_size() == before);
            return;
        }
        FUZZ_ASSERT(!servable || p != nullptr);
        if (p == nullptr)
            return;
        const uint64_t size = kesp_get_size(c->handle, p);
        FUZZ_ASSERT(size >= request && size >= ctx->client_min_block && (size == ctx->client_min_block || size / 2 < request));
        FUZZ_ASSERT(region_blocks(*c, addr_of(p), size) != nullptr);
        live.add(addr_of(p), size, c->id);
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
        auto it = live.pick(in);
        if (it == live.blocks.end())
            return;
        Client *c = owner_of(it->second.owner);
        const uintptr_t a = it->first;
        const uint64_t offset = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, it->second.size - 1) : 0;
        live.verify(a, it->second); // before the release writes its links there
        arm();
        kesp_free(c->handle, ptr_at(a + offset));
        if (wait_fails) {
            FUZZ_ASSERT(kesp_get_size(c->handle, ptr_at(a)) == it->second.size);
            return;
        }
        live.blocks.erase(it);
        FUZZ_ASSERT(kesp_get_size(c->handle, ptr_at(a)) == 0);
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
        FUZZ_ASSERT(size == (wait_fails ? 0 : expected_size(*c, a)));
        arm();
        void *same = kesp_test_address(c->handle, ptr_at(a));
        FUZZ_ASSERT(same == (!wait_fails && expected_size(*c, a) != 0 ? ptr_at(a) : nullptr));
    }

    void statistics()
    {
        uint64_t heaps_free = 0;
        for (const Client &c : clients)
            heaps_free += buddy_get_total_free(c.handle->heap);
        const uint64_t free_bytes = free_size();
        arm();
        const uint64_t populated = kesp_populate_free_size(ctx);
        FUZZ_ASSERT(populated == (wait_fails ? 0 : free_bytes + heaps_free));
        uint64_t counts[64];
        arm();
        const uint64_t orders = kesp_get_free_counts(ctx, counts, 64);
        if (wait_fails) {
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
            FUZZ_ASSERT(usage == (wait_fails ? 0 : live.bytes(c->id)));
        }
    }

    void run()
    {
        for (int step = 0; step < 256 && in.remaining_bytes() > 0; ++step) {
            switch (in.ConsumeIntegralInRange<int>(0, 9)) {
            case 0:
                create_client();
                break;
            case 1:
                delete_client();
                break;
            case 2:
            case 3:
            case 4:
                allocate();
                break;
            case 5:
            case 6:
                release();
                break;
            case 7:
                bad_release();
                break;
            case 8:
                look_up();
                break;
            default:
                statistics();
                break;
            }
            platform.fail_wait = platform.fail_signal = false;
            check_state();
        }
        while (!clients.empty()) {
            kesp_delete_client(clients.back().handle);
            clients.pop_back();
        }
        FUZZ_ASSERT(free_size() == kesp_get_total_size(ctx));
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

bool creation_succeeds(uintptr_t area, uint64_t size, uint64_t client_min_block, uint64_t granule, uint32_t flags)
{
    if (area == 0 || size <= 63 || granule < 1024 || client_min_block < 16 || granule > (UINT64_MAX - 80) / 2 ||
        2 * granule + 80 > size || !std::has_single_bit(granule) || !std::has_single_bit(client_min_block) ||
        granule < client_min_block)
        return false;
    return !(flags & KESP_FLAG_LOCKING) || (platform.create_result != 0 && platform.create_result != ~uint64_t{0});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    platform = Platform{};
    const uint64_t creates[] = {0x5e3a0001, ~uint64_t{0}, 0, 0x5e3a0001};
    platform.create_result = creates[in.ConsumeIntegralInRange<size_t>(0, 3)];
    const uintptr_t area = addr_of(pool) + in.ConsumeIntegralInRange<uint64_t>(0, 4095);
    const uint64_t granule = pick_granule(in);
    const uint64_t client_min_block = pick_client_min_block(in, granule);
    const uint64_t bytes = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 5000)
                                            : in.ConsumeIntegralInRange<uint64_t>(0, 2 << 20);
    const uint32_t flags = in.ConsumeIntegral<uint32_t>();

    FUZZ_ASSERT(kesp_create_context(nullptr, bytes, client_min_block, granule, 0) == nullptr);
    FUZZ_ASSERT(kesp_create_context(ptr_at(area), UINT64_MAX - area + 1, 16, 1024, 0) == nullptr);
    Run run(in);
    run.ctx = kesp_create_context(ptr_at(area), bytes, client_min_block, granule, flags);
    if (!creation_succeeds(area, bytes, client_min_block, granule, flags)) {
        FUZZ_ASSERT(run.ctx == nullptr);
        return 0;
    }
    FUZZ_ASSERT(run.ctx != nullptr && addr_of(run.ctx) == ((area + 63) & ~uintptr_t{63}));
    FUZZ_ASSERT(kesp_get_accepted_flags(run.ctx) == (flags & 3));
    run.locking = (flags & KESP_FLAG_LOCKING) != 0;
    FUZZ_ASSERT(run.free_size() == kesp_get_total_size(run.ctx));
    run.run();
    kesp_context *ctx = run.ctx;
    kesp_delete_context(ctx);
    FUZZ_ASSERT(platform.handle == 0);
    const uint8_t *record = reinterpret_cast<const uint8_t *>(ctx);
    FUZZ_ASSERT(std::all_of(record, record + sizeof(kesp_context), [](uint8_t v) { return v == 0; }));
    return 0;
}
