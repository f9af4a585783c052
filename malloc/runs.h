// Runs: the small blocks of the process heap, carved from one heap block of
// 64 KiB, so that a request of 100 bytes costs 112 and not the 128 of the
// buddy's next order (a page and its header, 4232 bytes, 5120 and not
// 8192), and the common malloc and free neither split nor merge. In every
// mode a run is touched by the thread that holds its slot alone (in owned
// mode, like the rest of the client's heap): another thread's release of
// one of its objects reaches the holder through its ring (slots.cpp), and
// the run itself comes from and goes back to the heap through the client's
// calls, which take its lock where there is one.
//
//   a run: one live block of the client, `run_bytes` at a multiple of it
//   +--------+--------+--------+-- ... --+--------+--------------------+
//   | header | object | object |         | object |  never handed out  |
//   +--------+--------+--------+-- ... --+--------+--------------------+
//   0        64       64+size                      64+bumped*size
//
// Classes: 16, 32, 48 and 64 bytes, then four in each order up to 2 KiB
// (80 96 112 128, 160 192 224 256, ..., 1280 1536 1792 2048) and three in
// each above it up to 14 KiB (2560 3072 3584, ..., 10240 12288 14336). A
// power of two from 4 KiB on, and what is larger than 14 KiB, is the
// buddy's, whose blocks fit them exactly where a run would lose up to an
// eighth of its 64 KiB. Every size up to 2 KiB is a run's: a malloc and free that go
// one way or the other by size would cost a mispredicted branch each.
//
// Invariants:
//  - every granule of a run has the run's slot number with `entry_bit` in
//    its owner entry, and no other granule has that bit; the header's tag
//    is the run's address mixed with the process secret while the run is a
//    block of the heap, 0 once it goes back;
//  - an object is free (on the run's `free` list, linked through its first
//    word, held tag in its second) or live (handed out), or above `bumped`
//    (never handed out, its pages untouched); live = bumped - free ones;
//  - `open` is set exactly when a run is on its class's open list of the
//    thread that holds its slot, or, the slot retired, on the slot's parked
//    chain; a run is there when it has a free object (live < capacity),
//    except a thread's run that the last allocation filled: a run that
//    fills leaves the list, one that gets an object back joins it. At the
//    thread's end its runs go to the parked chain, and the thread that
//    adopts the slot takes them onto its lists;
//  - `idle` (of the lists, for the running holder; the slot's `cached` for
//    a retired one) is the sum over the slot's runs of the bytes that hold
//    no live object: what the program's usage leaves out of the run blocks
//    the heap counts as used.

#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace layer {

struct slot;

namespace runs {

constexpr uint64_t run_bytes = 64 * 1024;
constexpr uint64_t header_bytes = 64;
constexpr unsigned classes = 33;
constexpr uint32_t entry_bit = 0x40000000u;
constexpr uint8_t no_class = 0xFF;

struct run {
    uintptr_t tag;     // run_tag(this) while it is a block of the heap, 0 after
    run *next, *prev;  // on its class's open list
    void *free;        // released objects
    uint32_t size;     // object bytes
    uint32_t reciprocal; // 2^32 / size rounded up: offset * reciprocal >> 32 is the index
    uint32_t live;
    uint16_t capacity;
    uint16_t bumped;
    uint8_t class_index;
    bool open;
    uint8_t unused[14];
};
static_assert(sizeof(run) == header_bytes);
static_assert(offsetof(run, tag) == 0 && offsetof(run, free) == 24 && offsetof(run, size) == 32);

// The calling thread's open runs, one list per class, and its idle bytes.
struct lists {
    run *open[classes];
    run *last[classes];
    uint64_t idle;
    uint32_t deferred;       // requests that the buddy served while the heap was small (runs.cpp)
    uint64_t deferred_since; // ns, coarse monotonic clock: when the last such count ended (0: none yet)
};
extern __thread lists mine __attribute__((tls_model("initial-exec")));

// Object bytes of each class, and the class of each quarter of an order:
// index (bit width of size - 1, less 5) * 4 + quarter, for 17 bytes to 16
// KiB; 16 bytes and less are class 0.
inline constexpr std::array<uint32_t, classes> class_bytes = [] {
    std::array<uint32_t, classes> a{16, 32, 48, 64};
    unsigned i = 4;
    for (unsigned w = 7; w <= 14; ++w)
        for (unsigned q = 5; q <= (w <= 11 ? 8u : 7u); ++q)
            a[i++] = (1u << (w - 3)) * q;
    return a;
}();

constexpr uint64_t largest = 14336;
constexpr uint64_t table_most = 1024; // below it a request's class is one load

inline constexpr std::array<uint8_t, 10 * 4> class_of_quarter = [] {
    std::array<uint8_t, 10 * 4> a{};
    for (auto &c : a)
        c = no_class;
    a[0] = a[1] = a[2] = a[3] = 1; // 17 to 32 bytes
    a[4] = a[5] = 2;               // 33 to 48
    a[6] = a[7] = 3;               // 49 to 64
    for (unsigned w = 7, i = 4; w <= 14; ++w)
        for (unsigned q = 0; q < (w <= 11 ? 4u : 3u); ++q)
            a[(w - 5) * 4 + q] = static_cast<uint8_t>(i++);
    return a;
}();

// The class of a request of 17 to `largest` bytes, by its quarter of an order.
constexpr unsigned class_by_quarter(uint64_t size)
{
    const unsigned width = static_cast<unsigned>(64 - std::countl_zero(size - 1)); // 2^(width-1) < size <= 2^width
    const uint64_t above = size - (uint64_t{1} << (width - 1)); // 1 to 2^(width-1)
    const unsigned quarter = static_cast<unsigned>((above - 1) >> (width - 3)); // 0 to 3
    return class_of_quarter[(width - 5) * 4 + quarter];
}

// The class of each multiple of 16 up to table_most, by size / 16 rounded up.
inline constexpr std::array<uint8_t, table_most / 16 + 1> class_of_sixteenth = [] {
    std::array<uint8_t, table_most / 16 + 1> a{};
    for (unsigned i = 2; i < a.size(); ++i)
        a[i] = static_cast<uint8_t>(class_by_quarter(i * 16));
    return a;
}();

// The class of a request of `size` bytes, or no_class. Classes up to
// table_most are multiples of 16, so that a request's sixteenths name it.
inline unsigned class_of(uint64_t size)
{
    if (size <= table_most)
        return class_of_sixteenth[(size + 15) >> 4];
    if (size > largest)
        return no_class;
    return class_by_quarter(size);
}

inline bool is_run_entry(uint32_t entry)
{
    return (entry & entry_bit) != 0;
}

inline run *run_of(const void *address)
{
    return reinterpret_cast<run *>(reinterpret_cast<uintptr_t>(address) & ~(run_bytes - 1));
}

// An object of class `c` for the calling thread, which holds `s`: from its
// first open run, else from a new run (null when the heap has no room for
// one; the request then goes to the buddy).
void *refill(slot *s, unsigned c);
void close(run *r);
// The same for the run that the object `p` filled, out of line, its holder's
// figures noted; `p` again.
[[gnu::noinline]] void *close_noted(slot *s, run *r, void *p);

// An object of the thread's open run `r`; `live` then says whether it
// filled the run (which then closes).
[[gnu::always_inline]] inline void *take(run *r)
{
    void *p = r->free;
    if (p != nullptr) {
        r->free = *static_cast<void **>(p);
        // Its held tag, a word that another thread's release may exchange
        // (a double free of the program's racing this allocation).
        std::atomic_ref<uintptr_t>(static_cast<uintptr_t *>(p)[1]).store(0, std::memory_order_relaxed);
    } else {
        p = reinterpret_cast<char *>(r) + header_bytes + uint64_t{r->bumped} * r->size;
        ++r->bumped;
    }
    mine.idle -= r->size;
    ++r->live;
    return p;
}

[[gnu::always_inline]] inline void *allocate(slot *s, unsigned c)
{
    run *r = mine.open[c];
    if (r == nullptr) [[unlikely]]
        return refill(s, c);
    void *p = take(r);
    if (r->live == r->capacity)
        close(r);
    return p;
}

// After a release by the running holder of `s` that left the run `r` empty
// beside other open runs of its class, or off its class's open list: it
// joins the list, or goes back; the holder's figures noted.
[[gnu::noinline]] void settle(slot *s, run *r);

// The common release, inline: the holder's own object, `address` in one of
// its runs (its owner entry says so), given back when it starts an object
// handed out and not held (`tag`, its held tag, not in its second word).
// `refused`, with nothing written, for anything else (release says what);
// `unsettled` when the run must then settle.
enum put_result { refused, put, unsettled };
[[gnu::always_inline]] inline put_result put_own(void *address, uintptr_t tag)
{
    run *r = run_of(address);
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    const uint64_t index = ((a - reinterpret_cast<uintptr_t>(r) - header_bytes) * r->reciprocal) >> 32;
    auto *words = static_cast<uintptr_t *>(address);
    std::atomic_ref<uintptr_t> held(words[1]); // as heap_parts.h's held_word
    if (index >= r->bumped || reinterpret_cast<uintptr_t>(r) + header_bytes + index * r->size != a ||
        held.load(std::memory_order_relaxed) == tag) [[unlikely]]
        return refused;
    held.store(tag, std::memory_order_relaxed);
    words[0] = reinterpret_cast<uintptr_t>(r->free);
    r->free = address;
    mine.idle += r->size;
    // An empty run that is its class's only open one stays as it is: a
    // thread that takes and gives back one object at a time empties it at
    // every release.
    const bool alone = (reinterpret_cast<uintptr_t>(r->next) | reinterpret_cast<uintptr_t>(r->prev)) == 0;
    const uint32_t live = --r->live;
    if (!r->open || (live == 0 && !alone)) [[unlikely]]
        return unsettled;
    return put;
}

// Releases the object at `address`, in a run of the client of `s`, for the
// holder of `s`: its own thread (`running`: the run may join its open
// lists) or the registry lock for a retired slot. Checks the address first
// and says what is wrong with it on behalf of `call`. `held`: the address
// comes from the slot's remote list, checked and tagged there already.
void release(slot *s, void *address, const char *call, bool running, bool held = false);

// The bytes of the object that `address` starts, when it is in a live run
// and at an object's start; else 0, having said what is wrong with it on
// behalf of `call` (as starts_block does for a heap block). `holder`: the
// caller holds the run's slot and objects never handed out are told apart
// too; any other thread reads only what stays while the run lives, and the
// owner's release checks again.
uint64_t starts_object(const char *call, const void *address, bool holder);

// The thread that holds `s` ends: its runs leave its lists for the slot's
// parked chain, the empty ones back to the heap, and its idle bytes are
// left in the slot. Registry lock held.
void retire(slot *s);

// The calling thread adopts the retired `s`: its parked runs onto its lists
// (the empty ones back to the heap) and their idle bytes with them.
void adopt(slot *s);

// The holder's empty runs go back to its heap; the bytes given back.
uint64_t trim(slot *s);

} // namespace runs
} // namespace layer
