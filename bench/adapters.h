// One interface over every allocator of the table, resolved at compile time so
// that no adapter adds an indirect call the allocator itself does not make.
//
//   bool open(void *area, uint64_t bytes)   start over in the caller area (peers
//                                            that take memory from the system ignore it)
//   void close()                            give everything back
//   void *alloc(uint64_t size)              null on failure
//   void release(void *block, uint64_t size)
//   uint64_t lookup(void *start, const void *interior)   only when `lookup_from` is not "none"
//
// `lookup_from` says from which address the allocator can tell a block's size.
#pragma once

#include <cstdint>
#include <malloc.h>
#include <memory_resource>
#include <new>
#include <optional>

#include "kesp.h"
#include "params.h"

namespace bench {

enum class Lookup { none, start, interior };

struct StaticBuddy {
    static constexpr const char *name = "kesp_static";
    static constexpr Lookup lookup_from = Lookup::interior;
    buddy_allocator *h = nullptr;
    bool open(void *area, uint64_t bytes)
    {
        h = buddy_init(area, bytes, kesp_min_block);
        return h != nullptr;
    }
    void close() {}
    void *alloc(uint64_t n) { return buddy_alloc(h, n); }
    void release(void *p, uint64_t) { buddy_free(h, p); }
    uint64_t lookup(void *, const void *interior) { return buddy_msize(h, interior); }
};

// A client of a context of its own, created with the context flags `Flags`.
template <uint32_t Flags> struct KespClient {
    static constexpr const char *name = Flags == 0 ? "kesp_client" : "kesp_client_locking";
    static constexpr Lookup lookup_from = Lookup::interior;
    kesp_context *ctx = nullptr;
    kesp_client *client = nullptr;
    bool open(void *area, uint64_t bytes)
    {
        ctx = create_context(area, bytes, kesp_min_block, kesp_granule, Flags);
        if (ctx == nullptr)
            return false;
        client = kesp_create_client(ctx);
        return client != nullptr;
    }
    void close()
    {
        if (client != nullptr)
            kesp_delete_client(client);
        if (ctx != nullptr)
            kesp_delete_context(ctx);
        client = nullptr;
        ctx = nullptr;
    }
    void *alloc(uint64_t n) { return kesp_alloc(client, n); }
    void release(void *p, uint64_t) { kesp_free(client, p); }
    uint64_t lookup(void *, const void *interior) { return kesp_get_size(client, interior); }
};

struct Glibc {
    static constexpr const char *name = "glibc_malloc";
    static constexpr Lookup lookup_from = Lookup::start;
    bool open(void *, uint64_t) { return true; }
    void close() {}
    void *alloc(uint64_t n) { return std::malloc(n); }
    void release(void *p, uint64_t) { std::free(p); }
    uint64_t lookup(void *start, const void *) { return malloc_usable_size(start); }
};

// A pool over a monotonic buffer on the caller area, with nothing upstream of
// the buffer: running out of the area is a failure, as for the library.
struct Pmr {
    static constexpr const char *name = "std_pmr_pool";
    static constexpr Lookup lookup_from = Lookup::none;
    std::optional<std::pmr::monotonic_buffer_resource> mono;
    std::optional<std::pmr::unsynchronized_pool_resource> pool;
    bool open(void *area, uint64_t bytes)
    {
        mono.emplace(area, bytes, std::pmr::null_memory_resource());
        std::pmr::pool_options opts;
        opts.largest_required_pool_block = large_shape.max_size;
        pool.emplace(opts, &*mono);
        return true;
    }
    void close()
    {
        pool.reset();
        mono.reset();
    }
    void *alloc(uint64_t n)
    {
        try {
            return pool->allocate(n, alignof(std::max_align_t));
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
    void release(void *p, uint64_t n) { pool->deallocate(p, n, alignof(std::max_align_t)); }
    uint64_t lookup(void *, const void *) { return 0; }
};

} // namespace bench
