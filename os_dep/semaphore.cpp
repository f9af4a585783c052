// Semaphore service: the library's only contact with the platform. The four
// platform functions are supplied by the host process and bound weakly, so a
// process without them still loads the library; their address is then null,
// and each wrapper answers as a failed platform call would. No state is kept
// here: the wrappers are as thread-safe as the platform.

#include "kesp.h"

// Weak, and default visibility so that the reference is resolved from the
// process at load time rather than bound, hidden, to null at link time.
extern "C" {
__attribute__((weak, visibility("default"))) uint64_t _SL_CreateSemaphore(uint64_t attributes,
                                                                          int32_t initial_count,
                                                                          int32_t maximum_count, uint64_t name);
__attribute__((weak, visibility("default"))) uint64_t _SL_DeleteObject(uint64_t handle, uint32_t options);
__attribute__((weak, visibility("default"))) uint64_t _SL_WaitSemaphore(uint64_t handle, int32_t count,
                                                                        uint64_t timeout);
__attribute__((weak, visibility("default"))) uint64_t _SL_SignalSemaphore(uint64_t handle, int32_t count);
}

static constexpr int32_t sem_maximum_count = 0x7FFFFFE;
static constexpr uint64_t sem_create_failed = ~uint64_t{0};
static constexpr uint32_t sem_delete_options = 0x80000000u;
static constexpr uint64_t sem_no_time_limit = ~uint64_t{0};
static constexpr uint64_t sem_no_wait = 0;

uint64_t kesp_semget(int32_t initial_count)
{
    if (_SL_CreateSemaphore == nullptr)
        return 0;
    // The platform's failure value never leaves this layer: callers know 0.
    const uint64_t handle = _SL_CreateSemaphore(0, initial_count, sem_maximum_count, 0);
    return handle == sem_create_failed ? 0 : handle;
}

void kesp_semdel(uint64_t sem)
{
    if (_SL_DeleteObject != nullptr)
        (void)_SL_DeleteObject(sem, sem_delete_options);
}

// Statuses are 64-bit: a result with only high bits set is a failure too.
int32_t kesp_semwait(uint64_t sem, int32_t wait)
{
    if (_SL_WaitSemaphore == nullptr)
        return -1;
    return _SL_WaitSemaphore(sem, 1, wait != 0 ? sem_no_time_limit : sem_no_wait) == 0 ? 0 : -1;
}

int32_t kesp_semsig(uint64_t sem)
{
    if (_SL_SignalSemaphore == nullptr)
        return -1;
    return _SL_SignalSemaphore(sem, 1) == 0 ? 0 : -1;
}

int kesp_locking_available(void)
{
    return _SL_CreateSemaphore != nullptr && _SL_DeleteObject != nullptr && _SL_WaitSemaphore != nullptr &&
           _SL_SignalSemaphore != nullptr;
}
