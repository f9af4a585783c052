// C++ operator new and delete in all their forms, over the process heap.
//
// The throwing forms run the program's new-handler until the allocation
// succeeds or there is none, then throw std::bad_alloc, as the standard
// library's own do. Both come from the C++ run-time library, which this
// layer does not link: it refers to them weakly. Any program that calls
// operator new has that library loaded; should a process somehow lack it,
// an exhausted heap ends the process instead (abort), since returning null
// from a throwing operator new is no option. The nothrow forms return null
// without calling the handler (a handler may throw, which they must not).
// Sized deletes ignore the size: the block's own size is known.

#include <cstdlib>
#include <new>

#include "layer.h"

// libstdc++'s std::get_new_handler() and std::__throw_bad_alloc().
extern "C++" {
namespace std {
__attribute__((weak)) new_handler get_new_handler() noexcept;
__attribute__((weak, noreturn)) void __throw_bad_alloc();
} // namespace std
}

namespace {

[[gnu::noinline]] void *handle_no_memory(std::size_t size, std::size_t alignment)
{
    for (;;) {
        std::new_handler handler = std::get_new_handler ? std::get_new_handler() : nullptr;
        if (handler == nullptr)
            break;
        handler();
        void *p = alignment != 0 ? layer::allocate_aligned(size, alignment) : layer::allocate(size);
        if (p != nullptr)
            return p;
    }
    if (std::__throw_bad_alloc)
        std::__throw_bad_alloc();
    std::abort();
}

// The handler's loop out of line: the common new is a call and a test.
inline void *allocate_or_throw(std::size_t size, std::size_t alignment)
{
    void *p = alignment != 0 ? layer::allocate_aligned(size, alignment) : layer::allocate(size);
    return p != nullptr ? p : handle_no_memory(size, alignment);
}

std::size_t alignment_of(std::align_val_t a)
{
    return static_cast<std::size_t>(a);
}

} // namespace

#define NEW_EXPORT __attribute__((visibility("default")))

NEW_EXPORT void *operator new(std::size_t size)
{
    return allocate_or_throw(size, 0);
}

NEW_EXPORT void *operator new[](std::size_t size)
{
    return allocate_or_throw(size, 0);
}

NEW_EXPORT void *operator new(std::size_t size, std::align_val_t a)
{
    return allocate_or_throw(size, alignment_of(a));
}

NEW_EXPORT void *operator new[](std::size_t size, std::align_val_t a)
{
    return allocate_or_throw(size, alignment_of(a));
}

NEW_EXPORT void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return layer::allocate(size);
}

NEW_EXPORT void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    return layer::allocate(size);
}

NEW_EXPORT void *operator new(std::size_t size, std::align_val_t a, const std::nothrow_t &) noexcept
{
    return layer::allocate_aligned(size, alignment_of(a));
}

NEW_EXPORT void *operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t &) noexcept
{
    return layer::allocate_aligned(size, alignment_of(a));
}

NEW_EXPORT void operator delete(void *p) noexcept
{
    layer::release(p, "operator delete");
}

NEW_EXPORT void operator delete[](void *p) noexcept
{
    layer::release(p, "operator delete");
}

NEW_EXPORT void operator delete(void *p, std::size_t) noexcept
{
    layer::release(p, "operator delete");
}

NEW_EXPORT void operator delete[](void *p, std::size_t) noexcept
{
    layer::release(p, "operator delete");
}

NEW_EXPORT void operator delete(void *p, std::align_val_t) noexcept
{
    layer::release(p, "operator delete");
}

NEW_EXPORT void operator delete[](void *p, std::align_val_t) noexcept
{
    layer::release(p, "operator delete");
}

NEW_EXPORT void operator delete(void *p, std::size_t, std::align_val_t) noexcept
{
    layer::release(p, "operator delete");
}

NEW_EXPORT void operator delete[](void *p, std::size_t, std::align_val_t) noexcept
{
    layer::release(p, "operator delete");
}

NEW_EXPORT void operator delete(void *p, const std::nothrow_t &) noexcept
{
    layer::release(p, "operator delete");
}

NEW_EXPORT void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    layer::release(p, "operator delete");
}

NEW_EXPORT void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept
{
    layer::release(p, "operator delete");
}

NEW_EXPORT void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept
{
    layer::release(p, "operator delete");
}
