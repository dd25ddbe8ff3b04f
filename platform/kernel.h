// Kernel kit stand-in: counting semaphores, threads and sleeping, on std::thread and
// mutex/condition variable pairs.
#pragma once

#include "platform/support_defs.h"

typedef int32 sem_id;
typedef int32 thread_id;
typedef status_t (*thread_func)(void *data);

// acquire_sem_etc flags.
enum {
    B_CAN_INTERRUPT = 0x01,
    B_RELATIVE_TIMEOUT = 0x08,
    B_ABSOLUTE_TIMEOUT = 0x10,
    B_TIMEOUT = B_RELATIVE_TIMEOUT,
};

// Thread priorities. They are advisory here: every thread runs at the process's own.
enum {
    B_LOW_PRIORITY = 5,
    B_NORMAL_PRIORITY = 10,
    B_DISPLAY_PRIORITY = 15,
    B_URGENT_DISPLAY_PRIORITY = 20,
    B_REAL_TIME_DISPLAY_PRIORITY = 100,
    B_URGENT_PRIORITY = 110,
    B_REAL_TIME_PRIORITY = 120,
};

constexpr int32 B_OS_NAME_LENGTH = 32;

// Counting semaphores. Identifiers are never reused, so a deleted one stays invalid; every
// wait on a semaphore fails with B_BAD_SEM_ID once it is deleted, also a wait in progress.
sem_id create_sem(int32 count, const char *name);  // B_BAD_VALUE for a negative count
status_t delete_sem(sem_id sem);
status_t acquire_sem(sem_id sem);
// With B_RELATIVE_TIMEOUT, waits at most timeout microseconds (B_TIMED_OUT after that);
// with B_ABSOLUTE_TIMEOUT, until system_time() reaches timeout.
status_t acquire_sem_etc(sem_id sem, int32 count, uint32 flags, bigtime_t timeout);
status_t release_sem(sem_id sem);
status_t release_sem_etc(sem_id sem, int32 count, uint32 flags);
// The count less what threads waiting on the semaphore ask for: -N while N threads wait for
// one each.
status_t get_sem_count(sem_id sem, int32 *count);

// Threads are spawned suspended and start with resume_thread. wait_for_thread starts a
// thread that was never resumed, waits until it has ended, stores its result and forgets it;
// a thread nobody waits for keeps its small record until the process ends.
thread_id spawn_thread(thread_func func, const char *name, int32 priority, void *data);
status_t resume_thread(thread_id thread);
status_t wait_for_thread(thread_id thread, status_t *exit_value);

status_t snooze(bigtime_t microseconds);
bigtime_t system_time();  // microseconds of a monotonic clock
