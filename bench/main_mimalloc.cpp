// mimalloc heaps, in a process of their own: linking mimalloc replaces
// malloc for the whole process, which would change every other peer's figure.

#include <mimalloc.h>

#include "contended.h"
#include "resize.h"

namespace bench {

struct Mimalloc {
    static constexpr const char *name = "mimalloc_heap";
    static constexpr Lookup lookup_from = Lookup::start;
    mi_heap_t *heap = nullptr;
    bool open(void *, uint64_t)
    {
        heap = mi_heap_new();
        return heap != nullptr;
    }
    void close()
    {
        if (heap != nullptr)
            mi_heap_delete(heap);
        heap = nullptr;
    }
    void *alloc(uint64_t n) { return mi_heap_malloc(heap, n); }
    void release(void *p, uint64_t) { mi_free(p); }
    uint64_t lookup(void *start, const void *) { return mi_usable_size(start); }
};

inline void *resize(Mimalloc &a, void *p, uint64_t, uint64_t n)
{
    return mi_heap_realloc(a.heap, p, n);
}
inline void *zeroed(Mimalloc &a, uint64_t n)
{
    return mi_heap_calloc(a.heap, 1, n);
}

static void register_all()
{
    register_allocator<Mimalloc>();
    register_resize<Mimalloc>();
    register_zeroed<Mimalloc>();
    // One heap per thread, made by that thread: a mimalloc heap belongs to
    // the thread that created it.
    register_contended<Mimalloc>("mimalloc_heap");
    efficiency_table()["mimalloc_heap"] = [] {
        // Bytes committed in the heap's pages, the heap being all that the
        // workload allocates from.
        return efficiency_by_footprint<Mimalloc>([](Mimalloc &m) {
            uint64_t committed = 0;
            if (m.heap == nullptr)
                return committed;
            mi_heap_visit_blocks(
                m.heap, false,
                [](const mi_heap_t *, const mi_heap_area_t *area, void *, size_t, void *arg) {
                    *static_cast<uint64_t *>(arg) += area->committed;
                    return true;
                },
                &committed);
            return committed;
        });
    };
}

} // namespace bench

int main(int argc, char **argv)
{
    bench::register_all();
    return bench::bench_main(argc, argv);
}
