// Readers of the memory manager's records, shared by the manager tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "arena.h"
#include "kesp.h"
#include "manager.h"

// The context's clients from the head's `next` onwards. Fails the test when
// a `prev` link does not mirror the `next` link that led to it.
inline std::vector<kesp_client *> client_list(kesp_context *context)
{
    std::vector<kesp_client *> out;
    const dlist_node *head = &context->clients;
    const dlist_node *prev = head;
    for (dlist_node *n = head->next; n != head && out.size() < 4096; prev = n, n = n->next) {
        EXPECT_EQ(n->prev, prev) << "client " << out.size();
        out.push_back(reinterpret_cast<kesp_client *>(n));
    }
    EXPECT_EQ(head->prev, prev) << "head's prev is not the last client";
    return out;
}

// True when the bytes of `after` equal those of `before` outside [skip, skip + len).
inline bool same_outside(const std::vector<uint8_t> &before, const std::vector<uint8_t> &after, size_t skip,
                         size_t len)
{
    if (before.size() != after.size())
        return false;
    for (size_t i = 0; i < before.size(); ++i)
        if ((i < skip || i >= skip + len) && before[i] != after[i])
            return false;
    return true;
}

// A live block of a client, with the tag of the pattern written over it.
struct Block {
    uint64_t *words;
    uint64_t size; // bytes, as kesp_get_size reports it
    uint64_t tag;
};

inline void stamp(const Block &b)
{
    stamp_pattern(b.words, b.size, b.tag);
}

inline bool intact(const Block &b)
{
    return pattern_intact(b.words, b.size, b.tag);
}

// A client as the threaded tests drive it: its live blocks, and the bytes
// they hold at full block size, which is what kesp_get_client_usage reports.
struct Tenant {
    kesp_client *client;
    std::vector<Block> blocks;

    uint64_t in_use() const
    {
        uint64_t sum = 0;
        for (const Block &b : blocks)
            sum += b.size;
        return sum;
    }
};

// Holds the whole context and releases it again, as a fork handler pair
// does: 1, or 0 when holding it failed.
inline uint64_t hold_and_release(kesp_context *context)
{
    if (kesp_hold_context(context) != 0)
        return 0;
    kesp_release_context(context);
    return 1;
}
