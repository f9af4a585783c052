/*
 * Records each semaphore call in the global `platform` and then answers it from the queue for that
 * kind of call, or with a fixed result once the queue is empty. Tests build the expected records
 * with the `*_call` helpers and compare them with `platform.calls`. The state outlives a single
 * test, so it needs a `reset()` wherever a test expects an empty record.
 */
#include "test_sem_fake.h"

#include <algorithm>

#include "kesp.h"

fake_platform platform;

void PrintTo(const sl_call &call, std::ostream *out)
{
    // Indexed by the enum's value, so the order must match `sl_fn`.
    static const char *const names[] = {"create", "remove", "wait", "signal"};
    *out << names[static_cast<int>(call.fn)] << "(0x" << std::hex << call.handle << ", " << std::dec << call.count
         << ", " << call.maximum << ", 0x" << std::hex << call.extra << std::dec << ")";
}

size_t fake_platform::count(sl_fn fn) const
{
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [fn](const sl_call &c) { return c.fn == fn; }));
}

sl_call create_call(int32_t initial)
{
    // Equality covers all fields, so a creation with another maximum, attributes or name does not
    // match.
    return {sl_fn::create, 0, initial, 0x7FFFFFE, 0};
}

sl_call remove_call(uint64_t handle)
{
    // The options are unsigned and `count` has 64 bits, so this stays positive here and in the
    // recorded call.
    return {sl_fn::remove, handle, 0x80000000, 0, 0};
}

sl_call wait_call(uint64_t handle, uint64_t timeout)
{
    return {sl_fn::wait, handle, 1, 0, timeout};
}

sl_call signal_call(uint64_t handle)
{
    return {sl_fn::signal, handle, 1, 0, 0};
}

static uint64_t next_result(std::deque<uint64_t> &results)
{
    if (results.empty())
        return 0;
    const uint64_t r = results.front();
    results.pop_front();
    return r;
}

extern "C" {

uint64_t _SL_CreateSemaphore(uint64_t attributes, int32_t initial_count, int32_t maximum_count, uint64_t name)
{
    platform.calls.push_back({sl_fn::create, attributes, initial_count, maximum_count, name});
    // Does not use `next_result`, whose fallback is 0: an unscripted creation must return the
    // configurable handle.
    if (platform.create_results.empty())
        return platform.create_result;
    const uint64_t r = platform.create_results.front();
    platform.create_results.pop_front();
    return r;
}

uint64_t _SL_DeleteObject(uint64_t handle, uint32_t options)
{
    platform.calls.push_back({sl_fn::remove, handle, options, 0, 0});
    return 0x77; // nothing reads it
}

uint64_t _SL_WaitSemaphore(uint64_t handle, int32_t count, uint64_t timeout)
{
    platform.calls.push_back({sl_fn::wait, handle, count, 0, timeout});
    // Runs after the wait is recorded and before its result is taken, so the hook sees this call
    // in `calls` and can still queue its answer.
    if (platform.on_wait)
        platform.on_wait(handle);
    return next_result(platform.wait_results);
}

uint64_t _SL_SignalSemaphore(uint64_t handle, int32_t count)
{
    platform.calls.push_back({sl_fn::signal, handle, count, 0, 0});
    return next_result(platform.signal_results);
}
}
