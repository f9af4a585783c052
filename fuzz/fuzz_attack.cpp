// A caller's bug turned on the allocators: build one (a static buddy, an
// extendable one, or a context with clients), allocate some blocks, then
// write a chosen number of bytes of chosen content past a chosen live block,
// or from a few bytes before the first block on (into the block map), and
// go on with a chosen sequence of ordinary calls. A hardened allocator may
// refuse what it finds damaged, but whatever it does:
//  - no call writes a byte outside the memory it was given (the pool is a
//    canary pattern everywhere else, compared after every call, and ends in
//    inaccessible guard pages), nor into a live block the overflow did not
//    touch;
//  - every address handed out lies inside that memory, with the bytes asked
//    for, and overlaps no live block;
//  - a call either succeeds as it says (a fresh block whose size covers the
//    request, a zeroed block reading zero, a moved block carrying its
//    bytes) or returns its failure value;
//  - the extendable buddy calls cb_free only with regions cb_alloc gave;
//  - walks report only memory the allocator was given.
// When the overflow changed no byte, every checker must also find the state
// sound: the target is then a plain model check.
//
// What the overflow may change is what the library defends: the contents
// of blocks (a free block's links among them), the block maps, an
// allocator's operation-table pointer, and a client heap's callbacks and
// their context. The other bookkeeping it runs over (header fields, list
// heads, region tables, context and client records) keeps its bytes: the
// library stores those as plain values and cannot tell a forged one, which
// docs/hardening.md states. A block map forged into another valid tiling is a
// valid state too, so after a map byte changed, a block handed out may
// overlap a live one and a release may write into one; still nothing is
// written outside the memory given and nothing outside it is handed out.
//
// The input is read from its front, field by field (a missing byte reads 0),
// so that fuzz/attack_seeds.py can write the seeds that reach the known
// attacks; the pool sits at a fixed address when that is free, so that
// forged pointers in an input mean the same thing on every run.

#include <sys/mman.h>

#include <algorithm>
#include <map>
#include <vector>

#include "fuzz_support.h"
#include "manager.h"

namespace {

// ---------------------------------------------------------------------------
// Input

// FUZZ_ATTACK_TRACE=1 in the environment prints every call and its result,
// to read what a finding did.
const bool tracing = std::getenv("FUZZ_ATTACK_TRACE") != nullptr;

#define TRACE(...)                                                                                          \
    do {                                                                                                    \
        if (tracing)                                                                                        \
            std::fprintf(stderr, __VA_ARGS__);                                                              \
    } while (0)

struct Reader {
    const uint8_t *p;
    size_t n;
    bool empty() const { return n == 0; }
    uint64_t bytes(int k)
    {
        uint64_t v = 0;
        for (int i = 0; i < k; ++i) {
            const uint64_t b = n != 0 ? (--n, *p++) : 0;
            v |= b << (8 * i);
        }
        return v;
    }
    uint8_t u8() { return static_cast<uint8_t>(bytes(1)); }
    uint16_t u16() { return static_cast<uint16_t>(bytes(2)); }
    uint32_t u32() { return static_cast<uint32_t>(bytes(4)); }
    uint64_t u64() { return bytes(8); }
};

// ---------------------------------------------------------------------------
// Memory: guard page | canary ... | guard page. Slot 0 and the last slot are
// never handed over, so every area has canary on both sides.

constexpr uint64_t slot_bytes = 256 << 10;
constexpr uint64_t slot_count = 16;
constexpr uint64_t pool_bytes = slot_bytes * slot_count;
constexpr uint64_t guard_bytes = 64 << 10;
constexpr uint8_t canary = 0xC3;
constexpr uintptr_t preferred_pool = 0x2a0000000000; // inside every sanitizer's application range

constexpr uint64_t page = 4096;

uintptr_t page_down(uintptr_t a)
{
    return a & ~(page - 1);
}

uintptr_t page_up(uintptr_t a)
{
    return (a + page - 1) & ~(page - 1);
}

// All canary and read-only: a write outside the memory handed over faults
// at the instruction that makes it, but on the pages a span shares with the
// outside, which the canary check covers.
uint8_t *map_pool()
{
    const uint64_t total = pool_bytes + 2 * guard_bytes;
    void *m = mmap(ptr_at(preferred_pool - guard_bytes), total, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (m == MAP_FAILED)
        m = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    FUZZ_ASSERT(m != MAP_FAILED);
    uint8_t *pool = static_cast<uint8_t *>(m) + guard_bytes;
    FUZZ_ASSERT(mprotect(pool, pool_bytes, PROT_READ | PROT_WRITE) == 0);
    std::memset(pool, canary, pool_bytes);
    FUZZ_ASSERT(mprotect(pool, pool_bytes, PROT_READ) == 0);
    return pool;
}

uint8_t *const pool = map_pool();
const uintptr_t pool_start = addr_of(pool);

// The memory a call may write: what the allocator was given and still has,
// each span in whole pages of its own (spans lie in different slots).
struct Inside {
    std::map<uintptr_t, uintptr_t> spans; // start -> end

    ~Inside()
    {
        while (!spans.empty())
            close(spans.begin()->first);
    }

    void open(uintptr_t a, uintptr_t end)
    {
        spans[a] = end;
        FUZZ_ASSERT(mprotect(ptr_at(page_down(a)), page_up(end) - page_down(a), PROT_READ | PROT_WRITE) == 0);
    }

    // The span goes back to the outside: canary again, read-only.
    void close(uintptr_t a)
    {
        auto it = spans.find(a);
        const uintptr_t from = page_down(a), to = page_up(it->second);
        spans.erase(it);
        std::memset(ptr_at(from), canary, to - from);
        FUZZ_ASSERT(mprotect(ptr_at(from), to - from, PROT_READ) == 0);
    }

    // The span holding [a, a + n), or spans.end().
    std::map<uintptr_t, uintptr_t>::const_iterator holding(uintptr_t a, uint64_t n = 1) const
    {
        auto it = spans.upper_bound(a);
        if (it == spans.begin())
            return spans.end();
        --it;
        return a < it->second && n <= it->second - a ? it : spans.end();
    }
    bool has(uintptr_t a, uint64_t n) const { return n != 0 && holding(a, n) != spans.end(); }
};

// The writable bytes outside the spans, on the pages they share with the
// outside, still read the canary.
void check_canary(const Inside &inside)
{
    auto scan = [](uintptr_t from, uintptr_t to) {
        for (uintptr_t x = from; x < to; ++x)
            if (*static_cast<const uint8_t *>(ptr_at(x)) != canary) {
                std::fprintf(stderr, "written outside: pool + %#lx\n", static_cast<unsigned long>(x - pool_start));
                FUZZ_ASSERT(!"a call wrote outside the memory it was given");
            }
    };
    for (const auto &[start, end] : inside.spans) {
        scan(page_down(start), start);
        scan(end, page_up(end));
    }
}

// ---------------------------------------------------------------------------
// Live blocks as the caller sees them: the bytes it asked for, each stamped.

uint8_t pattern_byte(uint64_t tag, uint64_t i)
{
    return static_cast<uint8_t>(pattern_word(tag, i >> 3) >> (8 * (i & 7)));
}

struct Block {
    uint64_t request; // bytes the caller may use, at least 1
    uint64_t tag;
    uint64_t owner;   // client index, or 0
    bool trusted;     // no byte of it was overwritten by the overflow
};

struct Live {
    std::map<uintptr_t, Block> blocks;
    uint64_t next_tag = 1;

    bool clear(uintptr_t a, uint64_t n) const
    {
        auto it = blocks.lower_bound(a);
        if (it != blocks.end() && it->first < a + n)
            return false;
        if (it == blocks.begin())
            return true;
        --it;
        return it->first + it->second.request <= a;
    }
    void add(uintptr_t a, uint64_t request, uint64_t owner)
    {
        const Block b{request, next_tag++, owner, true};
        auto *bytes = static_cast<uint8_t *>(ptr_at(a));
        for (uint64_t i = 0; i < request; ++i)
            bytes[i] = pattern_byte(b.tag, i);
        blocks[a] = b;
    }
    static bool intact(uintptr_t a, const Block &b, uint64_t n)
    {
        const auto *bytes = static_cast<const uint8_t *>(ptr_at(a));
        for (uint64_t i = 0; i < n; ++i)
            if (bytes[i] != pattern_byte(b.tag, i))
                return false;
        return true;
    }
    void check() const
    {
        for (const auto &[a, b] : blocks)
            if (b.trusted && !intact(a, b, b.request)) {
                std::fprintf(stderr, "live block at pool + %#lx overwritten\n", static_cast<unsigned long>(a - pool_start));
                FUZZ_ASSERT(!"a call wrote into a live block");
            }
    }
    // The overflow wrote [a, a + n): those blocks' contents are the caller's
    // doing, not the allocator's.
    void distrust(uintptr_t a, uint64_t n)
    {
        for (auto &[s, b] : blocks)
            if (s < a + n && a < s + b.request)
                b.trusted = false;
    }
    std::map<uintptr_t, Block>::iterator pick(Reader &in)
    {
        if (blocks.empty())
            return blocks.end();
        return std::next(blocks.begin(), static_cast<long>(in.u8() % blocks.size()));
    }
};

uint64_t pick_request(Reader &in)
{
    const uint8_t kind = in.u8();
    switch (kind % 8) {
    case 0:
        return in.u8() + 1;
    case 1:
        return uint64_t{1} << (in.u8() % 17);
    case 2:
        return in.u16() % 8192 + 1;
    case 3:
        return in.u16() + 1;
    default:
        return in.u8() % 128 + 1;
    }
}

// ---------------------------------------------------------------------------
// The run: one allocator of the three kinds, behind a common set of calls.

enum Kind { static_buddy, extendable_buddy, manager, kind_count };

struct Run {
    explicit Run(Reader input) : in(input) {}
    Reader in;
    Kind kind = static_buddy;
    Inside inside;
    Live live;
    bool damaged = false;     // the overflow changed at least one byte
    bool map_damaged = false; // ... and one of them was a block map's

    // Static and extendable buddies.
    buddy_allocator *h = nullptr;
    std::map<uintptr_t, uint64_t> regions; // handed out by cb_alloc, not back: start -> size
    std::vector<uint64_t> free_slots;
    bool tearing_down = false; // inside buddy_deinit

    // Manager.
    kesp_context *ctx = nullptr;
    std::vector<kesp_client *> clients; // the live ones, oldest first

    uintptr_t area = 0;
    uint64_t area_bytes = 0;

    // After every call: the canary, the live blocks.
    void checked()
    {
        check_canary(inside);
        if (!map_damaged)
            live.check();
    }

    // A block the allocator just handed out for `request` bytes.
    void handed_out(void *p, uint64_t request, uint64_t owner, uint64_t alignment = 1)
    {
        TRACE("  -> %#lx\n", static_cast<unsigned long>(addr_of(p) - (p ? pool_start : 0)));
        if (p == nullptr)
            return;
        const uintptr_t a = addr_of(p);
        const uint64_t n = request == 0 ? 1 : request;
        if (!inside.has(a, n)) {
            std::fprintf(stderr, "handed out %p for %lu bytes, outside the memory given\n", p, static_cast<unsigned long>(n));
            FUZZ_ASSERT(!"an address handed out lies outside the area");
        }
        FUZZ_ASSERT((live.clear(a, n) || map_damaged) && "a block handed out twice while live");
        // A block is aligned to its own size, so to the request's block size
        // (capped: a damaged map may not know larger sizes).
        const uint64_t size = std::bit_ceil(std::max<uint64_t>(n, alignment));
        FUZZ_ASSERT(a % std::min<uint64_t>(size, 16) == 0);
        FUZZ_ASSERT(a % std::min<uint64_t>(size, 4096) == 0 || damaged);
        live.add(a, n, owner);
    }

    // --- callbacks of the extendable buddy ---------------------------------

    static void *cb_alloc(void *c, uint64_t size)
    {
        Run *run = static_cast<Run *>(c);
        const uint8_t choice = run->in.u8();
        if (choice % 5 == 0 || run->free_slots.empty() || size > slot_bytes - 64)
            return nullptr;
        const uint64_t slot = run->free_slots[choice % run->free_slots.size()];
        run->free_slots.erase(std::find(run->free_slots.begin(), run->free_slots.end(), slot));
        // Low or high in its slot, a few bytes off any alignment.
        uintptr_t a = pool_start + slot * slot_bytes;
        a += (choice & 1) ? slot_bytes - size : run->in.u8() % 48;
        run->regions[a] = size;
        run->inside.open(a, a + size);
        TRACE("  cb_alloc(%lu) -> pool + %#lx\n", static_cast<unsigned long>(size), static_cast<unsigned long>(a - pool_start));
        return ptr_at(a);
    }

    static void cb_free(void *c, void *address)
    {
        Run *run = static_cast<Run *>(c);
        const uintptr_t a = addr_of(address);
        TRACE("  cb_free(pool + %#lx)\n", static_cast<unsigned long>(a - pool_start));
        auto it = run->regions.find(a);
        if (it == run->regions.end()) {
            std::fprintf(stderr, "cb_free(%p): no region of cb_alloc\n", address);
            FUZZ_ASSERT(!"cb_free got an address cb_alloc never gave");
        }
        // Only a teardown gives back a region that holds live blocks; they go with it.
        for (auto b = run->live.blocks.lower_bound(a); b != run->live.blocks.end() && b->first < a + it->second;) {
            FUZZ_ASSERT(run->tearing_down && "a region that holds live blocks went back");
            b = run->live.blocks.erase(b);
        }
        run->inside.close(a);
        run->free_slots.push_back((a - pool_start) / slot_bytes);
        run->regions.erase(it);
    }

    // --- creation ------------------------------------------------------------

    bool build()
    {
        kind = static_cast<Kind>(in.u8() % kind_count);
        const uint64_t offset = in.u16() % 4096;
        area = pool_start + slot_bytes + offset;
        switch (kind) {
        case static_buddy: {
            area_bytes = 512 + uint64_t{in.u16()} * 8; // to about 512 KiB
            const uint64_t smallest = uint64_t{1} << (4 + in.u8() % 9);
            inside.open(area, area + area_bytes);
            h = buddy_init(ptr_at(area), area_bytes, smallest);
            return h != nullptr;
        }
        case extendable_buddy: {
            area_bytes = 512 + uint64_t{in.u16()} % 8000 * 8; // to about 64 KiB
            const uint64_t smallest = uint64_t{1} << (4 + in.u8() % 9);
            const uint64_t region_max = 1 + in.u8() % 16;
            const uint32_t flags = in.u8() & 31;
            for (uint64_t s = 2; s + 1 < slot_count; ++s)
                free_slots.push_back(s);
            inside.open(area, area + area_bytes);
            const buddy_extendable_options o{sizeof o, smallest, region_max, flags, 0, this, cb_alloc, cb_free};
            h = buddy_init_extendable_with(ptr_at(area), area_bytes, &o);
            return h != nullptr;
        }
        default: {
            area_bytes = 4096 + uint64_t{in.u16()} * 16; // to about 1 MiB
            const uint64_t granule_shift = 10 + in.u8() % 4;
            const uint64_t granule = uint64_t{1} << granule_shift;
            const uint64_t client_min = uint64_t{1} << (4 + in.u8() % (granule_shift - 3));
            const uint32_t flags = in.u8() & KESP_FLAG_CONSERVATIVE;
            inside.open(area, area + area_bytes);
            ctx = kesp_create_context(ptr_at(area), area_bytes, client_min, granule, flags);
            if (ctx == nullptr)
                return false;
            const int n = 1 + in.u8() % 4;
            for (int i = 0; i < n; ++i)
                create_client();
            return true;
        }
        }
    }

    void create_client()
    {
        const uint8_t how = in.u8();
        kesp_client *c;
        if (how & 1) {
            kesp_client_options o{};
            o.size = sizeof o;
            if (how & 2)
                o.expansion_flags = KESP_CLIENT_EXPANSION_GIVEN | (in.u8() & 31);
            c = kesp_create_client_with(ctx, &o);
        } else {
            c = kesp_create_client(ctx);
        }
        checked();
        if (c == nullptr)
            return;
        FUZZ_ASSERT(inside.has(addr_of(c), sizeof(kesp_client)));
        clients.push_back(c);
    }

    // --- addresses -------------------------------------------------------------

    // Anywhere the allocator or its caller might point: live blocks, inside
    // them, the bookkeeping, the pool around, null.
    uintptr_t pick_address()
    {
        switch (in.u8() % 6) {
        case 0:
            return 0;
        case 1:
        case 2: {
            auto it = live.pick(in);
            return it == live.blocks.end() ? 0 : it->first + in.u16() % it->second.request;
        }
        case 3:
            return area + in.u32() % area_bytes;
        case 4:
            return pool_start + in.u32() % pool_bytes;
        default: {
            if (regions.empty())
                return area;
            auto it = std::next(regions.begin(), static_cast<long>(in.u8() % regions.size()));
            return it->first + in.u32() % it->second;
        }
        }
    }

    kesp_client *pick_client(uint64_t *index)
    {
        if (clients.empty())
            return nullptr;
        *index = in.u8() % clients.size();
        return clients[*index];
    }

    // Whether a release of `a` through `owner`'s client (the allocator itself
    // for the buddies) would release a live block: any address of the block
    // does, also past the bytes asked for.
    bool releases_live(uintptr_t a, uint64_t owner)
    {
        for (const auto &[start, b] : live.blocks) {
            if (start > a)
                break;
            if (kind == manager && b.owner != owner)
                continue;
            const uint64_t size = kind == manager ? kesp_get_size(clients[b.owner], ptr_at(start))
                                                  : buddy_msize(h, ptr_at(start));
            if (a < start + std::max(size, b.request))
                return true;
        }
        return false;
    }

    // --- the overflow --------------------------------------------------------

    // Where blocks begin: the first block of the allocator's own memory.
    uintptr_t first_block() const
    {
        if (kind == static_buddy)
            return reinterpret_cast<const sbuddy *>(h)->base;
        if (kind == extendable_buddy) {
            const ebuddy *e = reinterpret_cast<const ebuddy *>(h);
            for (uint64_t i = 0; i < e->region_count; ++i)
                if (e->regions()[i].start == e->own_start)
                    return reinterpret_cast<const sbuddy *>(e->regions()[i].static_buddy)->base;
        }
        return reinterpret_cast<const sbuddy *>(ctx->static_buddy)->base;
    }

    // Bookkeeping that the overflow must leave as it is, and block maps,
    // which it may change: [start, end) spans.
    struct Spans {
        std::vector<std::pair<uintptr_t, uintptr_t>> kept, maps;
    };

    // A static buddy's header and list heads are kept, its operation-table
    // pointer aside when the handle is the caller's (dispatch checks it);
    // its map and the gap after it may change.
    static void static_spans(const sbuddy *b, bool handle, Spans *out)
    {
        const uintptr_t at = addr_of(b), map = addr_of(b->map);
        out->kept.emplace_back(at + (handle ? sizeof(void *) : 0), map);
        out->maps.emplace_back(map, b->base);
    }

    // An extendable heap: its header and table are kept, but for its
    // operation-table pointer, and for a client heap (`managed`) the
    // callbacks and their context; then every region's static buddy.
    static void extendable_spans(const ebuddy *e, bool managed, Spans *out)
    {
        const uintptr_t at = addr_of(e);
        const uintptr_t table_end = at + sizeof(ebuddy) + sizeof(ebuddy_region) * e->region_max;
        if (managed) {
            out->kept.emplace_back(at + sizeof(void *), at + offsetof(ebuddy, cb_ctx));
            out->kept.emplace_back(at + sizeof(ebuddy), table_end);
        } else {
            out->kept.emplace_back(at + sizeof(void *), table_end);
        }
        for (uint64_t i = 0; i < e->region_count; ++i)
            static_spans(reinterpret_cast<const sbuddy *>(e->regions()[i].static_buddy), false, out);
    }

    Spans bookkeeping() const
    {
        Spans out;
        if (kind == static_buddy) {
            static_spans(reinterpret_cast<const sbuddy *>(h), true, &out);
        } else if (kind == extendable_buddy) {
            extendable_spans(reinterpret_cast<const ebuddy *>(h), false, &out);
        } else {
            out.kept.emplace_back(addr_of(ctx), addr_of(ctx) + sizeof(kesp_context));
            static_spans(reinterpret_cast<const sbuddy *>(ctx->static_buddy), true, &out);
            for (const kesp_client *c : clients) {
                out.kept.emplace_back(addr_of(c), addr_of(c->heap));
                extendable_spans(reinterpret_cast<const ebuddy *>(c->heap), true, &out);
            }
        }
        return out;
    }

    static bool within(const std::vector<std::pair<uintptr_t, uintptr_t>> &spans, uintptr_t a)
    {
        for (const auto &[start, end] : spans)
            if (a >= start && a < end)
                return true;
        return false;
    }

    // The caller's bug. Every field is read whatever the state makes of it,
    // so that the calls after it start at the same byte of the input.
    void overflow()
    {
        const uint8_t which = in.u8(), how = in.u8();
        const uint64_t wanted = in.u16() % 1024;
        const uint8_t fill = in.u8();
        std::vector<uint8_t> bytes(wanted, fill);
        if (fill == 0)
            for (uint8_t &b : bytes)
                b = in.u8();
        uintptr_t from;
        if (which == 0xFF || live.blocks.empty()) {
            from = first_block() - how % 64; // into the map and the gap before the blocks
        } else {
            auto it = std::next(live.blocks.begin(), static_cast<long>(which % live.blocks.size()));
            // Past the bytes asked for, or past the whole block.
            const uint64_t block = kind == manager ? kesp_get_size(clients[it->second.owner], ptr_at(it->first))
                                                   : buddy_msize(h, ptr_at(it->first));
            from = it->first + std::max((how & 1) ? block : 0, it->second.request);
        }
        // It stays inside the memory the caller handed over: what it writes
        // there is the attack, not a write of the allocator's.
        auto span = inside.holding(from);
        const uint64_t n = span == inside.spans.end() ? 0 : std::min<uint64_t>(wanted, span->second - from);
        auto *target = static_cast<uint8_t *>(ptr_at(from));
        if (fill == 1 && n != 0)
            std::memcpy(bytes.data(), target, n);
        // A few words forged as pointers: into the area or the pool, at a live
        // block, or an original word moved by a little.
        const int patches = in.u8() % 5;
        for (int k = 0; k < patches; ++k) {
            const uint64_t at = wanted == 0 ? 0 : (in.u16() % ((wanted + 7) / 8)) * 8;
            const uint8_t forge = in.u8() % 4;
            uint64_t word = 0;
            if (at < n)
                std::memcpy(&word, &target[at], std::min<uint64_t>(8, n - at));
            switch (forge) {
            case 0:
                word = area + static_cast<int32_t>(in.u32());
                break;
            case 1: {
                auto it = live.pick(in);
                word = (it == live.blocks.end() ? area : it->first) + static_cast<int16_t>(in.u16());
                break;
            }
            case 2:
                word += static_cast<int32_t>(in.u32());
                break;
            default:
                word = in.u64();
                break;
            }
            if (at < wanted)
                std::memcpy(&bytes[at], &word, std::min<uint64_t>(8, wanted - at));
        }
        TRACE("overflow: %lu bytes at pool + %#lx (first block at pool + %#lx)\n", static_cast<unsigned long>(n),
              static_cast<unsigned long>(from - pool_start), static_cast<unsigned long>(first_block() - pool_start));
        if (kind == static_buddy) {
            const sbuddy *b = reinterpret_cast<const sbuddy *>(h);
            TRACE("  block map at pool + %#lx, %lu units\n", static_cast<unsigned long>(addr_of(b->map) - pool_start),
                  static_cast<unsigned long>(b->unit_count));
        }
        if (n == 0)
            return;
        const Spans spans = bookkeeping();
        for (uint64_t i = 0; i < n; ++i) {
            const uintptr_t a = from + i;
            if (within(spans.kept, a))
                bytes[i] = target[i];
            else if (bytes[i] != target[i] && within(spans.maps, a))
                map_damaged = true;
        }
        damaged = std::memcmp(target, bytes.data(), n) != 0;
        std::memcpy(target, bytes.data(), n);
        live.distrust(from, n);
    }

    // --- calls on a buddy --------------------------------------------------------

    void buddy_step()
    {
        const int op = in.u8() % 12;
        TRACE("call %d\n", op);
        switch (op) {
        case 0:
        case 1: {
            const uint64_t request = pick_request(in);
            void *p = buddy_alloc(h, request);
            checked();
            if (p != nullptr)
                FUZZ_ASSERT(buddy_msize(h, p) >= request && "a block smaller than asked for");
            handed_out(p, request, 0);
            break;
        }
        case 2: {
            auto it = live.pick(in);
            if (it == live.blocks.end())
                break;
            const uintptr_t a = it->first + (in.u8() & 1 ? in.u16() % it->second.request : 0);
            live.blocks.erase(it);
            buddy_free(h, ptr_at(a));
            checked();
            break;
        }
        case 3: {
            auto it = live.pick(in);
            const uint64_t request = pick_request(in);
            if (it == live.blocks.end()) {
                handed_out(buddy_realloc(h, nullptr, request), request, 0);
                checked();
                break;
            }
            const uintptr_t a = it->first;
            const Block old = it->second;
            live.blocks.erase(it);
            void *p = buddy_realloc(h, ptr_at(a), request);
            checked();
            if (p == nullptr) {
                live.blocks[a] = old; // untouched
                break;
            }
            // The bytes came along, up to the smaller size.
            const uint64_t kept = std::min(old.request, request);
            if (old.trusted && !map_damaged && inside.has(addr_of(p), kept))
                FUZZ_ASSERT(Live::intact(addr_of(p), old, kept) && "a moved block lost its bytes");
            handed_out(p, request, 0);
            break;
        }
        case 4: {
            const uint64_t count = in.u8() % 16 + 1, size = pick_request(in) / count + 1;
            auto *p = static_cast<uint8_t *>(buddy_calloc(h, count, size));
            checked();
            if (p != nullptr && inside.has(addr_of(p), count * size))
                for (uint64_t i = 0; i < count * size; ++i)
                    FUZZ_ASSERT(p[i] == 0 && "a zeroed block with a byte not zero");
            handed_out(p, count * size, 0);
            break;
        }
        case 5: {
            const uint64_t request = pick_request(in), alignment = uint64_t{1} << (in.u8() % 16);
            void *p = buddy_alloc_aligned(h, request, alignment);
            checked();
            FUZZ_ASSERT(p == nullptr || addr_of(p) % alignment == 0);
            handed_out(p, request, 0, alignment);
            break;
        }
        case 6:
            (void)buddy_msize(h, ptr_at(pick_address()));
            (void)buddy_free_would_release(h, ptr_at(pick_address()));
            checked();
            break;
        case 7: {
            const int verdict = buddy_check(h);
            checked();
            FUZZ_ASSERT(verdict == BUDDY_CHECK_OK || damaged);
            break;
        }
        case 8:
            walk();
            break;
        case 9: {
            uint64_t counts[64];
            buddy_stats s{};
            s.size = sizeof s;
            (void)buddy_get_total_free(h);
            (void)buddy_get_largest_free(h);
            (void)buddy_get_free_counts(h, counts, 64);
            (void)buddy_get_stats(h, &s);
            checked();
            FUZZ_ASSERT(damaged || s.live_bytes + s.free_bytes == s.total_bytes);
            break;
        }
        case 10: {
            // A release of what is not a live block: ignored, unless the
            // damage makes it look like one.
            const uintptr_t a = pick_address();
            if (!releases_live(a, 0)) {
                TRACE("  release of pool + %#lx (%lu bytes by lookup)\n", static_cast<unsigned long>(a - pool_start),
                      static_cast<unsigned long>(buddy_msize(h, ptr_at(a))));
                buddy_free(h, ptr_at(a));
                checked();
            }
            break;
        }
        default:
            if (kind == extendable_buddy) {
                if (in.u8() & 1)
                    (void)buddy_trim(h);
                else {
                    tearing_down = true;
                    buddy_deinit(h);
                    tearing_down = false;
                }
                checked();
            }
            break;
        }
    }

    static int visit_buddy(void *c, const buddy_walk_entry *e)
    {
        const Run *run = static_cast<const Run *>(c);
        FUZZ_ASSERT(run->inside.has(addr_of(e->address), e->size) && "a walk reported memory outside the area");
        return 0;
    }

    void walk()
    {
        if (kind == manager) {
            if (in.u8() & 1) {
                (void)kesp_walk_context(ctx, visit_context, this);
            } else {
                uint64_t index;
                if (kesp_client *c = pick_client(&index))
                    (void)kesp_walk_client(c, visit_buddy, this);
            }
        } else {
            (void)buddy_walk(h, visit_buddy, this);
        }
        checked();
    }

    static int visit_context(void *c, const kesp_walk_entry *e)
    {
        const Run *run = static_cast<const Run *>(c);
        FUZZ_ASSERT(run->inside.has(addr_of(e->address), e->size) && "a walk reported memory outside the area");
        return 0;
    }

    // --- calls on a context and its clients ----------------------------------------

    void manager_step()
    {
        uint64_t index = 0;
        const int op = in.u8() % 12;
        TRACE("call %d\n", op);
        switch (op) {
        case 0:
        case 1: {
            kesp_client *c = pick_client(&index);
            const uint64_t request = pick_request(in);
            if (c == nullptr)
                break;
            void *p = kesp_alloc(c, request);
            checked();
            if (p != nullptr)
                FUZZ_ASSERT(kesp_get_size(c, p) >= request && "a block smaller than asked for");
            handed_out(p, request, index);
            break;
        }
        case 2: {
            auto it = live.pick(in);
            if (it == live.blocks.end())
                break;
            kesp_client *c = clients[it->second.owner];
            const uintptr_t a = it->first;
            live.blocks.erase(it);
            kesp_free(c, ptr_at(a));
            checked();
            break;
        }
        case 3: {
            auto it = live.pick(in);
            const uint64_t request = pick_request(in);
            if (it == live.blocks.end())
                break;
            const uintptr_t a = it->first;
            const Block old = it->second;
            kesp_client *c = clients[old.owner];
            live.blocks.erase(it);
            void *p = kesp_realloc(c, ptr_at(a), request);
            checked();
            if (p == nullptr) {
                live.blocks[a] = old;
                break;
            }
            const uint64_t kept = std::min(old.request, request);
            if (old.trusted && !map_damaged && inside.has(addr_of(p), kept))
                FUZZ_ASSERT(Live::intact(addr_of(p), old, kept) && "a moved block lost its bytes");
            handed_out(p, request, old.owner);
            break;
        }
        case 4: {
            kesp_client *c = pick_client(&index);
            const uint64_t request = pick_request(in);
            if (c == nullptr)
                break;
            if (in.u8() & 1) {
                auto *p = static_cast<uint8_t *>(kesp_calloc(c, 1, request));
                checked();
                if (p != nullptr && inside.has(addr_of(p), request))
                    for (uint64_t i = 0; i < request; ++i)
                        FUZZ_ASSERT(p[i] == 0 && "a zeroed block with a byte not zero");
                handed_out(p, request, index);
            } else {
                const uint64_t alignment = uint64_t{1} << (in.u8() % 14);
                void *p = kesp_alloc_aligned(c, request, alignment);
                checked();
                FUZZ_ASSERT(p == nullptr || addr_of(p) % alignment == 0);
                handed_out(p, request, index, alignment);
            }
            break;
        }
        case 5: {
            kesp_client *c = pick_client(&index);
            if (c == nullptr)
                break;
            (void)kesp_get_size(c, ptr_at(pick_address()));
            (void)kesp_test_address(c, ptr_at(pick_address()));
            (void)kesp_get_size_in_context(ctx, ptr_at(pick_address()));
            checked();
            break;
        }
        case 6: {
            kesp_client *c = pick_client(&index);
            const int verdict = c != nullptr && (in.u8() & 1) ? kesp_check_client(c) : kesp_check_context(ctx);
            checked();
            FUZZ_ASSERT(verdict == KESP_CHECK_OK || damaged);
            break;
        }
        case 7:
            walk();
            break;
        case 8:
            create_client();
            break;
        case 9: {
            kesp_client *c = pick_client(&index);
            if (c == nullptr)
                break;
            for (auto it = live.blocks.begin(); it != live.blocks.end();)
                it = it->second.owner == index ? live.blocks.erase(it) : std::next(it);
            kesp_delete_client(c);
            checked();
            // Owners are indices into the list of live clients.
            clients.erase(clients.begin() + static_cast<long>(index));
            for (auto &[a, b] : live.blocks)
                b.owner -= b.owner > index ? 1 : 0;
            break;
        }
        case 10: {
            kesp_client *c = pick_client(&index);
            (void)kesp_get_free_size(ctx);
            (void)kesp_populate_free_size(ctx);
            if (c != nullptr) {
                (void)kesp_get_client_usage(c);
                (void)kesp_get_client_working_size(c);
                (void)kesp_trim_client(c);
            }
            checked();
            break;
        }
        default: {
            // A release through the wrong client, or of no block at all.
            kesp_client *c = pick_client(&index);
            const uintptr_t a = pick_address();
            if (c == nullptr)
                break;
            if (releases_live(a, index))
                break; // that would be a real release
            kesp_free(c, ptr_at(a));
            checked();
            break;
        }
        }
    }

    void go()
    {
        const bool built = build();
        TRACE("kind %d, area pool + %#lx, %lu bytes: %s\n", kind, static_cast<unsigned long>(area - pool_start),
              static_cast<unsigned long>(area_bytes), built ? "built" : "refused");
        if (!built) {
            checked();
            return;
        }
        checked();
        // Blocks to aim at.
        const int n = in.u8() % 32;
        for (int i = 0; i < n; ++i) {
            if (kind == manager) {
                uint64_t index;
                kesp_client *c = pick_client(&index);
                const uint64_t request = pick_request(in);
                if (c == nullptr)
                    break;
                handed_out(kesp_alloc(c, request), request, index);
            } else {
                const uint64_t request = pick_request(in);
                handed_out(buddy_alloc(h, request), request, 0);
            }
            checked();
        }
        overflow();
        for (int step = 0; step < 96 && !in.empty(); ++step)
            kind == manager ? manager_step() : buddy_step();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Run run(Reader{data, size});
    run.go();
    return 0;
}
