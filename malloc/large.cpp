// Large blocks: blocks of the context itself, whose map has one byte per
// granule, so that a block costs a few map pages whatever its size and its
// untouched pages are never in memory (a thread heap's region would write a
// map byte per 16 bytes of it). Requests the context cannot serve get a
// mapping of their own.
//
//   keep     blocks released lately, their pages still in memory, for the
//            next request of the same size: at most keep_budget bytes and
//            keep_slots blocks, none kept longer than keep_delay_ns (looked
//            at on every large call); a block that leaves the keep gives its
//            pages back (MADV_DONTNEED) and goes back to the context
//   mappings own mappings, start and bytes, in a table mapped at the first
//            own mapping
//
// Invariants: one lock (`lock`) covers the keep, the mapping table and the
// owner entries of large blocks, which are written only here: the entry of
// a live large block's first granule holds entry_bit | its order, from its
// allocation until its release to the context, and is cleared before that
// release, so that a stale entry never names a block of a thread's heap.
// The lock is taken before the context's.

#include "large.h"

#include "heap_parts.h"

#include <bit>
#include <cstring>

#include <pthread.h>
#include <sys/mman.h>

#include "../buddy/buddy_impl.h"
#include "../kesp/manager.h"

namespace layer::large {
namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t keep_budget = 256 * MiB;
constexpr int keep_slots = 32;
constexpr uint64_t keep_delay_ns = 1000000000; // a second
constexpr uint64_t page = 4096;
constexpr int mapping_capacity = 1024;

struct kept {
    uintptr_t block;
    unsigned order;
    uint64_t since; // ns, coarse monotonic clock
};

struct mapping {
    uintptr_t start;
    uint64_t bytes;
};

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
kept keep[keep_slots]; // oldest first
int keep_count;
uint64_t keep_bytes;
// Mapped at the first own mapping: a table in .bss, 16 KiB, would cost every
// process a mapping of its own at load and one more to copy at each fork.
mapping *mappings;
int mapping_count;

void *from_context(uint64_t bytes)
{
    const context_lock held(heap.context);
    return held.held() ? buddy_alloc_quiet(heap.context->static_buddy, bytes) : nullptr;
}

// The block leaves the layer: its pages to the system, its entry cleared,
// the block to the context. Lock held.
void give_back(uintptr_t block, unsigned order)
{
    void *p = reinterpret_cast<void *>(block);
    (void)madvise(p, uint64_t{1} << order, MADV_DONTNEED);
    owner_entry(p).store(0, std::memory_order_relaxed);
    const context_lock held(heap.context);
    if (held.held())
        (void)buddy_release_quiet(heap.context->static_buddy, p);
}

// Drops the keep's entry `i` (giving its block back when asked). Lock held.
void drop(int i, bool give)
{
    const kept k = keep[i];
    keep_bytes -= uint64_t{1} << k.order;
    std::memmove(&keep[i], &keep[i + 1], sizeof(kept) * static_cast<size_t>(keep_count - i - 1));
    --keep_count;
    if (give)
        give_back(k.block, k.order);
}

// Blocks kept past the delay go back. Lock held.
void expire(uint64_t now)
{
    while (keep_count > 0 && now - keep[0].since > keep_delay_ns)
        drop(0, true);
}

unsigned order_for(uint64_t size, uint64_t alignment)
{
    const unsigned k = static_cast<unsigned>(std::bit_width(size - 1));
    const unsigned a = alignment > 1 ? static_cast<unsigned>(std::countr_zero(alignment)) : 0;
    unsigned order = k > heap.granule_shift ? k : heap.granule_shift;
    return a > order ? a : order;
}

void *map_own(uint64_t size)
{
    const uint64_t bytes = (size + page - 1) & ~(page - 1);
    if (bytes < size)
        return nullptr;
    pthread_mutex_lock(&lock);
    void *p = nullptr;
    if (mappings == nullptr) {
        void *table = mmap(nullptr, sizeof(mapping) * mapping_capacity, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (table != MAP_FAILED)
            mappings = static_cast<mapping *>(table);
    }
    if (mappings != nullptr && mapping_count < mapping_capacity) {
        // No MAP_NORESERVE: the system weighs it as it weighs the C
        // library's own large mappings.
        p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            p = nullptr;
        else
            mappings[mapping_count++] = {reinterpret_cast<uintptr_t>(p), bytes};
    }
    pthread_mutex_unlock(&lock);
    return p;
}

} // namespace

void *allocate(uint64_t size, uint64_t alignment, bool zeroed)
{
    if (size > (uint64_t{1} << 62))
        return nullptr;
    const unsigned order = order_for(size, alignment);
    const uint64_t bytes = uint64_t{1} << order;
    pthread_mutex_lock(&lock);
    expire(coarse_now_ns());
    for (int i = keep_count - 1; i >= 0; --i) {
        if (keep[i].order != order)
            continue;
        void *p = reinterpret_cast<void *>(keep[i].block);
        drop(i, false);
        pthread_mutex_unlock(&lock);
        unhold(p);
        if (zeroed)
            std::memset(p, 0, size);
        return p;
    }
    pthread_mutex_unlock(&lock);
    void *p = from_context(bytes);
    if (p == nullptr && trim() != 0)
        p = from_context(bytes);
    if (p == nullptr)
        return alignment <= page ? map_own(size) : nullptr;
    // A block of the context may hold what an earlier block left: given
    // back to the system, its pages read as zero.
    if (zeroed)
        (void)madvise(p, (size + page - 1) & ~(page - 1), MADV_DONTNEED);
    pthread_mutex_lock(&lock);
    owner_entry(p).store(entry_bit | order, std::memory_order_relaxed);
    pthread_mutex_unlock(&lock);
    return p;
}

uint64_t size_of(const void *address, uint32_t entry, uintptr_t *block, bool *held)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    *block = a & ~((uintptr_t{1} << heap.granule_shift) - 1);
    *held = is_held(reinterpret_cast<void *>(*block));
    return a == *block ? uint64_t{1} << (entry & ~entry_bit) : 0;
}

int release(void *address)
{
    pthread_mutex_lock(&lock);
    // Checked again under the lock: of two releases that raced, one wins.
    const uint32_t entry = owner_entry(address).load(std::memory_order_relaxed);
    const unsigned order = entry & ~entry_bit;
    int result = 0;
    if (!is_large(entry) ||
        (reinterpret_cast<uintptr_t>(address) & ((uintptr_t{1} << heap.granule_shift) - 1)) != 0) {
        result = 1;
    } else if (!hold(address)) {
        result = 2;
    } else if ((uint64_t{1} << order) > keep_budget) {
        unhold(address);
        give_back(reinterpret_cast<uintptr_t>(address), order);
    } else {
        const uint64_t now = coarse_now_ns();
        expire(now);
        keep[keep_count++] = {reinterpret_cast<uintptr_t>(address), order, now};
        keep_bytes += uint64_t{1} << order;
        while (keep_bytes > keep_budget || keep_count == keep_slots)
            drop(0, true);
    }
    pthread_mutex_unlock(&lock);
    return result;
}

uint64_t mapping_size(const void *address)
{
    uint64_t bytes = 0;
    pthread_mutex_lock(&lock);
    for (int i = 0; i < mapping_count; ++i)
        if (mappings[i].start == reinterpret_cast<uintptr_t>(address))
            bytes = mappings[i].bytes;
    pthread_mutex_unlock(&lock);
    return bytes;
}

bool release_mapping(void *address)
{
    pthread_mutex_lock(&lock);
    bool found = false;
    for (int i = 0; i < mapping_count; ++i) {
        if (mappings[i].start != reinterpret_cast<uintptr_t>(address))
            continue;
        (void)munmap(address, mappings[i].bytes);
        mappings[i] = mappings[--mapping_count];
        found = true;
        break;
    }
    pthread_mutex_unlock(&lock);
    return found;
}

uint64_t trim()
{
    pthread_mutex_lock(&lock);
    const uint64_t bytes = keep_bytes;
    while (keep_count > 0)
        drop(0, true);
    pthread_mutex_unlock(&lock);
    return bytes;
}

void before_fork()
{
    pthread_mutex_lock(&lock);
}

void after_fork()
{
    pthread_mutex_unlock(&lock);
}

} // namespace layer::large
