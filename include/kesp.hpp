// kesp for C++: owners for the C handles and a polymorphic memory resource
// over a client, header-only over include/kesp.h.
//
//   kesp::context           owns a kesp_context     (kesp_delete_context)
//   kesp::client            owns a kesp_client      (kesp_delete_client)
//   kesp::static_buddy      owns a static buddy over a caller buffer
//   kesp::extendable_buddy  owns an extendable buddy and the callables it grows by
//   kesp::memory_resource   std::pmr::memory_resource over a client, not owning
//
// Two ways to build each owner. The static `create(...)` (for the extendable
// buddy also the free function `create_extendable_buddy(...)`) never throws:
// it returns an owner that is empty when the C call that builds the object
// returns null, which `explicit operator bool` and `valid()` tell. With
// exceptions enabled the constructors taking the same arguments are offered
// as well, and throw kesp::bad_alloc in that case (a std::bad_alloc whose
// what() says why); under -fno-exceptions they do not exist, so nothing in this
// header needs exception support. Everything else is noexcept, like the C
// functions below it. The library itself never throws.
//
// context, client and static_buddy are move-only: a moved-from owner is empty,
// and an empty owner's destructor does nothing. extendable_buddy does not move
// at all (see there).
//
// Lifetimes are the C library's: a client must go before its context, and
// both before the caller's area; a memory_resource, and every container on
// it, before its client. Declaring them in that order in one scope does it.
#ifndef KESP_HPP
#define KESP_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory_resource>
#include <new>
#include <type_traits>
#include <utility>

#include "kesp.h"

#if defined(__cpp_exceptions)
#define KESP_HPP_EXCEPTIONS 1
#else
#define KESP_HPP_EXCEPTIONS 0
#endif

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
    bool valid() const noexcept { return raw_ != nullptr; }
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

#if KESP_HPP_EXCEPTIONS
[[noreturn]] inline void throw_latest();

template <typename T>
T *created_or_throw(T *raw)
{
    if (raw == nullptr)
        throw_latest();
    return raw;
}
#endif

// buddy_deinit takes no part in ending a static buddy's use of its buffer
// (it has nothing outside it), but it is the matching teardown.
inline void end_buddy(buddy_allocator *handle)
{
    buddy_deinit(handle);
}

// The calls that a static and an extendable buddy share, over the handle
// that Owner::get() gives.
template <typename Owner>
class buddy_calls {
public:
    void *allocate(uint64_t size) const noexcept { return buddy_alloc(handle(), size); }
    // A zeroed block for `count` elements of `size` bytes, as buddy_calloc.
    void *allocate_zeroed(uint64_t count, uint64_t size) const noexcept
    {
        return buddy_calloc(handle(), count, size);
    }
    void *allocate_aligned(uint64_t size, uint64_t alignment) const noexcept
    {
        return buddy_alloc_aligned(handle(), size, alignment);
    }
    // As buddy_realloc: the same address when the block resizes in place,
    // null with the old block untouched when nothing can serve `size`.
    void *reallocate(void *address, uint64_t size) const noexcept { return buddy_realloc(handle(), address, size); }
    void deallocate(void *address) const noexcept { buddy_free(handle(), address); }
    uint64_t size_of(const void *address) const noexcept { return buddy_msize(handle(), address); }
    uint64_t total_size() const noexcept { return buddy_get_total_size(handle()); }
    uint64_t total_free() const noexcept { return buddy_get_total_free(handle()); }
    int check() const noexcept { return buddy_check(handle()); }

private:
    buddy_allocator *handle() const noexcept { return static_cast<const Owner *>(this)->get(); }
};

} // namespace detail

#if KESP_HPP_EXCEPTIONS
// What the throwing constructors and the memory resource throw: a
// std::bad_alloc that says why the C call refused, from the thread's latest
// report (kesp_get_last_diagnostic). what() reads, for instance,
// "kesp_create_context_with: an argument is out of its range (argument 3,
// member granule)".
class bad_alloc : public std::bad_alloc {
public:
    explicit bad_alloc(const kesp_diagnostic &d) noexcept : diagnostic_(d)
    {
        const char *fn = d.function != nullptr ? d.function : "kesp";
        if (const char *field = kesp_diagnostic_field_name(&d); field != nullptr)
            std::snprintf(what_, sizeof what_, "%s: %s (argument %u, member %s)", fn, kesp_reason_string(d.reason),
                          static_cast<unsigned>(d.argument), field);
        else if (d.argument != 0)
            std::snprintf(what_, sizeof what_, "%s: %s (argument %u)", fn, kesp_reason_string(d.reason),
                          static_cast<unsigned>(d.argument));
        else
            std::snprintf(what_, sizeof what_, "%s: %s", fn, kesp_reason_string(d.reason));
    }

    uint32_t reason() const noexcept { return diagnostic_.reason; }
    const kesp_diagnostic &diagnostic() const noexcept { return diagnostic_; }
    const char *what() const noexcept override { return what_; }

private:
    kesp_diagnostic diagnostic_;
    char what_[128];
};

namespace detail {
inline void throw_latest()
{
    kesp_diagnostic d;
    kesp_get_last_diagnostic(&d);
    throw kesp::bad_alloc(d);
}
} // namespace detail
#endif

// A context over a caller area; the area must outlive it.
class context : public detail::unique_handle<kesp_context, kesp_delete_context> {
public:
    using unique_handle::unique_handle;
    context() noexcept = default;
    // As kesp_create_context_with; empty when it fails.
    static context create(void *area, uint64_t size, const kesp_context_options &options) noexcept
    {
        return context(kesp_create_context_with(area, size, &options));
    }
    // The same with the record's members in the order of
    // kesp_create_context: any flag of kesp_get_supported_option_flags(),
    // and an unknown bit is refused rather than dropped.
    static context create(void *area, uint64_t size, uint64_t client_min_block, uint64_t granule,
                          uint32_t flags = 0) noexcept
    {
        return create(area, size, options(client_min_block, granule, flags));
    }
#if KESP_HPP_EXCEPTIONS
    context(void *area, uint64_t size, const kesp_context_options &options)
        : unique_handle(detail::created_or_throw(kesp_create_context_with(area, size, &options)))
    {
    }
    context(void *area, uint64_t size, uint64_t client_min_block, uint64_t granule, uint32_t flags = 0)
        : context(area, size, options(client_min_block, granule, flags))
    {
    }
#endif
    static kesp_context_options options(uint64_t client_min_block, uint64_t granule, uint32_t flags = 0) noexcept
    {
        return kesp_context_options{sizeof(kesp_context_options), client_min_block, granule, flags, 0};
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
    // As kesp_create_client, or with `options` as kesp_create_client_with;
    // empty when it fails.
    static client create(const context &owner) noexcept { return client(kesp_create_client(owner.get())); }
    static client create(const context &owner, const kesp_client_options &options) noexcept
    {
        return client(kesp_create_client_with(owner.get(), &options));
    }
#if KESP_HPP_EXCEPTIONS
    explicit client(kesp_context *owner) : unique_handle(detail::created_or_throw(kesp_create_client(owner))) {}
    explicit client(const context &owner) : client(owner.get()) {}
    client(const context &owner, const kesp_client_options &options)
        : unique_handle(detail::created_or_throw(kesp_create_client_with(owner.get(), &options)))
    {
    }
#endif

    // Null when the heap cannot serve the request, as kesp_alloc.
    void *allocate(uint64_t size) const noexcept { return kesp_alloc(get(), size); }
    void *allocate_zeroed(uint64_t count, uint64_t size) const noexcept { return kesp_calloc(get(), count, size); }
    void *allocate_aligned(uint64_t size, uint64_t alignment) const noexcept
    {
        return kesp_alloc_aligned(get(), size, alignment);
    }
    // As kesp_realloc: the same address when the block resizes in place.
    void *reallocate(void *address, uint64_t size) const noexcept { return kesp_realloc(get(), address, size); }
    void deallocate(void *address) const noexcept { kesp_free(get(), address); }
    uint64_t size_of(const void *address) const noexcept { return kesp_get_size(get(), address); }
    uint64_t working_size() const noexcept { return kesp_get_client_working_size(get()); }
    uint64_t usage() const noexcept { return kesp_get_client_usage(get()); }
    // Gives the empty growth regions back to the context; the bytes returned.
    uint64_t trim() const noexcept { return kesp_trim_client(get()); }
};

// A static buddy over a caller buffer; the buffer must outlive it.
class static_buddy : public detail::unique_handle<buddy_allocator, detail::end_buddy>,
                     public detail::buddy_calls<static_buddy> {
public:
    using unique_handle::unique_handle;
    static_buddy() noexcept = default;
    // Arguments as buddy_init's; empty when it fails.
    static static_buddy create(void *area, uint64_t size, uint64_t smallest) noexcept
    {
        return static_buddy(buddy_init(area, size, smallest));
    }
#if KESP_HPP_EXCEPTIONS
    static_buddy(void *area, uint64_t size, uint64_t smallest)
        : unique_handle(detail::created_or_throw(buddy_init(area, size, smallest)))
    {
    }
#endif
};

// What an extendable buddy grows by: `RegionAlloc` called as alloc(size) for
// a region of at least `size` bytes (uint64_t), giving its address or null;
// `RegionFree` called as free(address) for each region alloc gave. A lambda,
// a function pointer or any object with those call operators.
template <typename RegionAlloc, typename RegionFree>
concept region_source = std::is_invocable_r_v<void *, RegionAlloc &, uint64_t> &&
                        std::is_invocable_v<RegionFree &, void *>;

// An extendable buddy over a caller area that grows through two callables,
// kept inside the owner. The C allocator holds the owner's address as its
// callback context, so the owner neither moves nor copies: build it where it
// is to stay; `auto heap = create_extendable_buddy(...)` builds the result in
// place. The area must outlive it; its destructor calls buddy_deinit, which
// hands every region but the embedded one to `free` before the callables end.
//
// The callables run inside the allocator calls that need them, as the
// callback contract of buddy_init_extendable says: not on another thread, and
// never allocating from or releasing into this allocator. They must not
// throw: they are called through C code, from a noexcept bridge, so an
// exception ends the program; to refuse a region, return null.
template <typename RegionAlloc, typename RegionFree>
    requires region_source<RegionAlloc, RegionFree>
class extendable_buddy : public detail::buddy_calls<extendable_buddy<RegionAlloc, RegionFree>> {
public:
    // Arguments as buddy_init_extendable's, the callables in place of its
    // three callback arguments; empty when it fails. Built through
    // buddy_init_extendable_with: any flag of
    // buddy_get_supported_option_flags(), and an unknown bit is refused
    // rather than dropped.
    static extendable_buddy create(void *area, uint64_t size, uint64_t smallest, uint64_t region_max,
                                   uint32_t flags, RegionAlloc alloc, RegionFree free) noexcept
    {
        return extendable_buddy(built{}, area, size, smallest, region_max, flags, std::move(alloc),
                                std::move(free));
    }
#if KESP_HPP_EXCEPTIONS
    extendable_buddy(void *area, uint64_t size, uint64_t smallest, uint64_t region_max, uint32_t flags,
                     RegionAlloc alloc, RegionFree free)
        : extendable_buddy(built{}, area, size, smallest, region_max, flags, std::move(alloc), std::move(free))
    {
        if (handle_ == nullptr)
            detail::throw_latest();
    }
#endif
    extendable_buddy(const extendable_buddy &) = delete;
    extendable_buddy &operator=(const extendable_buddy &) = delete;
    ~extendable_buddy()
    {
        if (handle_ != nullptr)
            buddy_deinit(handle_);
    }

    buddy_allocator *get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }
    bool valid() const noexcept { return handle_ != nullptr; }
    // Gives every empty growth region to `free` now; the bytes given back.
    uint64_t trim() const noexcept { return buddy_trim(handle_); }

private:
    struct built {};

    extendable_buddy(built, void *area, uint64_t size, uint64_t smallest, uint64_t region_max, uint32_t flags,
                     RegionAlloc &&alloc, RegionFree &&free) noexcept
        : alloc_(std::move(alloc)), free_(std::move(free)),
          handle_(build(area, size, smallest, region_max, flags, this))
    {
    }

    static buddy_allocator *build(void *area, uint64_t size, uint64_t smallest, uint64_t region_max, uint32_t flags,
                                  extendable_buddy *self) noexcept
    {
        const buddy_extendable_options o{sizeof o, smallest, region_max, flags, 0, self, &grow, &shrink};
        return buddy_init_extendable_with(area, size, &o);
    }

    static void *grow(void *self, uint64_t size) noexcept
    {
        return static_cast<void *>(static_cast<extendable_buddy *>(self)->alloc_(size));
    }
    static void shrink(void *self, void *address) noexcept { static_cast<extendable_buddy *>(self)->free_(address); }

    // The callables come first so that they exist before the allocator that
    // may call them, and end after the destructor's buddy_deinit.
    RegionAlloc alloc_;
    RegionFree free_;
    buddy_allocator *handle_;
};

// The non-throwing factory with the callables' types deduced, as lambdas'
// types cannot be named: empty when buddy_init_extendable_with fails.
template <typename RegionAlloc, typename RegionFree>
    requires region_source<std::decay_t<RegionAlloc>, std::decay_t<RegionFree>>
extendable_buddy<std::decay_t<RegionAlloc>, std::decay_t<RegionFree>>
create_extendable_buddy(void *area, uint64_t size, uint64_t smallest, uint64_t region_max, uint32_t flags,
                        RegionAlloc &&alloc, RegionFree &&free) noexcept
{
    return extendable_buddy<std::decay_t<RegionAlloc>, std::decay_t<RegionFree>>::create(
        area, size, smallest, region_max, flags, std::forward<RegionAlloc>(alloc), std::forward<RegionFree>(free));
}

// Serves std::pmr containers from a client, each block through
// kesp_alloc_aligned at the alignment asked, so any power-of-two alignment is
// met. The pmr contract has no null: a request the heap cannot serve, or an
// alignment that is not a power of two, throws kesp::bad_alloc, and under
// -fno-exceptions ends the program with std::abort, as the standard
// library's own resources do there. (A program should therefore not mix
// translation units built with and without exceptions that both use it: the
// two would disagree on that one inline function.) Resources over the same
// client compare equal: each can release what another allocated.
//
// It refers to the client without owning it, so it binds only to a client
// that outlives it: the overloads for a temporary are deleted.
class memory_resource : public std::pmr::memory_resource {
public:
    explicit memory_resource(kesp_client *owner) noexcept : client_(owner) {}
    explicit memory_resource(const client &owner) noexcept : client_(owner.get()) {}
    memory_resource(client &&) = delete;
    memory_resource(const client &&) = delete;

    kesp_client *get() const noexcept { return client_; }

private:
    void *do_allocate(std::size_t bytes, std::size_t alignment) override
    {
        void *p = kesp_alloc_aligned(client_, bytes, alignment);
        if (p == nullptr) {
#if KESP_HPP_EXCEPTIONS
            detail::throw_latest();
#else
            std::abort();
#endif
        }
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

#undef KESP_HPP_EXCEPTIONS

#endif // KESP_HPP
