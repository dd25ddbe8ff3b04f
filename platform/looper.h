// Handlers, loopers, messengers and the application's list of windows.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/interface_defs.h"
#include "platform/kernel.h"
#include "platform/message.h"

class BLooper;
class BWindow;
class BView;

class BHandler {
public:
    explicit BHandler(const char *name = nullptr);
    virtual ~BHandler();

    // Unhandled messages go on to the next handler (a view's parent, then its window).
    virtual void MessageReceived(BMessage *message);

    BLooper *Looper() const { return fLooper; }
    const char *Name() const { return fName.c_str(); }
    void SetName(const char *name) { fName = name ? name : ""; }

protected:
    virtual BHandler *NextHandler() const { return nullptr; }

private:
    friend class BLooper;

    std::string fName;
    BLooper *fLooper;
};

// A message queue with its own thread. Quit() on the looper's own thread takes effect when the
// current message handler returns: the looper is deleted and its thread ends.
class BLooper : public BHandler {
public:
    explicit BLooper(const char *name = nullptr);
    ~BLooper() override;

    // The message is copied; the caller keeps its own.
    status_t PostMessage(uint32_t what);
    status_t PostMessage(BMessage *message, BHandler *handler = nullptr);

    virtual void DispatchMessage(BMessage *message, BHandler *handler);
    virtual bool QuitRequested();
    virtual void Quit();

    // Starts the message loop thread.
    status_t Run();

    void AddHandler(BHandler *handler);
    bool RemoveHandler(BHandler *handler);

    bool Lock();
    void Unlock();
    bool IsLocked() const;  // by the calling thread

private:
    friend class BMessenger;
    friend class BView;
    friend status_t interface_post_to(uint64_t, BHandler *, BMessage *);
    struct Queue;

    static void *_Loop(void *looper);
    void _Unregister();

    uint64_t fSerial;
    std::unique_ptr<Queue> fQueue;
    std::recursive_mutex fLock;
    std::atomic<int> fLockDepth;
    std::atomic<uint64_t> fLockOwner;
    bool fRunning;
    bool fQuitting;
};

// Addresses a handler in a looper by identity, so it stays safe to use after the looper is gone:
// it just becomes invalid.
class BMessenger {
public:
    BMessenger();
    BMessenger(const BHandler *handler, const BLooper *looper = nullptr, status_t *result = nullptr);

    bool IsValid() const;
    status_t SendMessage(uint32_t what, BHandler *replyTo = nullptr) const;
    status_t SendMessage(BMessage *message, BHandler *replyTo = nullptr) const;

private:
    uint64_t fSerial;
    const BHandler *fHandler;
};

// The windows that exist, in the order they were made: the part of the application object that
// the plug-in's windows and their tests use.
class BApplication {
public:
    int32_t CountWindows() const;
    BWindow *WindowAt(int32_t index) const;  // valid while that window lives
};

extern BApplication *be_app;
