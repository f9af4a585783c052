// The fake platform semaphore service that the tests and the fuzz targets
// link: it defines the four platform functions, so they resolve libkesp's
// weak references at load time. Every call is recorded with its arguments,
// each function answers what its user told it to, and the fake keeps the
// semaphores it gave out and which of them are held. It depends on nothing
// but the standard library and reports misuse instead of failing by itself
// (a GoogleTest suite reads the record, a fuzz target aborts in on_misuse).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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
    // With this set, create_result counts up after each creation it
    // answers, so that a stale handle never names a live semaphore again.
    bool fresh_handles = false;
    // Results for the next waits and signals, front first; once used up,
    // every further call succeeds.
    std::deque<uint64_t> wait_results;
    std::deque<uint64_t> signal_results;
    // Called at every wait, before it is answered: lets a test look at what
    // the library has done by the time it asks for a lock.
    std::function<void(uint64_t handle)> on_wait;

    // The semaphores handed out and not deleted, each with whether it is
    // held: a successful wait takes it, a signal gives it back. 0 and all
    // ones are the answers that give no semaphore.
    std::map<uint64_t, bool> sems;
    // The context's semaphore, once known: the lock taken last, and the one
    // lock that must not be deleted while held.
    uint64_t context_sem = 0;
    // With this set, what a real service would hang on or refuse, and what
    // strays from the lock order of the calls on one client, is told to it
    // as it happens: a handle it never gave out, arguments other than the
    // library's own (a count of 1, no time-out, the deletion option), a wait
    // on a held semaphore, a client's lock taken while any lock is held (the
    // context's comes last; only kesp_hold_context holds several clients'),
    // the context's deleted while held, a signal of a semaphore not held.
    std::function<void(const char *what)> on_misuse;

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
