// kesp for C++: owners for the C handles and a polymorphic memory resource
// over a client, header-only over include/kesp.h.
//
//   kesp::context          owns a kesp_context     (kesp_delete_context)
//   kesp::client           owns a kesp_client      (kesp_delete_client)
//   kesp::static_buddy     owns a static buddy over a caller buffer
//   kesp::memory_resource  std::pmr::memory_resource over a client, not owning
//
// The owners are move-only: a moved-from owner is empty, and an empty owner's
// destructor does nothing. Their constructors throw std::bad_alloc when the C
// call that builds the object returns null (the library says no more than
// that); everything else is noexcept, like the C functions below it. The
// library itself never throws: exceptions live in this header alone.
//
// Lifetimes are the C library's: a client must go before its context, and
// both before the caller's area; a memory_resource, and every container on
// it, before its client. Declaring them in that order in one scope does it.
#ifndef KESP_HPP
#define KESP_HPP

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <new>
#include <utility>

#include "kesp.h"

namespace kesp {

namespace detail {

// The shared shape of the owners: one raw handle, released by Deleter.
template <typename Handle, void (*Deleter)(Handle *)>
class unique_handle {
public:
    unique_handle() noexcept = default;
    explicit unique_handle(Handle *raw) noexcept : raw_(raw) {}
    unique_handle(unique_handle &&other) noexcept : raw_(other.release()) {}
    unique_handle &operator=(unique_handle &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    unique_handle(const unique_handle &) = delete;
    unique_handle &operator=(const unique_handle &) = delete;
    ~unique_handle() { reset(); }

    Handle *get() const noexcept { return raw_; }
    explicit operator bool() const noexcept { return raw_ != nullptr; }
    // Gives up ownership without ending the object.
    Handle *release() noexcept { return std::exchange(raw_, nullptr); }
    // Ends the object owned now, if any, and takes `raw` instead.
    void reset(Handle *raw = nullptr) noexcept
    {
        if (Handle *old = std::exchange(raw_, raw))
            Deleter(old);
    }

private:
    Handle *raw_ = nullptr;
};

template <typename T>
T *created_or_throw(T *raw)
{
    if (raw == nullptr)
        throw std::bad_alloc();
    return raw;
}

// buddy_deinit takes no part in ending a static buddy's use of its buffer
// (it has nothing outside it), but it is the matching teardown.
inline void end_buddy(buddy_allocator *handle)
{
    buddy_deinit(handle);
}

} // namespace detail

// A context over a caller area; the area must outlive it.
class context : public detail::unique_handle<kesp_context, kesp_delete_context> {
public:
    using unique_handle::unique_handle;
    context() noexcept = default;
    // Arguments in the order of kesp_create_context.
    context(void *area, uint64_t size, uint64_t client_min_block, uint64_t granule, uint32_t flags = 0)
        : unique_handle(detail::created_or_throw(kesp_create_context(area, size, client_min_block, granule, flags)))
    {
    }

    uint32_t flags() const noexcept { return kesp_get_accepted_flags(get()); }
    uint64_t total_size() const noexcept { return kesp_get_total_size(get()); }
    uint64_t free_size() const noexcept { return kesp_get_free_size(get()); }
};

// A client of a context; the context must outlive it.
class client : public detail::unique_handle<kesp_client, kesp_delete_client> {
public:
    using unique_handle::unique_handle;
    client() noexcept = default;
    explicit client(kesp_context *owner) : unique_handle(detail::created_or_throw(kesp_create_client(owner))) {}
    explicit client(const context &owner) : client(owner.get()) {}

    // Null when the heap cannot serve the request, as kesp_alloc.
    void *allocate(uint64_t size) const noexcept { return kesp_alloc(get(), size); }
    void deallocate(void *address) const noexcept { kesp_free(get(), address); }
    uint64_t size_of(const void *address) const noexcept { return kesp_get_size(get(), address); }
    uint64_t working_size() const noexcept { return kesp_get_client_working_size(get()); }
    uint64_t usage() const noexcept { return kesp_get_client_usage(get()); }
};

// A static buddy over a caller buffer; the buffer must outlive it.
class static_buddy : public detail::unique_handle<buddy_allocator, detail::end_buddy> {
public:
    using unique_handle::unique_handle;
    static_buddy() noexcept = default;
    // Arguments as buddy_init's.
    static_buddy(void *area, uint64_t size, uint64_t smallest)
        : unique_handle(detail::created_or_throw(buddy_init(area, size, smallest)))
    {
    }

    void *allocate(uint64_t size) const noexcept { return buddy_alloc(get(), size); }
    void deallocate(void *address) const noexcept { buddy_free(get(), address); }
    uint64_t size_of(const void *address) const noexcept { return buddy_msize(get(), address); }
    uint64_t total_size() const noexcept { return buddy_get_total_size(get()); }
    uint64_t total_free() const noexcept { return buddy_get_total_free(get()); }
    int check() const noexcept { return buddy_check(get()); }
};

// Serves std::pmr containers from a client. Every block is aligned to its own
// size, so a block of max(bytes, alignment) bytes meets any power-of-two
// alignment; a request the heap cannot serve throws std::bad_alloc, as the
// pmr contract asks. Resources over the same client compare equal: each can
// release what another allocated.
class memory_resource : public std::pmr::memory_resource {
public:
    explicit memory_resource(kesp_client *owner) noexcept : client_(owner) {}
    explicit memory_resource(const client &owner) noexcept : client_(owner.get()) {}

    kesp_client *get() const noexcept { return client_; }

private:
    void *do_allocate(std::size_t bytes, std::size_t alignment) override
    {
        // A non-power-of-two alignment breaks the caller's precondition;
        // no block can be promised to meet it.
        if (alignment == 0 || (alignment & (alignment - 1)) != 0)
            throw std::bad_alloc();
        void *p = kesp_alloc(client_, bytes > alignment ? bytes : alignment);
        if (p == nullptr)
            throw std::bad_alloc();
        return p;
    }

    void do_deallocate(void *p, std::size_t, std::size_t) override { kesp_free(client_, p); }

    bool do_is_equal(const std::pmr::memory_resource &other) const noexcept override
    {
#if defined(__GXX_RTTI) || defined(__cpp_rtti)
        const auto *same = dynamic_cast<const memory_resource *>(&other);
        return same != nullptr && same->client_ == client_;
#else
        // Without RTTI another resource's kind cannot be told: only the
        // resource itself is known to be equal.
        return this == &other;
#endif
    }

    kesp_client *client_;
};

} // namespace kesp

#endif // KESP_HPP
