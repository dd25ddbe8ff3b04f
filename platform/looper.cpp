// Handlers, loopers and messengers, and the application's list of windows: the part of the
// application kit the windows stand on. Every looper is known by a serial number in one
// registry, so that a message can be sent to it safely after it has gone.

#include "platform/looper.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>

#include "platform/interface.h"
#include "platform/kit_private.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Takes the registry off the leak checker's books in address sanitizer builds; the other branch
// merely evaluates the pointer.
#define SORVIL_KEEP_FOR_IMAGE_LIFETIME(p) __lsan_ignore_object(p)
#else
#define SORVIL_KEEP_FOR_IMAGE_LIFETIME(p) ((void)(p))
#endif

namespace {

// Every live looper by serial number, the windows in the order they were made, and the count
// of looper threads still running. Never destroyed: windows may outlive the other statics
// while the image is unloaded.
struct Registry {
    // Guards all the fields here and every looper's handler list. It isn't recursive, so code
    // holding it must not call PostMessage, AddHandler or anything else that locks it again.
    std::mutex mutex;
    std::condition_variable threadsDone;
    std::map<uint64_t, BLooper *> loopers;
    std::vector<BWindow *> windows;
    // Starts at 1 because a BMessenger uses serial 0 to mean that it has no target.
    uint64_t nextSerial = 1;
    int liveThreads = 0;
};

// The static initializer runs once even when several threads arrive together, so they all get the
// same registry.
Registry &registry()
{
    // Unreachable once the image is unloaded, on purpose: the leak checker is told so.
    static Registry *r = [] {
        Registry *made = new Registry;
        SORVIL_KEEP_FOR_IMAGE_LIFETIME(made);
        return made;
    }();
    return *r;
}

// Ends a looper's loop without asking QuitRequested; never reaches a handler.
constexpr uint32_t kQuitNow = 0x5F515549;  // '_QUI'

uint64_t this_thread_key() { return uint64_t(pthread_self()); }

}  // namespace

// --- BHandler ------------------------------------------------------------------------------

BHandler::BHandler(const char *name) : fName(name ? name : ""), fLooper(nullptr) {}

// A handler still attached takes itself off its looper's list, so messages queued for it are
// dropped instead of delivered. A looper skips this for itself: its BLooper part, queue included,
// is already destroyed when this runs.
BHandler::~BHandler()
{
    if (fLooper != nullptr && fLooper != this)
        fLooper->RemoveHandler(this);
}

// Passes the message along the NextHandler chain until an override consumes it or the chain ends.
// Ownership stays with the loop, which deletes the message after dispatch.
void BHandler::MessageReceived(BMessage *message)
{
    if (BHandler *next = NextHandler())
        next->MessageReceived(message);
}

// --- BLooper -------------------------------------------------------------------------------

struct BLooper::Queue {
    // Guards items. Where both mutexes are held, the registry's is taken first; taking them the
    // other way round could deadlock with interface_post_to.
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<BMessage *, BHandler *>> items;
    std::vector<BHandler *> handlers;  // guarded by the registry's mutex
    pthread_t thread;
};

BLooper::BLooper(const char *name)
    : BHandler(name), fQueue(new Queue), fLockDepth(0), fLockOwner(0), fRunning(false), fQuitting(false)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    fSerial = r.nextSerial++;
    // From here on other threads can post. Messages that arrive before Run wait in the queue until
    // the loop starts.
    r.loopers[fSerial] = this;
    // The looper is its own first handler, so a message or messenger can name it as target and
    // pass the same membership checks as any other.
    fQueue->handlers.push_back(this);
}

BLooper::~BLooper()
{
    // Must come before the queue is emptied. Posting holds the registry's mutex throughout, so
    // once this returns no poster is still using the queue. Erasing a serial that is already gone
    // does nothing.
    _Unregister();
    for (auto &item : fQueue->items)
        delete item.first;
}

void BLooper::_Unregister()
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.loopers.erase(fSerial);
}

status_t interface_post_to(uint64_t looperSerial, BHandler *handler, BMessage *message)
{
    Registry &r = registry();
    // Held until the message is queued, so the looper can't be unregistered and deleted between
    // the lookup and the push.
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.loopers.find(looperSerial);
    if (it == r.loopers.end()) {
        delete message;
        return B_BAD_VALUE;
    }
    BLooper *looper = it->second;
    BLooper::Queue &queue = *looper->fQueue;
    // A null handler skips this test and stands for the looper itself; _Loop fills it in on
    // delivery.
    if (handler != nullptr &&
        std::find(queue.handlers.begin(), queue.handlers.end(), handler) == queue.handlers.end()) {
        delete message;
        return B_BAD_VALUE;
    }
    std::lock_guard<std::mutex> qlock(queue.mutex);
    queue.items.emplace_back(message, handler);
    queue.ready.notify_one();
    return B_OK;
}

status_t BLooper::PostMessage(uint32_t what)
{
    BMessage message(what);
    return PostMessage(&message);
}

status_t BLooper::PostMessage(BMessage *message, BHandler *handler)
{
    if (message == nullptr)
        return B_BAD_VALUE;
    return interface_post_to(fSerial, handler, new BMessage(*message));
}

void BLooper::DispatchMessage(BMessage *message, BHandler *handler)
{
    // Only a quit request aimed at the looper itself is put to QuitRequested; one aimed at another
    // handler goes to that handler as an ordinary message.
    if (message->what == B_QUIT_REQUESTED && handler == this) {
        if (QuitRequested())
            Quit();
        return;
    }
    handler->MessageReceived(message);
}

bool BLooper::QuitRequested() { return true; }

void BLooper::Quit()
{
    // On the looper's own thread, deleting here would pull the object from under the running
    // handler. Setting fQuitting lets _Loop finish this message, unlock and then delete the
    // looper.
    if (fRunning && pthread_equal(fQueue->thread, pthread_self())) {
        _Unregister();
        fQuitting = true;
        return;
    }
    // With no loop thread to do the deleting, the looper goes at once, so it must have been made
    // with new.
    if (!fRunning) {
        delete this;
        return;
    }
    // Another thread: the loop ends itself; nothing here touches the looper afterwards.
    _Unregister();
    std::lock_guard<std::mutex> qlock(fQueue->mutex);
    fQueue->items.emplace_back(new BMessage(kQuitNow), nullptr);
    fQueue->ready.notify_one();
}

status_t BLooper::Run()
{
    if (fRunning)
        return B_ERROR;
    Registry &r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // Counted before the thread exists, so interface_wait_for_loopers can't see zero while a
        // loop is just starting.
        r.liveThreads++;
    }
    // Set before the thread starts: if the first message calls Quit, it must find the looper
    // running, or it would delete it in mid-dispatch.
    fRunning = true;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins these threads; liveThreads and threadsDone report their end instead.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int error = pthread_create(&fQueue->thread, &attr, _Loop, this);
    pthread_attr_destroy(&attr);
    if (error != 0) {
        // The looper is still the caller's after a failure, and Quit would now delete it directly.
        fRunning = false;
        std::lock_guard<std::mutex> lock(r.mutex);
        r.liveThreads--;
        r.threadsDone.notify_all();
        return B_NO_MORE_THREADS;
    }
    return B_OK;
}

void *BLooper::_Loop(void *data)
{
    BLooper *self = static_cast<BLooper *>(data);
    // Linux limits thread names to 15 characters and a NUL. The prefix takes two, so snprintf
    // keeps at most 13 characters of the looper's name.
    char name[16];
    snprintf(name, sizeof name, "w>%s", self->Name());
    pthread_setname_np(pthread_self(), name);

    Queue &queue = *self->fQueue;
    while (!self->fQuitting) {
        std::pair<BMessage *, BHandler *> item;
        {
            std::unique_lock<std::mutex> qlock(queue.mutex);
            // The condition covers both spurious wakeups and messages queued before the wait
            // began.
            queue.ready.wait(qlock, [&] { return !queue.items.empty(); });
            item = queue.items.front();
            queue.items.pop_front();
        }
        BMessage *message = item.first;
        // Handled without taking the looper's lock. Messages queued earlier have been dispatched
        // by now; later ones are deleted with the looper.
        if (message->what == kQuitNow) {
            delete message;
            self->_Unregister();
            break;
        }
        self->Lock();
        BHandler *target = item.second != nullptr ? item.second : self;
        bool known;
        {
            std::lock_guard<std::mutex> lock(registry().mutex);
            // The handler may have been removed since the message was queued. The pointer is only
            // compared here, and the registry's mutex is released before dispatch because handlers
            // may post or add handlers themselves.
            known = std::find(queue.handlers.begin(), queue.handlers.end(), target) != queue.handlers.end();
        }
        if (known)
            self->DispatchMessage(message, target);
        self->Unlock();
        delete message;
    }
    delete self;

    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Counted down after the delete, so a waiter that sees zero knows the destructors have
    // finished too.
    r.liveThreads--;
    r.threadsDone.notify_all();
    return nullptr;
}

void BLooper::AddHandler(BHandler *handler)
{
    if (handler == nullptr)
        return;
    std::lock_guard<std::mutex> lock(registry().mutex);
    if (std::find(fQueue->handlers.begin(), fQueue->handlers.end(), handler) == fQueue->handlers.end())
        fQueue->handlers.push_back(handler);
    handler->fLooper = this;
}

bool BLooper::RemoveHandler(BHandler *handler)
{
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto it = std::find(fQueue->handlers.begin(), fQueue->handlers.end(), handler);
    // The looper can't be removed from its own list.
    if (it == fQueue->handlers.end() || handler == this)
        return false;
    fQueue->handlers.erase(it);
    handler->fLooper = nullptr;
    return true;
}

bool BLooper::Lock()
{
    fLock.lock();
    fLockOwner = this_thread_key();
    fLockDepth++;
    return true;
}

void BLooper::Unlock()
{
    // Cleared while the mutex is still held; doing it after the unlock could wipe out the next
    // owner's key. With nested locks, depth 2 drops to 1 and the owner stays.
    if (--fLockDepth == 0)
        fLockOwner = 0;
    fLock.unlock();
}

bool BLooper::IsLocked() const { return fLockDepth > 0 && fLockOwner == this_thread_key(); }

void interface_quit_all_loopers(bool ask)
{
    Registry &r = registry();
    std::vector<uint64_t> serials;
    {
        // Copies the serials first, since interface_post_to takes this mutex itself. A looper that
        // goes in the meantime just makes its post fail.
        std::lock_guard<std::mutex> lock(r.mutex);
        for (auto &entry : r.loopers)
            serials.push_back(entry.first);
    }
    for (uint64_t serial : serials)
        interface_post_to(serial, nullptr, new BMessage(ask ? B_QUIT_REQUESTED : kQuitNow));
}

bool interface_wait_for_loopers(int milliseconds)
{
    Registry &r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    // Returns at once when no thread is left, and false if some still run when the time is up.
    return r.threadsDone.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                  [&] { return r.liveThreads == 0; });
}

// --- BMessenger ----------------------------------------------------------------------------

BMessenger::BMessenger() : fSerial(0), fHandler(nullptr) {}

BMessenger::BMessenger(const BHandler *handler, const BLooper *looper, status_t *result)
    : fSerial(0), fHandler(nullptr)
{
    // Pointers are only compared, never followed, until a live looper is found that owns them.
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto &entry : r.loopers) {
        BLooper *candidate = entry.second;
        const std::vector<BHandler *> &handlers = candidate->fQueue->handlers;
        // A handler is looked up in each looper's list, while a null handler matches the looper
        // given. With both null nothing matches and the messenger stays invalid.
        bool match = handler != nullptr
                         ? std::find(handlers.begin(), handlers.end(), handler) != handlers.end()
                         : candidate == looper;
        if (match && (looper == nullptr || candidate == looper)) {
            fSerial = entry.first;
            fHandler = handler != nullptr ? handler : candidate;
            break;
        }
    }
    if (result != nullptr)
        *result = fSerial != 0 ? B_OK : B_BAD_VALUE;
}

bool BMessenger::IsValid() const
{
    if (fSerial == 0)
        return false;
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.loopers.find(fSerial);
    if (it == r.loopers.end())
        return false;
    const std::vector<BHandler *> &handlers = it->second->fQueue->handlers;
    return std::find(handlers.begin(), handlers.end(), fHandler) != handlers.end();
}

status_t BMessenger::SendMessage(uint32_t what, BHandler *replyTo) const
{
    BMessage message(what);
    return SendMessage(&message, replyTo);
}

status_t BMessenger::SendMessage(BMessage *message, BHandler *) const
{
    if (message == nullptr)
        return B_BAD_VALUE;
    if (fSerial == 0)
        return B_BAD_VALUE;
    return interface_post_to(fSerial, const_cast<BHandler *>(fHandler), new BMessage(*message));
}

// --- BApplication --------------------------------------------------------------------------

static BApplication sApplication;
BApplication *be_app = &sApplication;

int32_t BApplication::CountWindows() const
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return int32_t(r.windows.size());
}

BWindow *BApplication::WindowAt(int32_t index) const
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The sign is tested before the cast, which would turn -1 into a huge index.
    if (index < 0 || size_t(index) >= r.windows.size())
        return nullptr;
    return r.windows[size_t(index)];
}

void interface_add_window(BWindow *window)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.windows.push_back(window);
}

void interface_remove_window(BWindow *window)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Does nothing if the window isn't listed, and keeps the others in order.
    r.windows.erase(std::remove(r.windows.begin(), r.windows.end(), window), r.windows.end());
}
