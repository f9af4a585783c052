// The three allocators far from the small, low-address setups of the other
// targets: areas anywhere in a 64 GiB MAP_NORESERVE pool, their start
// aligned to anything from 16 bytes to 2^35 (so every address bit up to
// there varies), from a few KiB to hundreds of MiB, touched only where the
// allocators and a sparse model of the live blocks touch them; extendable
// buddies with tables of hundreds of regions placed below and above their
// area; contexts with granules up to 1 MiB. The walks and the checkers run
// inside the sequence and are held to the model after every step: a walk's
// used blocks are exactly the live blocks, its blocks tile every region, and
// buddy_check, kesp_check_context and kesp_check_client find nothing.
//
// A live block is stamped at its first and last 64 bytes and at every power
// of two offset inside it, the places where the allocators' links and
// headers would land if a block were handed out twice or a release went
// astray; a full stamp would make the large blocks resident.

#include <sys/mman.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "fuzz_support.h"
#include "manager.h"

namespace {

constexpr uint64_t pool_bits = 36;
constexpr uint64_t pool_bytes = uint64_t{1} << pool_bits;

uint8_t *map_pool()
{
    void *m = mmap(nullptr, 2 * pool_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    FUZZ_ASSERT(m != MAP_FAILED);
    return static_cast<uint8_t *>(ptr_at((addr_of(m) + pool_bytes - 1) & ~(pool_bytes - 1)));
}

uint8_t *const pool = map_pool();

// FUZZ_WIDE_STATS=1 in the environment prints, per run, how far it reached:
// to see that a corpus still gets to large tables and high address bits.
const bool stats = std::getenv("FUZZ_WIDE_STATS") != nullptr;

// Spans written during a run, dropped at its end so that the next run finds
// zeros and the process stays small.
std::vector<std::pair<uintptr_t, uint64_t>> touched;

void drop_touched()
{
    for (const auto &[a, n] : touched) {
        const uintptr_t from = a & ~uintptr_t{4095}, to = (a + n + 4095) & ~uintptr_t{4095};
        FUZZ_ASSERT(madvise(ptr_at(from), to - from, MADV_DONTNEED) == 0);
    }
    touched.clear();
}

// A start address in the pool for `bytes` bytes, aligned to a chosen power
// of two and then moved by a few bytes, or not.
uintptr_t pick_start(FuzzedDataProvider &in, uint64_t bytes, uint64_t lo, uint64_t hi)
{
    const int shift = in.ConsumeIntegralInRange<int>(4, 35);
    const uint64_t alignment = uint64_t{1} << shift;
    const uint64_t room = hi - lo - bytes;
    uint64_t off = in.ConsumeIntegralInRange<uint64_t>(0, room) & ~(alignment - 1);
    if (in.ConsumeBool())
        off = std::min<uint64_t>(off + in.ConsumeIntegralInRange<uint64_t>(0, 63), room);
    return addr_of(pool) + lo + off;
}

// Sizes from a few KiB to many MiB, as powers of two and not.
uint64_t pick_area_bytes(FuzzedDataProvider &in, uint64_t most)
{
    const int shift = in.ConsumeIntegralInRange<int>(12, static_cast<int>(std::bit_width(most)) - 1);
    const uint64_t b = uint64_t{1} << shift;
    return std::min(most, in.ConsumeBool() ? b : b + in.ConsumeIntegralInRange<uint64_t>(0, b - 1));
}

uint64_t pick_wide_request(FuzzedDataProvider &in, uint64_t largest)
{
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
        return largest;
    case 1:
        return uint64_t{1} << in.ConsumeIntegralInRange<int>(0, 28);
    case 2:
        return in.ConsumeIntegralInRange<uint64_t>(0, largest);
    default:
        return in.ConsumeIntegralInRange<uint64_t>(0, 4096);
    }
}

// ---------------------------------------------------------------------------
// Buddies, static and extendable

struct BuddyRun {
    explicit BuddyRun(FuzzedDataProvider &input) : in(input) {}
    FuzzedDataProvider &in;
    buddy_allocator *h = nullptr;
    bool extendable = false;
    SparseLiveBlocks live; // owner: the start of the block's region
    std::map<uintptr_t, uint64_t> regions; // handed out by cb_alloc, not back: start -> size
    std::set<uint64_t> used_slots;
    uint64_t home_slot = 0;
    static constexpr uint64_t slot_bits = 24; // 16 MiB slots, 4096 of them
    bool tearing_down = false;
    uint64_t most_regions = 1;
    uint64_t initial = 0; // creation size, bytes

    const ebuddy *e() const { return reinterpret_cast<const ebuddy *>(h); }

    static void *cb_alloc(void *c, uint64_t size)
    {
        BuddyRun *run = static_cast<BuddyRun *>(c);
        FuzzedDataProvider &in = run->in;
        // A refusal now and then; an input that has run out gets regions, so
        // that growth goes on to hundreds of them.
        if (size > (uint64_t{1} << slot_bits) || in.ConsumeIntegralInRange<int>(0, 15) == 1)
            return nullptr;
        // Below or above the area, near it or far; else the nearest free slot.
        const uint64_t slots = pool_bytes >> slot_bits;
        const int64_t distance = in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(-8, 8)
                                                  : in.ConsumeIntegralInRange<int64_t>(-2047, 2047);
        const uint64_t wanted = run->home_slot + static_cast<uint64_t>(distance);
        uint64_t slot = 0;
        for (uint64_t d = 0; d < slots && slot == 0; ++d)
            for (const uint64_t s : {wanted + d, wanted - d})
                if (slot == 0 && s != 0 && s < slots && s != run->home_slot && !run->used_slots.count(s))
                    slot = s;
        if (slot == 0)
            return nullptr;
        run->used_slots.insert(slot);
        const uint64_t lo = slot << slot_bits;
        const uintptr_t a = pick_start(in, size, lo, lo + (uint64_t{1} << slot_bits));
        run->regions[a] = size;
        touched.emplace_back(a, size);
        return ptr_at(a);
    }

    static void cb_free(void *c, void *address)
    {
        BuddyRun *run = static_cast<BuddyRun *>(c);
        auto it = run->regions.find(addr_of(address));
        FUZZ_ASSERT(it != run->regions.end());
        for (auto b = run->live.blocks.lower_bound(it->first);
             b != run->live.blocks.end() && b->first < it->first + it->second;) {
            FUZZ_ASSERT(run->tearing_down); // only a teardown gives back a region with live blocks
            b = run->live.blocks.erase(b);
        }
        run->used_slots.erase((addr_of(address) - addr_of(pool)) >> slot_bits);
        run->regions.erase(it);
    }

    // Static buddies of the allocator: one, or one per table entry.
    std::vector<const sbuddy *> statics() const
    {
        if (!extendable)
            return {reinterpret_cast<const sbuddy *>(h)};
        std::vector<const sbuddy *> out;
        for (uint64_t i = 0; i < e()->region_count; ++i)
            out.push_back(reinterpret_cast<const sbuddy *>(e()->regions()[i].static_buddy));
        return out;
    }

    uintptr_t region_of(uintptr_t a) const
    {
        if (!extendable)
            return 0;
        for (uint64_t i = 0; i < e()->region_count; ++i)
            if (a >= e()->regions()[i].start && a < e()->regions()[i].end)
                return e()->regions()[i].start;
        return 0;
    }

    void handed_out(void *p, uint64_t request)
    {
        if (p == nullptr)
            return;
        const uint64_t size = buddy_msize(h, p);
        FUZZ_ASSERT(size >= request && (size / 2 < request || size == buddy_get_smallest_size(h)));
        const uintptr_t a = addr_of(p);
        bool inside = false;
        for (const sbuddy *b : statics())
            inside = inside || (a >= b->base && a + size <= b->base + b->total_size);
        FUZZ_ASSERT(inside);
        FUZZ_ASSERT(live.add(a, size, region_of(a)));
    }

    struct Walk {
        const BuddyRun *run;
        std::vector<buddy_walk_entry> entries;
    };

    static int visit(void *c, const buddy_walk_entry *x)
    {
        static_cast<Walk *>(c)->entries.push_back(*x);
        return 0;
    }

    // The walk: regions in address order, each followed by blocks that tile
    // its block area; the used ones exactly the live blocks.
    void check_walk()
    {
        Walk w{this, {}};
        FUZZ_ASSERT(buddy_walk(h, visit, &w) == 0);
        const std::vector<const sbuddy *> bs = statics();
        uint64_t region = 0, used = 0;
        uintptr_t cursor = 0, end = 0;
        for (const buddy_walk_entry &x : w.entries) {
            const uintptr_t a = addr_of(x.address);
            if (x.type == BUDDY_WALK_REGION) {
                FUZZ_ASSERT(cursor == end && region < bs.size() && x.region_index == region);
                cursor = bs[region]->base;
                end = cursor + bs[region]->total_size;
                if (extendable)
                    FUZZ_ASSERT(a == e()->regions()[region].start && a + x.size == e()->regions()[region].end);
                ++region;
                continue;
            }
            FUZZ_ASSERT(region != 0 && x.region_index == region - 1 && a == cursor && x.size <= end - cursor);
            cursor += x.size;
            auto it = live.blocks.find(a);
            if (x.type == BUDDY_WALK_USED) {
                FUZZ_ASSERT(it != live.blocks.end() && it->second.size == x.size);
                ++used;
            } else {
                FUZZ_ASSERT(x.type == BUDDY_WALK_FREE && live.clear(a, a + x.size));
            }
        }
        FUZZ_ASSERT(cursor == end && region == bs.size() && used == live.blocks.size());
    }

    void check_state(bool full)
    {
        uint64_t total = 0;
        for (const sbuddy *b : statics())
            total += b->total_size;
        FUZZ_ASSERT(buddy_get_total_size(h) == total);
        buddy_stats s{};
        s.size = sizeof s;
        FUZZ_ASSERT(buddy_get_stats(h, &s) == sizeof s);
        FUZZ_ASSERT(s.live_bytes == live.bytes() && s.live_blocks == live.blocks.size() && s.total_bytes == total);
        if (extendable) {
            FUZZ_ASSERT(s.regions == e()->region_count && e()->region_count == regions.size() + 1);
            for (uint64_t i = 0; i < e()->region_count; ++i) {
                const ebuddy_region &r = e()->regions()[i];
                FUZZ_ASSERT(r.start == e()->own_start || (regions.count(r.start) && regions[r.start] == r.end - r.start));
            }
        }
        for (int i = 0; i < 2; ++i)
            if (auto it = pick_block(live, in); it != live.blocks.end()) {
                FUZZ_ASSERT(live.intact(it->first, it->second));
                const uint64_t off = in.ConsumeIntegralInRange<uint64_t>(0, it->second.size - 1);
                FUZZ_ASSERT(buddy_msize(h, ptr_at(it->first + off)) == it->second.size);
            }
        if (full) {
            FUZZ_ASSERT(buddy_check(h) == BUDDY_CHECK_OK);
            check_walk();
        }
    }

    void release(SparseLiveBlocks::iterator it)
    {
        const uintptr_t a = it->first;
        FUZZ_ASSERT(live.intact(a, it->second));
        live.blocks.erase(it);
        buddy_free(h, ptr_at(a));
        FUZZ_ASSERT(buddy_msize(h, ptr_at(a)) == 0 || !live.clear(a, a + 1));
    }

    void allocate()
    {
        const uint64_t r = pick_wide_request(in, buddy_get_largest_size(h));
        handed_out(buddy_alloc(h, r), r);
    }

    // A burst of equal requests: with small regions, each may take a region
    // of its own, and the table fills to hundreds. The creation size is such
    // a request: each growth asks for twice it.
    void allocate_burst()
    {
        const uint64_t r = in.ConsumeBool() ? initial : pick_wide_request(in, buddy_get_largest_size(h));
        const int n = in.ConsumeIntegralInRange<int>(1, 511);
        for (int i = 0; i < n; ++i)
            handed_out(buddy_alloc(h, r), r);
    }

    void release_one()
    {
        if (auto it = pick_block(live, in); it != live.blocks.end())
            release(it);
    }

    void resize()
    {
        auto it = pick_block(live, in);
        const uint64_t r = pick_wide_request(in, buddy_get_largest_size(h));
        if (it == live.blocks.end() || r == 0)
            return;
        const uintptr_t a = it->first;
        const SparseLiveBlocks::Block b = it->second;
        FUZZ_ASSERT(live.intact(a, b));
        live.blocks.erase(it);
        void *p = buddy_realloc(h, ptr_at(a), r);
        if (p == nullptr) {
            live.blocks[a] = b;
            FUZZ_ASSERT(live.intact(a, b));
            return;
        }
        // The first bytes came along; then the block is stamped anew.
        const auto *w = static_cast<const uint64_t *>(p);
        for (uint64_t i = 0; i < 8 && i < std::min(b.size, r) / 8; ++i)
            FUZZ_ASSERT(w[i] == pattern_word(b.tag, i));
        handed_out(p, r);
    }

    void allocate_aligned()
    {
        const uint64_t r = pick_wide_request(in, buddy_get_largest_size(h));
        const uint64_t alignment = uint64_t{1} << in.ConsumeIntegralInRange<int>(0, 30);
        void *p = buddy_alloc_aligned(h, r, alignment);
        FUZZ_ASSERT(p == nullptr || addr_of(p) % alignment == 0);
        handed_out(p, std::max(r, alignment));
    }

    // An extendable buddy gives back its empty regions, or all of them.
    void trim_or_deinit()
    {
        if (!extendable)
            return;
        if (in.ConsumeBool()) {
            (void)buddy_trim(h);
        } else {
            tearing_down = true;
            buddy_deinit(h);
            tearing_down = false;
        }
    }

    void check_fully() { check_state(true); }

    // The operations a step may take, as many entries each as its weight.
    static constexpr void (BuddyRun::*operations[])() = {
        &BuddyRun::allocate,       &BuddyRun::allocate,    &BuddyRun::allocate_burst,   &BuddyRun::release_one,
        &BuddyRun::release_one,    &BuddyRun::resize,      &BuddyRun::allocate_aligned, &BuddyRun::trim_or_deinit,
        &BuddyRun::check_fully,    &BuddyRun::check_fully,
    };

    void step()
    {
        if (extendable)
            most_regions = std::max(most_regions, e()->region_count);
        pick_operation(*this, in, operations);
        check_state(in.ConsumeIntegralInRange<int>(0, 3) == 0);
    }

    void go(bool ext)
    {
        extendable = ext;
        const uint64_t most = ext ? uint64_t{4} << 20 : uint64_t{512} << 20;
        const uint64_t bytes = pick_area_bytes(in, most);
        initial = bytes;
        // At most 2^15 smallest blocks (2^12 per region of an extendable
        // one, which may have hundreds, each checked whole): one map byte each.
        const int least_shift = std::max(4, static_cast<int>(std::bit_width(bytes)) - (ext ? 12 : 15));
        const uint64_t smallest = uint64_t{1} << in.ConsumeIntegralInRange<int>(least_shift, std::max(least_shift, 16));
        if (ext) {
            home_slot = (pool_bytes >> slot_bits) / 2;
            const uint64_t lo = home_slot << slot_bits;
            const uintptr_t area = pick_start(in, bytes, lo, lo + (uint64_t{1} << slot_bits));
            const uint64_t region_max = in.ConsumeIntegralInRange<uint64_t>(1, 600);
            const uint32_t flags = in.ConsumeIntegral<uint32_t>() & 31;
            touched.emplace_back(area, bytes);
            const buddy_extendable_options o{sizeof o, smallest, region_max, flags, 0, this, cb_alloc, cb_free};
            h = buddy_init_extendable_with(ptr_at(area), bytes, &o);
        } else {
            const uintptr_t area = pick_start(in, bytes, 0, pool_bytes);
            touched.emplace_back(area, bytes);
            h = buddy_init(ptr_at(area), bytes, smallest);
        }
        if (h == nullptr)
            return;
        check_state(true);
        for (int i = 0; i < 256 && in.remaining_bytes() > 0; ++i)
            step();
        check_state(true);
        if (stats)
            std::fprintf(stderr, "%s buddy at %#lx, %lu bytes, %lu regions (most %lu), %zu live blocks\n",
                         ext ? "extendable" : "static", static_cast<unsigned long>(addr_of(h) - addr_of(pool)),
                         static_cast<unsigned long>(bytes), static_cast<unsigned long>(ext ? e()->region_count : 1),
                         static_cast<unsigned long>(most_regions), live.blocks.size());
        while (!live.blocks.empty())
            release(live.blocks.begin());
        if (ext) {
            tearing_down = true;
            buddy_deinit(h);
            tearing_down = false;
            FUZZ_ASSERT(regions.empty());
        }
        FUZZ_ASSERT(buddy_get_total_free(h) == buddy_get_total_size(h) && buddy_check(h) == BUDDY_CHECK_OK);
    }
};

// ---------------------------------------------------------------------------
// Manager

struct ManagerRun {
    explicit ManagerRun(FuzzedDataProvider &input) : in(input) {}
    FuzzedDataProvider &in;
    kesp_context *ctx = nullptr;
    std::vector<kesp_client *> clients; // live, oldest first
    SparseLiveBlocks live;                        // owner: the client's record
    uint64_t granule = 0;

    kesp_client *pick_client()
    {
        return clients.empty() ? nullptr : clients[in.ConsumeIntegralInRange<size_t>(0, clients.size() - 1)];
    }

    struct Walk {
        std::vector<kesp_walk_entry> entries;
    };
    static int visit(void *c, const kesp_walk_entry *x)
    {
        static_cast<Walk *>(c)->entries.push_back(*x);
        return 0;
    }

    // The context's blocks tile its static buddy; inside every client block
    // the pieces tile it, the used ones exactly the live blocks.
    void check_walk()
    {
        Walk w;
        FUZZ_ASSERT(kesp_walk_context(ctx, visit, &w) == 0);
        const sbuddy *sb = reinterpret_cast<const sbuddy *>(ctx->static_buddy);
        uintptr_t cursor = sb->base, inner = 0, inner_end = 0;
        uint64_t used = 0;
        for (const kesp_walk_entry &x : w.entries) {
            const uintptr_t a = addr_of(x.address);
            FUZZ_ASSERT(x.size != 0);
            if (x.kind >= KESP_WALK_OVERHEAD) {
                FUZZ_ASSERT(a == inner && x.size <= inner_end - inner);
                inner += x.size;
                auto it = live.blocks.find(a);
                if (x.kind == KESP_WALK_HEAP_USED) {
                    FUZZ_ASSERT(it != live.blocks.end() && it->second.size == x.size &&
                                it->second.owner == addr_of(x.client));
                    ++used;
                } else {
                    FUZZ_ASSERT(live.clear(a, a + x.size));
                }
                continue;
            }
            FUZZ_ASSERT(inner == inner_end && a == cursor);
            FUZZ_ASSERT(x.kind != KESP_WALK_UNOWNED);
            cursor += x.size;
            if (x.kind != KESP_WALK_FREE) {
                FUZZ_ASSERT(std::find(clients.begin(), clients.end(), x.client) != clients.end());
                inner = a;
                inner_end = a + x.size;
            }
        }
        FUZZ_ASSERT(inner == inner_end && cursor == sb->base + sb->total_size && used == live.blocks.size());
    }

    void check_state(bool full)
    {
        uint64_t held = 0;
        for (kesp_client *c : clients) {
            FUZZ_ASSERT(kesp_get_client_usage(c) == live.bytes(addr_of(c)));
            held += ctx->granule;
            const ebuddy *e = reinterpret_cast<const ebuddy *>(c->heap);
            for (uint64_t i = 0; i < e->region_count; ++i)
                if (e->regions()[i].start != e->own_start)
                    held += std::bit_ceil(std::max(e->regions()[i].end - e->regions()[i].start, ctx->granule));
            if (full && in.ConsumeBool())
                FUZZ_ASSERT(kesp_check_client(c) == KESP_CHECK_OK);
        }
        FUZZ_ASSERT(kesp_get_free_size(ctx) + held == kesp_get_total_size(ctx));
        if (auto it = pick_block(live, in); it != live.blocks.end()) {
            FUZZ_ASSERT(live.intact(it->first, it->second));
            const uint64_t off = in.ConsumeIntegralInRange<uint64_t>(0, it->second.size - 1);
            auto *c = reinterpret_cast<kesp_client *>(it->second.owner);
            FUZZ_ASSERT(kesp_get_size(c, ptr_at(it->first + off)) == it->second.size);
            FUZZ_ASSERT(kesp_get_size_in_context(ctx, ptr_at(it->first + off)) == it->second.size);
        }
        if (full) {
            FUZZ_ASSERT(kesp_check_context(ctx) == KESP_CHECK_OK);
            check_walk();
        }
    }

    void handed_out(kesp_client *c, void *p, uint64_t request)
    {
        if (p == nullptr)
            return;
        const uint64_t size = kesp_get_size(c, p);
        FUZZ_ASSERT(size >= request && size >= ctx->client_min_block);
        FUZZ_ASSERT(live.add(addr_of(p), size, addr_of(c)));
    }

    void create()
    {
        kesp_client *c;
        if (in.ConsumeBool()) {
            kesp_client_options o{};
            o.size = sizeof o;
            if (in.ConsumeBool())
                o.expansion_flags = KESP_CLIENT_EXPANSION_GIVEN | (in.ConsumeIntegral<uint32_t>() & 31);
            if (in.ConsumeBool())
                o.region_max = in.ConsumeIntegralInRange<uint64_t>(1, 400);
            c = kesp_create_client_with(ctx, &o);
        } else {
            c = kesp_create_client(ctx);
        }
        if (c != nullptr)
            clients.push_back(c);
    }

    void release(SparseLiveBlocks::iterator it)
    {
        const uintptr_t a = it->first;
        auto *c = reinterpret_cast<kesp_client *>(it->second.owner);
        FUZZ_ASSERT(live.intact(a, it->second));
        live.blocks.erase(it);
        kesp_free(c, ptr_at(a));
    }

    uint64_t largest() const { return kesp_get_total_size(ctx) / 2; }

    void delete_client()
    {
        kesp_client *c = pick_client();
        if (c == nullptr)
            return;
        for (auto it = live.blocks.begin(); it != live.blocks.end();)
            it = it->second.owner == addr_of(c) ? live.blocks.erase(it) : std::next(it);
        kesp_delete_client(c);
        clients.erase(std::find(clients.begin(), clients.end(), c));
    }

    void allocate()
    {
        kesp_client *c = pick_client();
        const uint64_t r = pick_wide_request(in, largest());
        const int n = in.ConsumeBool() ? 1 : in.ConsumeIntegralInRange<int>(1, 32);
        for (int i = 0; c != nullptr && i < n; ++i)
            handed_out(c, kesp_alloc(c, r), r);
    }

    void release_one()
    {
        if (auto it = pick_block(live, in); it != live.blocks.end())
            release(it);
    }

    void resize()
    {
        auto it = pick_block(live, in);
        const uint64_t r = pick_wide_request(in, largest());
        if (it == live.blocks.end() || r == 0)
            return;
        const uintptr_t a = it->first;
        const SparseLiveBlocks::Block b = it->second;
        auto *c = reinterpret_cast<kesp_client *>(b.owner);
        live.blocks.erase(it);
        void *p = kesp_realloc(c, ptr_at(a), r);
        if (p == nullptr) {
            live.blocks[a] = b;
            return;
        }
        const auto *w = static_cast<const uint64_t *>(p);
        for (uint64_t i = 0; i < 8 && i < std::min(b.size, r) / 8; ++i)
            FUZZ_ASSERT(w[i] == pattern_word(b.tag, i));
        handed_out(c, p, r);
    }

    void trim()
    {
        if (kesp_client *c = pick_client())
            (void)kesp_trim_client(c);
    }

    void check_fully() { check_state(true); }

    // The operations a step may take, as many entries each as its weight.
    static constexpr void (ManagerRun::*operations[])() = {
        &ManagerRun::create,      &ManagerRun::delete_client, &ManagerRun::allocate,    &ManagerRun::allocate,
        &ManagerRun::release_one, &ManagerRun::release_one,   &ManagerRun::resize,      &ManagerRun::trim,
        &ManagerRun::check_fully, &ManagerRun::check_fully,
    };

    void step()
    {
        pick_operation(*this, in, operations);
        check_state(in.ConsumeIntegralInRange<int>(0, 3) == 0);
    }

    void go()
    {
        granule = uint64_t{1} << in.ConsumeIntegralInRange<int>(10, 20);
        // At most 2^16 granules, and no more than 4 GiB.
        const uint64_t most = std::min<uint64_t>(granule << 16, uint64_t{4} << 30);
        const uint64_t bytes = std::max(pick_area_bytes(in, most), 2 * granule + 80);
        // A heap may grow to most of the context: at most 2^18 smallest
        // client blocks in it, so that its maps stay small enough to check.
        const int granule_shift = std::countr_zero(granule);
        const int least_client = std::clamp(static_cast<int>(std::bit_width(bytes)) - 18, 4, granule_shift);
        const uint64_t client_min = uint64_t{1} << in.ConsumeIntegralInRange<int>(least_client, granule_shift);
        // Memory of the pool reads zero until written: the promise holds.
        const uint32_t flags = (in.ConsumeBool() ? KESP_FLAG_ZEROED_AREA : 0) |
                               (in.ConsumeBool() ? KESP_FLAG_CONSERVATIVE : 0);
        const uintptr_t area = pick_start(in, bytes, 0, pool_bytes);
        touched.emplace_back(area, bytes);
        const kesp_context_options o{sizeof o, client_min, granule, flags, 0};
        ctx = kesp_create_context_with(ptr_at(area), bytes, &o);
        FUZZ_ASSERT(ctx != nullptr);
        check_state(true);
        for (int i = 0; i < 192 && in.remaining_bytes() > 0; ++i)
            step();
        check_state(true);
        if (stats)
            std::fprintf(stderr, "context at %#lx, %lu bytes, granule %lu, %zu clients, %zu live blocks\n",
                         static_cast<unsigned long>(addr_of(ctx) - addr_of(pool)), static_cast<unsigned long>(bytes),
                         static_cast<unsigned long>(granule), clients.size(), live.blocks.size());
        while (!clients.empty()) {
            kesp_delete_client(clients.back());
            clients.pop_back();
        }
        FUZZ_ASSERT(kesp_get_free_size(ctx) == kesp_get_total_size(ctx));
        kesp_delete_context(ctx);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
        BuddyRun(in).go(false);
        break;
    case 1:
        BuddyRun(in).go(true);
        break;
    default:
        ManagerRun(in).go();
        break;
    }
    drop_touched();
    return 0;
}
