// The C heap's functions, as the C library declares them, over the process
// heap. Alignments follow glibc where the standards leave room: memalign
// rounds an alignment that is not a power of two up to one, aligned_alloc
// refuses it (EINVAL), posix_memalign refuses anything but a power of two
// that is a multiple of sizeof(void *), and realloc(p, 0) releases p and
// returns null. malloc_trim gives back what the layer keeps for reuse.

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "kesp_malloc.h"
#include "layer.h"

namespace {

size_t page_size()
{
    static size_t page = 0;
    if (page == 0)
        page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

bool power_of_two(size_t n)
{
    return n != 0 && (n & (n - 1)) == 0;
}

} // namespace

LAYER_EXPORT void *malloc(size_t size) noexcept
{
    return layer::allocate(size);
}

LAYER_EXPORT void free(void *address) noexcept
{
    layer::release(address);
}

LAYER_EXPORT void *calloc(size_t count, size_t size) noexcept
{
    return layer::allocate_zeroed(count, size);
}

LAYER_EXPORT void *realloc(void *address, size_t size) noexcept
{
    return layer::reallocate(address, size);
}

LAYER_EXPORT void *reallocarray(void *address, size_t count, size_t size) noexcept
{
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return layer::reallocate(address, count * size);
}

LAYER_EXPORT int posix_memalign(void **out, size_t alignment, size_t size) noexcept
{
    if (!power_of_two(alignment) || alignment % sizeof(void *) != 0)
        return EINVAL;
    const int saved = errno;
    void *p = layer::allocate_aligned(size, alignment);
    errno = saved;
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

LAYER_EXPORT void *aligned_alloc(size_t alignment, size_t size) noexcept
{
    if (!power_of_two(alignment)) {
        errno = EINVAL;
        return nullptr;
    }
    return layer::allocate_aligned(size, alignment);
}

LAYER_EXPORT void *memalign(size_t alignment, size_t size) noexcept
{
    if (alignment > (SIZE_MAX >> 1) + 1) {
        errno = EINVAL;
        return nullptr;
    }
    size_t a = 1;
    while (a < alignment)
        a <<= 1;
    return layer::allocate_aligned(size, a);
}

LAYER_EXPORT void *valloc(size_t size) noexcept
{
    return layer::allocate_aligned(size, page_size());
}

LAYER_EXPORT void *pvalloc(size_t size) noexcept
{
    const size_t page = page_size();
    if (size > SIZE_MAX - page) {
        errno = ENOMEM;
        return nullptr;
    }
    const size_t rounded = size == 0 ? page : (size + page - 1) & ~(page - 1);
    return layer::allocate_aligned(rounded, page);
}

LAYER_EXPORT size_t malloc_usable_size(void *address) noexcept
{
    return layer::usable_size(address);
}

// Gives back what the layer keeps for reuse: 1 when it gave anything back,
// as the C library answers. The padding has no meaning here.
LAYER_EXPORT int malloc_trim(size_t) noexcept
{
    return layer::trim() != 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Looking at the heap

LAYER_EXPORT int kesp_malloc_get_stats(struct kesp_malloc_stats *out)
{
    kesp_context *context = layer::context();
    if (context == nullptr)
        return -1;
    struct counts {
        uint64_t clients = 0, running = 0;
    } c;
    layer::visit_clients(
        [](void *ctx, const layer::client_figures &f) {
            counts *k = static_cast<counts *>(ctx);
            ++k->clients;
            k->running += f.running;
        },
        &c);
    kesp_malloc_stats s{};
    s.area = layer::reservation();
    s.area_bytes = layer::reserved_bytes();
    s.context_bytes = kesp_get_total_size(context);
    s.context_free = kesp_get_free_size(context);
    s.clients = c.clients;
    s.running = c.running;
    layer::client_figures mine;
    if (layer::thread_figures(&mine)) {
        s.thread_usage = mine.usage;
        s.thread_working = mine.working;
    }
    *out = s;
    return 0;
}

LAYER_EXPORT int kesp_malloc_walk(kesp_walk_fn visitor, void *ctx)
{
    kesp_context *context = layer::context();
    if (context == nullptr)
        return -1;
    layer::flush_thread_cache();
    return kesp_walk_context(context, visitor, ctx);
}
