/*
 * Maps anonymous memory and places an area in it at chosen low address bits; reads allocator
 * records by casting the handle.
 */
#include "arena.h"

#include <sys/mman.h>

#include <cstdlib>

Arena::Arena(size_t size, uintptr_t low_bits, size_t alignment) : size_(size)
{
    // Rounding up and adding the low bits each move the start by less than `alignment`, so `size`
    // bytes still fit.
    mapping_size_ = size + 2 * alignment;
    mapping_ = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping_ == MAP_FAILED)
        std::abort();
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapping_);
    const uintptr_t aligned = (start + alignment - 1) & ~(uintptr_t{alignment} - 1);
    data_ = reinterpret_cast<uint8_t *>(aligned + (low_bits & (alignment - 1)));
}

Arena::~Arena()
{
    munmap(mapping_, mapping_size_);
}

const sbuddy &sbuddy_of(const buddy_allocator *handle)
{
    return *reinterpret_cast<const sbuddy *>(handle);
}

std::vector<uintptr_t> free_list(const buddy_allocator *handle, unsigned order)
{
    std::vector<uintptr_t> out;
    const dlist_node *head = &sbuddy_of(handle).free_lists()[order];
    // The list is circular: the walk ends back at its head, which is not itself an entry.
    for (const dlist_node *n = head->next; n != head; n = n->next)
        out.push_back(reinterpret_cast<uintptr_t>(n));
    return out;
}
