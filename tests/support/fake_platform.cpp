// The fake platform's four functions, its record and its answers.
#include "fake_platform.h"

#include <algorithm>

fake_platform platform;

void PrintTo(const sl_call &call, std::ostream *out)
{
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
    return {sl_fn::create, 0, initial, 0x7FFFFFE, 0};
}

sl_call remove_call(uint64_t handle)
{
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

static void misuse_if(bool broken, const char *what)
{
    if (broken && platform.on_misuse)
        platform.on_misuse(what);
}

// The semaphore behind a handle, or sems.end(), reported as misuse.
static std::map<uint64_t, bool>::iterator live_sem(uint64_t handle)
{
    auto it = platform.sems.find(handle);
    misuse_if(it == platform.sems.end(), "a handle the platform never gave out, or deleted");
    return it;
}

extern "C" {

uint64_t _SL_CreateSemaphore(uint64_t attributes, int32_t initial_count, int32_t maximum_count, uint64_t name)
{
    platform.calls.push_back({sl_fn::create, attributes, initial_count, maximum_count, name});
    misuse_if(initial_count != 1, "a semaphore created with a count other than 1");
    uint64_t h;
    if (!platform.create_results.empty()) {
        h = platform.create_results.front();
        platform.create_results.pop_front();
    } else {
        h = platform.fresh_handles ? platform.create_result++ : platform.create_result;
    }
    if (h != 0 && h != ~uint64_t{0})
        platform.sems[h] = false;
    return h;
}

uint64_t _SL_DeleteObject(uint64_t handle, uint32_t options)
{
    platform.calls.push_back({sl_fn::remove, handle, options, 0, 0});
    auto it = live_sem(handle);
    misuse_if(options != 0x80000000u, "a deletion without the library's option");
    if (it != platform.sems.end()) {
        // A client's lock goes while its deletion holds it, so that nothing
        // can wait on it any more; the context's only when nothing runs.
        misuse_if(handle == platform.context_sem && it->second, "the context's semaphore deleted while held");
        platform.sems.erase(it);
    }
    return 0x77; // nothing reads it
}

uint64_t _SL_WaitSemaphore(uint64_t handle, int32_t count, uint64_t timeout)
{
    platform.calls.push_back({sl_fn::wait, handle, count, 0, timeout});
    auto it = live_sem(handle);
    misuse_if(count != 1 || timeout != ~uint64_t{0}, "a wait for other than one count without a time-out");
    if (it != platform.sems.end()) {
        // Whether or not this wait is to fail, the real one would first block
        // for ever on a held semaphore, or deadlock against another thread
        // taking the locks in their order.
        misuse_if(it->second, "a wait on a held semaphore");
        if (handle != platform.context_sem)
            misuse_if(std::any_of(platform.sems.begin(), platform.sems.end(), [](const auto &s) { return s.second; }),
                      "a client's lock taken while a lock is held");
    }
    if (platform.on_wait)
        platform.on_wait(handle);
    const uint64_t r = next_result(platform.wait_results);
    if (r == 0 && it != platform.sems.end())
        it->second = true;
    return r;
}

uint64_t _SL_SignalSemaphore(uint64_t handle, int32_t count)
{
    platform.calls.push_back({sl_fn::signal, handle, count, 0, 0});
    auto it = live_sem(handle);
    misuse_if(count != 1, "a signal of other than one count");
    if (it != platform.sems.end()) {
        misuse_if(!it->second, "a signal of a semaphore not held");
        it->second = false;
    }
    return next_result(platform.signal_results);
}
}
