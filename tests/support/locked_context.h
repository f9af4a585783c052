// The fixture the locking suites share, over the fake platform: a context in
// one locking mode with two clients, `first` holding a small block in its
// embedded region and a large one in a growth region, and the handles the
// fake gives out to it in creation order. GoogleTest suites only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "arena.h"
#include "creation.h"
#include "fake_platform.h"
#include "kesp.h"

inline constexpr uint64_t area_size = uint64_t{1} << 20;
inline constexpr uint64_t granule = 4096;
// The fake's handles, in creation order: the context's, then one per client
// with a lock of its own.
inline constexpr uint64_t ctx_sem = 0xC0;
inline constexpr uint64_t first_sem = 0xA1;
inline constexpr uint64_t second_sem = 0xA2;
inline constexpr uint64_t third_sem = 0xA3;
inline constexpr uint64_t fourth_sem = 0xA4;

class LockedContext {
protected:
    // The context in `flags`, made by the seed function or through an
    // options record, and the two clients.
    void open(uint32_t flags, bool seed_function = false)
    {
        platform.reset();
        platform.create_results = {ctx_sem, first_sem, second_sem, third_sem, fourth_sem};
        context = seed_function ? kesp_create_context(arena.data(), area_size, 16, granule, flags)
                                : context_with(arena.data(), area_size, 16, granule, flags);
        ASSERT_NE(context, nullptr);
        first = kesp_create_client(context);
        second = kesp_create_client(context);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
    }

    // The blocks of `first`, `large` past its embedded region; then the
    // platform's record is the test's own.
    void hand_out_blocks(uint64_t large_request = 10000)
    {
        small = kesp_alloc(first, 100);
        large = kesp_alloc(first, large_request);
        ASSERT_NE(small, nullptr);
        ASSERT_NE(large, nullptr);
        platform.calls.clear();
    }

    Arena arena{area_size};
    kesp_context *context = nullptr;
    kesp_client *first = nullptr;
    kesp_client *second = nullptr;
    void *small = nullptr;
    void *large = nullptr;
};
