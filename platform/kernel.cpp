// Kernel kit stand-in. One table of semaphores and one of threads, each behind its own lock;
// the records are shared so that a deleted semaphore lives on until its last waiter has left.

#include "platform/kernel.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

struct Semaphore {
    std::mutex lock;
    std::condition_variable cond;
    int64 count = 0;
    bool deleted = false;
    int32 waiters = 0;  // threads asleep in acquire_sem_etc: a release wakes only when there are some
    int64 wanted = 0;   // what they ask for in all
    std::string name;
};

// Semaphores and threads by identifier. Identifiers count up and are never reused, so a
// stale one stays invalid.
template <class T>
struct Table {
    std::mutex lock;  // guards both members
    std::map<int32, std::shared_ptr<T>> entries;
    int32 next = 1;

    // The new entry's identifier, or full once every identifier has been given out.
    int32 Add(std::shared_ptr<T> entry, status_t full)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (next == INT32_MAX)
            return full;
        int32 id = next++;
        entries.emplace(id, std::move(entry));
        return id;
    }

    std::shared_ptr<T> Find(int32 id)
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = entries.find(id);
        return it == entries.end() ? nullptr : it->second;
    }
};

// A name as the kernel keeps it: at most B_OS_NAME_LENGTH - 1 characters.
std::string kernel_name(const char *name)
{
    return name ? std::string(name, strnlen(name, B_OS_NAME_LENGTH - 1)) : std::string();
}

Table<Semaphore> g_sems;

struct Thread {
    thread_func func = nullptr;
    void *data = nullptr;
    std::string name;
    int32 priority = 0;
    bool started = false;
    status_t result = B_OK;
    std::thread handle;

    // A thread nobody waited for is let go when the table goes away (image unload or
    // process exit) rather than ending the process.
    ~Thread()
    {
        if (handle.joinable())
            handle.detach();
    }
};

Table<Thread> g_threads;

void run_thread(std::shared_ptr<Thread> t)
{
    // The kernel limits names to 15 characters; a longer one is shown cut.
    char name[16];
    std::strncpy(name, t->name.c_str(), sizeof name - 1);
    name[sizeof name - 1] = '\0';
    pthread_setname_np(pthread_self(), name);
    // Written before the thread ends; wait_for_thread reads it after the join.
    t->result = t->func(t->data);
}

// Called with the thread table locked.
status_t start_locked(const std::shared_ptr<Thread> &t)
{
    if (t->started)
        return B_BAD_THREAD_STATE;
    try {
        t->handle = std::thread(run_thread, t);
    } catch (...) {
        return B_NO_MORE_THREADS;
    }
    t->started = true;
    return B_OK;
}

}  // namespace

sem_id create_sem(int32 count, const char *name)
{
    if (count < 0)
        return B_BAD_VALUE;
    auto sem = std::make_shared<Semaphore>();
    sem->count = count;
    sem->name = kernel_name(name);
    return g_sems.Add(std::move(sem), B_NO_MORE_SEMS);
}

status_t delete_sem(sem_id id)
{
    std::shared_ptr<Semaphore> sem;
    {
        std::lock_guard<std::mutex> guard(g_sems.lock);
        auto it = g_sems.entries.find(id);
        if (it == g_sems.entries.end())
            return B_BAD_SEM_ID;
        sem = std::move(it->second);
        g_sems.entries.erase(it);
    }
    std::lock_guard<std::mutex> guard(sem->lock);
    sem->deleted = true;
    sem->cond.notify_all();
    return B_OK;
}

status_t acquire_sem(sem_id sem) { return acquire_sem_etc(sem, 1, 0, 0); }

status_t acquire_sem_etc(sem_id id, int32 count, uint32 flags, bigtime_t timeout)
{
    if (count < 1)
        return B_BAD_VALUE;
    std::shared_ptr<Semaphore> sem = g_sems.Find(id);
    if (!sem)
        return B_BAD_SEM_ID;

    const bool timed = flags & (B_RELATIVE_TIMEOUT | B_ABSOLUTE_TIMEOUT);
    std::unique_lock<std::mutex> hold(sem->lock);
    auto ready = [&] { return sem->deleted || sem->count >= count; };
    if (!ready()) {
        sem->waiters++;
        sem->wanted += count;
        bool got = true;
        if (timed) {
            bigtime_t wait = (flags & B_RELATIVE_TIMEOUT) ? timeout : timeout - system_time();
            if (wait < 0)
                wait = 0;
            got = sem->cond.wait_for(hold, std::chrono::microseconds(wait), ready);
        } else {
            sem->cond.wait(hold, ready);
        }
        sem->waiters--;
        sem->wanted -= count;
        if (!got)
            return B_TIMED_OUT;
    }
    if (sem->deleted)
        return B_BAD_SEM_ID;
    sem->count -= count;
    return B_OK;
}

status_t release_sem(sem_id sem) { return release_sem_etc(sem, 1, 0); }

status_t release_sem_etc(sem_id id, int32 count, uint32)
{
    if (count < 0)
        return B_BAD_VALUE;
    std::shared_ptr<Semaphore> sem = g_sems.Find(id);
    if (!sem)
        return B_BAD_SEM_ID;
    bool wake;
    {
        std::lock_guard<std::mutex> guard(sem->lock);
        if (sem->deleted)
            return B_BAD_SEM_ID;
        sem->count += count;
        wake = sem->waiters > 0;
    }
    // Woken after the lock is let go, so that the waiter does not wake only to wait for it.
    if (wake)
        sem->cond.notify_all();
    return B_OK;
}

status_t get_sem_count(sem_id id, int32 *count)
{
    std::shared_ptr<Semaphore> sem = g_sems.Find(id);
    if (!sem || !count)
        return sem ? B_BAD_VALUE : B_BAD_SEM_ID;
    std::lock_guard<std::mutex> guard(sem->lock);
    // As the kernel counts: what sleeping waiters ask for is already taken off.
    const int64 n = sem->count - sem->wanted;
    *count = n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? INT32_MIN : int32(n);
    return B_OK;
}

thread_id spawn_thread(thread_func func, const char *name, int32 priority, void *data)
{
    if (!func)
        return B_BAD_VALUE;
    auto t = std::make_shared<Thread>();
    t->func = func;
    t->data = data;
    t->name = kernel_name(name);
    t->priority = priority;
    return g_threads.Add(std::move(t), B_NO_MORE_THREADS);
}

status_t resume_thread(thread_id id)
{
    std::lock_guard<std::mutex> guard(g_threads.lock);
    auto it = g_threads.entries.find(id);
    if (it == g_threads.entries.end())
        return B_BAD_THREAD_ID;
    return start_locked(it->second);
}

status_t wait_for_thread(thread_id id, status_t *exit_value)
{
    std::shared_ptr<Thread> t;
    {
        std::lock_guard<std::mutex> guard(g_threads.lock);
        auto it = g_threads.entries.find(id);
        if (it == g_threads.entries.end())
            return B_BAD_THREAD_ID;
        t = it->second;
        if (!t->started) {
            status_t err = start_locked(t);
            if (err != B_OK)
                return err;
        }
        // A thread cannot wait for itself; the record stays for another waiter.
        if (t->handle.get_id() == std::this_thread::get_id())
            return B_BAD_THREAD_ID;
        g_threads.entries.erase(it);
    }
    t->handle.join();
    if (exit_value)
        *exit_value = t->result;
    return B_OK;
}

status_t snooze(bigtime_t microseconds)
{
    if (microseconds > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
    return B_OK;
}

bigtime_t system_time()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}
