// A fake platform semaphore service for the tests that link it: it defines the
// four platform functions, so they resolve libkesp's weak references at load
// time. Every call is recorded with its arguments, and each function answers
// what the test told it to.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <ostream>
#include <vector>

enum class sl_fn { create, remove, wait, signal };

struct sl_call {
    sl_fn fn;
    uint64_t handle;  // create: the attributes argument
    int64_t count;    // create: initial count; wait, signal: the count; remove: the options
    int64_t maximum;  // create only
    uint64_t extra;   // create: the name argument; wait: the time-out
    bool operator==(const sl_call &) const = default;
};

struct fake_platform {
    std::vector<sl_call> calls;
    uint64_t create_result = 0x5e3a0001;
    // Handles for the next creations, front first; once used up, every
    // further creation returns create_result.
    std::deque<uint64_t> create_results;
    // Results for the next waits and signals, front first; once used up,
    // every further call succeeds.
    std::deque<uint64_t> wait_results;
    std::deque<uint64_t> signal_results;
    // Called at every wait, before it is answered: lets a test look at what
    // the library has done by the time it asks for a lock.
    std::function<void(uint64_t handle)> on_wait;

    void reset() { *this = fake_platform{}; }
    size_t count(sl_fn fn) const;
};

extern fake_platform platform;

// How gtest shows a call in a failure message.
void PrintTo(const sl_call &call, std::ostream *out);

// Readable call records.
sl_call create_call(int32_t initial);
sl_call remove_call(uint64_t handle);
sl_call wait_call(uint64_t handle, uint64_t timeout = ~uint64_t{0});
sl_call signal_call(uint64_t handle);
