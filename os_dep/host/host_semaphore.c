/*
 * Host platform layer: the platform's counting semaphores over Linux futexes,
 * for processes that have no platform of their own. Exports the four
 * _SL_* functions and nothing else.
 *
 * A handle is the address of one cache-line-sized object, with the object's
 * generation in its top 16 bits:
 *
 *   +0   count       units free, 0 .. maximum; the futex word
 *   +4   sleepers    threads inside a wait's slow path (about to sleep, asleep
 *                    or just woken)
 *   +8   greedy      those of them that want more than one unit
 *   +12  maximum     the count never exceeds it
 *   +16  magic       set while the object is live, to refuse stray handles
 *   +24  generation  creations of this object so far, the latest one's
 *                    number in its handle
 *   +32  next_free   the layer's list of deleted objects
 *
 * A deleted object never goes back to the C heap: it waits on the layer's
 * list for the next creation, which gives it the next generation. So a stale
 * handle always names memory of the layer, whose magic is clear, or a later
 * semaphore of another generation: both are refused, until the same object
 * has been created 65536 times more.
 *
 * A wait that finds enough units takes them with one compare-exchange, and a
 * signal gives them back with one compare-exchange and one load of
 * `sleepers`: neither enters the kernel unless a thread has to sleep. No
 * wake-up is lost: a waiter raises `sleepers` before it reads `count` for the
 * last time, and a signaller raises `count` before it reads `sleepers`, both
 * with sequentially consistent operations, so at least one of the two sees
 * the other. The futex wait itself returns at once if `count` is no longer
 * the value the waiter saw.
 *
 * A wait that may block first spins for a short while, reading the count
 * only: the context lock guards critical sections of a few hundred
 * nanoseconds, and a holder almost always gives its unit back well before a
 * futex sleep and wake-up (microseconds, two system calls) would be over.
 * Spinners are not `sleepers`, so a signal that only they wait for makes no
 * system call either.
 *
 * Statuses: 0 success; HOST_SEM_BAD_HANDLE, HOST_SEM_BAD_COUNT (a count of
 * 0 or less, or above the maximum), HOST_SEM_FULL (a signal would pass the
 * maximum), HOST_SEM_TIMED_OUT (no units within the time-out).
 * Time-outs are milliseconds, 0 for none at all and ~0 for no limit.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdalign.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "kesp.h"

/* A library that builds this file into itself (the malloc layer, which
 * cannot take its semaphores from the C heap it replaces) keeps the four
 * functions to itself and gives the objects their storage: it defines
 * HOST_EXPORT and the two storage macros before including this file. Its
 * storage hands out zero-filled objects, or deleted ones with their bytes
 * from +8 on as deletion left them (the generation above all), and keeps
 * deleted ones readable. */
#ifndef HOST_EXPORT
#define HOST_EXPORT __attribute__((visibility("default")))
#endif
#ifndef HOST_SEM_OBJECT_ALLOC
#define HOST_SEM_OBJECT_ALLOC() host_sem_object()
#define HOST_SEM_OBJECT_FREE(object) host_sem_release(object)
#define HOST_SEM_OWN_STORAGE 1
#endif

enum {
    HOST_SEM_BAD_HANDLE = 1,
    HOST_SEM_BAD_COUNT = 2,
    HOST_SEM_FULL = 3,
    HOST_SEM_TIMED_OUT = 4
};

#define HOST_SEM_CREATE_FAILED (~(uint64_t)0)
#define HOST_SEM_NO_TIME_LIMIT (~(uint64_t)0)
#define HOST_SEM_MAGIC 0x6b65737073656d61u /* "kespsema" */

struct host_sem {
    alignas(64) _Atomic uint32_t count;
    _Atomic uint32_t sleepers;
    _Atomic uint32_t greedy;
    int32_t maximum;
    /* Atomic so that no optimiser drops the store that clears it. */
    _Atomic uint64_t magic;
    uint32_t generation;
    struct host_sem *next_free;
};
_Static_assert(sizeof(struct host_sem) == 64, "one object per cache line");

#define HOST_SEM_GENERATION_SHIFT 48
#define HOST_SEM_ADDRESS_MASK ((UINT64_C(1) << HOST_SEM_GENERATION_SHIFT) - 1)

#ifdef HOST_SEM_OWN_STORAGE
static struct host_sem *host_sem_free_list;
static atomic_flag host_sem_list_busy = ATOMIC_FLAG_INIT;

static void host_sem_list_lock(void)
{
    while (atomic_flag_test_and_set_explicit(&host_sem_list_busy, memory_order_acquire))
        ;
}

static void host_sem_list_unlock(void)
{
    atomic_flag_clear_explicit(&host_sem_list_busy, memory_order_release);
}

static struct host_sem *host_sem_object(void)
{
    host_sem_list_lock();
    struct host_sem *s = host_sem_free_list;
    if (s != NULL)
        host_sem_free_list = s->next_free;
    host_sem_list_unlock();
    if (s == NULL && (s = aligned_alloc(alignof(struct host_sem), sizeof(struct host_sem))) != NULL)
        memset(s, 0, sizeof *s);
    return s;
}

static void host_sem_release(struct host_sem *s)
{
    host_sem_list_lock();
    s->next_free = host_sem_free_list;
    host_sem_free_list = s;
    host_sem_list_unlock();
}
#endif

static struct host_sem *sem_of(uint64_t handle)
{
    const uint64_t address = handle & HOST_SEM_ADDRESS_MASK;
    if (address == 0 || handle == HOST_SEM_CREATE_FAILED || address % alignof(struct host_sem) != 0)
        return NULL;
    struct host_sem *s = (struct host_sem *)(uintptr_t)address;
    if (atomic_load_explicit(&s->magic, memory_order_relaxed) != HOST_SEM_MAGIC)
        return NULL;
    return (uint16_t)(handle >> HOST_SEM_GENERATION_SHIFT) == (uint16_t)s->generation ? s : NULL;
}

/* The semaphore and unit count of a wait or a signal: 0 when both are good,
 * else the status that refuses the call. */
static uint64_t check_units(uint64_t handle, int32_t count, struct host_sem **sem)
{
    *sem = sem_of(handle);
    if (*sem == NULL)
        return HOST_SEM_BAD_HANDLE;
    if (count < 1 || count > (*sem)->maximum)
        return HOST_SEM_BAD_COUNT;
    return 0;
}

/* Sleeps while the futex word still holds `seen`, at most until the absolute
 * CLOCK_MONOTONIC time `deadline` (none when null). Returns false only on
 * time-out; spurious and early returns count as a wake-up, and the caller
 * looks at the count again. */
static int futex_sleep(_Atomic uint32_t *word, uint32_t seen, const struct timespec *deadline)
{
    const long rc = syscall(SYS_futex, (uint32_t *)word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen, deadline,
                            NULL, FUTEX_BITSET_MATCH_ANY);
    return !(rc == -1 && errno == ETIMEDOUT);
}

static void futex_wake(_Atomic uint32_t *word, int waiters)
{
    syscall(SYS_futex, (uint32_t *)word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, waiters, NULL, NULL, 0);
}

/* Takes `n` units if they are free now; reports the count it last saw. */
static int try_take(struct host_sem *s, uint32_t n, uint32_t *seen)
{
    uint32_t c = atomic_load(&s->count);
    while (c >= n)
        if (atomic_compare_exchange_weak(&s->count, &c, c - n))
            return 1;
    *seen = c;
    return 0;
}

/* Spinning before a blocking wait announces itself: polls of the count with
 * a pause between them that doubles up to HOST_SEM_BACKOFF_MAX pauses, for
 * at most HOST_SEM_SPIN_NS nanoseconds of CLOCK_MONOTONIC (100 us, below the
 * shortest time-out of 1 ms). Backing off keeps the waiters off the
 * semaphore's cache line, so the holder can give the unit back, and often
 * take it again, without the line leaving its core; the bound is in time
 * because a pause lasts 10 to 140 cycles, by processor. */
#define HOST_SEM_SPIN_NS 100000
#define HOST_SEM_BACKOFF_MAX 2048

static inline void cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

static int64_t monotonic_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* Polls the count for a while and takes the units once they are there. The
 * clock is read once per round of pauses, never on the uncontended path. */
static int spin_take(struct host_sem *s, uint32_t n, uint32_t *seen)
{
    const int64_t give_up = monotonic_ns() + HOST_SEM_SPIN_NS;
    uint32_t backoff = 1;
    do {
        for (uint32_t i = 0; i < backoff; ++i)
            cpu_relax();
        if (atomic_load_explicit(&s->count, memory_order_relaxed) >= n && try_take(s, n, seen))
            return 1;
        if (backoff < HOST_SEM_BACKOFF_MAX)
            backoff *= 2;
    } while (monotonic_ns() < give_up);
    return 0;
}

static struct timespec deadline_after(uint64_t milliseconds)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += (time_t)(milliseconds / 1000);
    t.tv_nsec += (long)(milliseconds % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

HOST_EXPORT uint64_t _SL_CreateSemaphore(uint64_t attributes, int32_t initial_count, int32_t maximum_count,
                                         uint64_t name)
{
    (void)attributes;
    (void)name;
    if (initial_count < 0 || maximum_count < 1 || initial_count > maximum_count)
        return HOST_SEM_CREATE_FAILED;
    struct host_sem *s = HOST_SEM_OBJECT_ALLOC();
    if (s == NULL)
        return HOST_SEM_CREATE_FAILED;
    /* An address the generation would overlap cannot be told apart. */
    if (((uint64_t)(uintptr_t)s & ~HOST_SEM_ADDRESS_MASK) != 0) {
        HOST_SEM_OBJECT_FREE(s);
        return HOST_SEM_CREATE_FAILED;
    }
    atomic_init(&s->count, (uint32_t)initial_count);
    atomic_init(&s->sleepers, 0);
    atomic_init(&s->greedy, 0);
    s->maximum = maximum_count;
    s->generation += 1;
    atomic_store_explicit(&s->magic, HOST_SEM_MAGIC, memory_order_relaxed);
    return (uint64_t)(uintptr_t)s | (uint64_t)(uint16_t)s->generation << HOST_SEM_GENERATION_SHIFT;
}

/* The options are accepted whatever they hold. No thread may be waiting on
 * the semaphore, or use its handle, once deletion has begun. */
HOST_EXPORT uint64_t _SL_DeleteObject(uint64_t handle, uint32_t options)
{
    (void)options;
    struct host_sem *s = sem_of(handle);
    if (s == NULL)
        return HOST_SEM_BAD_HANDLE;
    atomic_store_explicit(&s->magic, 0, memory_order_relaxed);
    HOST_SEM_OBJECT_FREE(s);
    return 0;
}

HOST_EXPORT uint64_t _SL_WaitSemaphore(uint64_t handle, int32_t count, uint64_t timeout)
{
    struct host_sem *s;
    const uint64_t refused = check_units(handle, count, &s);
    if (refused != 0)
        return refused;
    const uint32_t n = (uint32_t)count;
    uint32_t seen;
    if (try_take(s, n, &seen))
        return 0;
    if (timeout == 0)
        return HOST_SEM_TIMED_OUT;
    if (spin_take(s, n, &seen))
        return 0;

    struct timespec deadline;
    const struct timespec *limit = NULL;
    if (timeout != HOST_SEM_NO_TIME_LIMIT) {
        deadline = deadline_after(timeout);
        limit = &deadline;
    }
    atomic_fetch_add(&s->sleepers, 1);
    if (n > 1)
        atomic_fetch_add(&s->greedy, 1);
    int taken;
    /* The announcement above comes before this read of the count. */
    while (!(taken = try_take(s, n, &seen)))
        if (!futex_sleep(&s->count, seen, limit)) {
            taken = try_take(s, n, &seen);
            break;
        }
    if (n > 1)
        atomic_fetch_sub(&s->greedy, 1);
    atomic_fetch_sub(&s->sleepers, 1);
    return taken ? 0 : HOST_SEM_TIMED_OUT;
}

HOST_EXPORT uint64_t _SL_SignalSemaphore(uint64_t handle, int32_t count)
{
    struct host_sem *s;
    const uint64_t refused = check_units(handle, count, &s);
    if (refused != 0)
        return refused;
    const uint32_t n = (uint32_t)count;
    uint32_t c = atomic_load(&s->count);
    do
        if (c > (uint32_t)s->maximum - n)
            return HOST_SEM_FULL;
    while (!atomic_compare_exchange_weak(&s->count, &c, c + n));
    /* The count rose before this read: a waiter not counted here sees it. */
    if (atomic_load(&s->sleepers) != 0) {
        /* A sleeper that wants several units may be the only one the new
         * units serve, or may not be served by them at all; waking everyone
         * lets each look again. */
        const int wake_all = n > 1 || atomic_load(&s->greedy) != 0;
        futex_wake(&s->count, wake_all ? INT_MAX : 1);
    }
    return 0;
}
