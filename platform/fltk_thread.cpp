// The interface thread. It alone calls FLTK; other threads queue work for it and wait.
//
// The display is opened here, not by FLTK: FLTK ends the process when it cannot open one, and a
// host must not end for want of a display. For the same reason a lost connection (the X server
// went away) is survived: Xlib is told not to exit, the thread stops calling FLTK, every waiting
// caller is let go, and the windows are asked to quit.

#include "platform/fltk_thread.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "platform/interface.h"
#include "platform/kit_private.h"

#if SORVIL_HAVE_GUI
#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>
#include <X11/Xlib.h>
#endif

namespace {

thread_local bool tOnInterfaceThread = false;

#if SORVIL_HAVE_GUI

enum State { kIdle, kRunning, kLost, kStopped };

struct Task {
    const std::function<void()> *fn;
    bool done;
    bool ran;
};

std::mutex sMutex;  // guards everything below
std::condition_variable sChanged;
State sState = kIdle;
std::deque<Task *> sTasks;
bool sStopRequested = false;
bool sHaveThread = false;
pthread_t sThread;
std::mutex sStartMutex;  // one connection attempt at a time

std::atomic<bool> sConnectionLost{false};

int on_io_error(Display *)
{
    return 0;  // on_io_exit decides what follows
}

void on_io_exit(Display *, void *) { sConnectionLost = true; }

void fail_pending_tasks(std::unique_lock<std::mutex> &)
{
    for (Task *task : sTasks)
        task->done = true;
    sTasks.clear();
    sChanged.notify_all();
}

// Runs the queued tasks until the queue is empty; false once the connection is lost.
bool run_tasks()
{
    for (;;) {
        std::unique_lock<std::mutex> lock(sMutex);
        if (sConnectionLost) {
            fail_pending_tasks(lock);
            return false;
        }
        if (sTasks.empty())
            return true;
        Task *task = sTasks.front();
        sTasks.pop_front();
        lock.unlock();
        (*task->fn)();
        lock.lock();
        task->ran = true;
        task->done = true;
        sChanged.notify_all();
    }
}

void *interface_thread(void *data)
{
    Display *display = static_cast<Display *>(data);
    tOnInterfaceThread = true;
    pthread_setname_np(pthread_self(), "interface");

    Fl::lock();  // sets up the pipe through which Fl::awake() wakes Fl::wait()
    fl_open_display(display);
    XSetIOErrorHandler(on_io_error);
    XSetIOErrorExitHandler(display, on_io_exit, nullptr);
    {
        std::lock_guard<std::mutex> lock(sMutex);
        sState = kRunning;
        sChanged.notify_all();
    }

    bool lost = false;
    for (;;) {
        if (!run_tasks() || sConnectionLost) {
            lost = true;
            break;
        }
        {
            std::lock_guard<std::mutex> lock(sMutex);
            if (sStopRequested)
                break;
        }
        Fl::wait(1.0);
    }

    std::unique_lock<std::mutex> lock(sMutex);
    if (lost) {
        // FLTK's state is left as it is: nothing may call into the dead connection again.
        sState = kLost;
        fail_pending_tasks(lock);
        lock.unlock();
        fprintf(stderr, "Lost the connection to the display: windows are no longer shown\n");
        interface_quit_all_loopers(true);
        lock.lock();
        sChanged.wait(lock, [] { return sStopRequested; });
    } else {
        sState = kStopped;
        fail_pending_tasks(lock);
        lock.unlock();
        while (Fl_Window *window = Fl::first_window())
            window->hide();
        fl_close_display();
        lock.lock();
    }
    fail_pending_tasks(lock);
    return nullptr;
}

// Unloading the image (or the end of the process): the windows' threads and the interface
// thread run the image's code, so they are ended before it goes.
struct InterfaceShutdown {
    ~InterfaceShutdown()
    {
        interface_quit_all_loopers(false);
        interface_wait_for_loopers(2000);
        {
            std::lock_guard<std::mutex> lock(sMutex);
            if (!sHaveThread)
                return;
            sStopRequested = true;
            sChanged.notify_all();
        }
        Fl::awake(static_cast<void *>(nullptr));
        pthread_join(sThread, nullptr);
    }
} sShutdown;

#endif  // SORVIL_HAVE_GUI

}  // namespace

bool gui_start()
{
#if SORVIL_HAVE_GUI
    {
        std::lock_guard<std::mutex> lock(sMutex);
        if (sState != kIdle)
            return sState == kRunning;
    }
    std::lock_guard<std::mutex> start(sStartMutex);
    {
        std::lock_guard<std::mutex> lock(sMutex);
        if (sState != kIdle)
            return sState == kRunning;
    }
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;  // still idle: a later call tries again
    if (pthread_create(&sThread, nullptr, interface_thread, display) != 0) {
        XCloseDisplay(display);
        return false;
    }
    std::unique_lock<std::mutex> lock(sMutex);
    sHaveThread = true;
    sChanged.wait(lock, [] { return sState != kIdle; });
    return sState == kRunning;
#else
    return false;
#endif
}

bool gui_is_interface_thread() { return tOnInterfaceThread; }

bool gui_call(const std::function<void()> &fn)
{
#if SORVIL_HAVE_GUI
    if (tOnInterfaceThread) {
        fn();
        return true;
    }
    Task task{&fn, false, false};
    std::unique_lock<std::mutex> lock(sMutex);
    if (sState != kRunning)
        return false;
    // The thread drains the whole queue before it waits again, so it needs waking only when
    // the queue was empty.
    bool wake = sTasks.empty();
    sTasks.push_back(&task);
    if (wake) {
        lock.unlock();
        Fl::awake(static_cast<void *>(nullptr));
        lock.lock();
    }
    sChanged.wait(lock, [&] { return task.done; });
    return task.ran;
#else
    (void)fn;
    return false;
#endif
}

bool interface_display_available() { return gui_start(); }
