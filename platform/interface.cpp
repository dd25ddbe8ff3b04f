// Handlers, loopers, messengers, views and windows. The toolkit widgets behind the views are made
// on the interface thread (interface_gui.cpp); the controls are in interface_widgets.cpp.

#include "platform/interface.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>

#include "platform/interface_gui.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Runs message loops, one detached thread for each started looper, and ties a tree of views to
// toolkit widgets. A shared registry maps serial numbers to live loopers, so posts and messengers
// find their target by number and fail once it has gone. A posted message waits in the looper's
// queue until its thread takes it, locks the looper, checks that the handler is still listed and
// dispatches it. Attaching a view lists it as a handler and makes its widget on the interface
// thread; detaching undoes both. Where both mutexes are held, the registry's is taken before the
// queue's.
#define SORVIL_KEEP_FOR_IMAGE_LIFETIME(p) __lsan_ignore_object(p)
#else
#define SORVIL_KEEP_FOR_IMAGE_LIFETIME(p) ((void)(p))
#endif

#if SORVIL_HAVE_GUI
#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#endif

namespace {

// Every live looper by serial number, the windows in the order they were made, and the count
// of looper threads still running. Never destroyed: windows may outlive the other statics
// while the image is unloaded.
struct Registry {
    std::mutex mutex;
    std::condition_variable threadsDone;
    std::map<uint64_t, BLooper *> loopers;
    std::vector<BWindow *> windows;
    // Starts at 1, which leaves 0 free to mean no looper in BMessenger and BView::_LooperSerial.
    uint64_t nextSerial = 1;
    // Raised in Run before the thread is made and lowered at the end of _Loop, after the looper is
    // deleted.
    int liveThreads = 0;
};

// Made on first use, so a looper built during static initialisation finds it ready whatever the
// order of the other statics.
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

// The calling thread as a number to compare with fLockOwner, where 0 stands for no owner.
uint64_t this_thread_key() { return uint64_t(pthread_self()); }

// Rounds to the nearest whole pixel, halves away from zero: 10.5 gives 11 and -10.5 gives -11.
[[maybe_unused]] int pixels(float units) { return int(std::lround(units)); }

}  // namespace

// --- BFont ---------------------------------------------------------------------------------

BFont::BFont() : BFont("DejaVu Sans", "Book", B_REGULAR_FACE, 12.0f) {}

BFont::BFont(const char *family, const char *style, uint16_t face, float size) : fFace(face), fSize(size)
{
    SetFamilyAndStyle(family, style);
    // Put back because SetFamilyAndStyle replaces the face: style "Bold" with B_REGULAR_FACE ends
    // up with the regular face.
    fFace = face;
}

// A null family or style leaves that part as it was, and a null style leaves the face alone too.
void BFont::SetFamilyAndStyle(const char *family, const char *style)
{
    if (family != nullptr) {
        strncpy(fFamily, family, sizeof fFamily - 1);
        fFamily[sizeof fFamily - 1] = '\0';
    }
    if (style != nullptr) {
        strncpy(fStyle, style, sizeof fStyle - 1);
        fStyle[sizeof fStyle - 1] = '\0';
        // The words are looked for with their capitals: "Bold Oblique" gives both bits, while
        // "Book" gives none and falls back to the regular face.
        uint16_t face = 0;
        if (strstr(style, "Bold") != nullptr)
            face |= B_BOLD_FACE;
        if (strstr(style, "Italic") != nullptr || strstr(style, "Oblique") != nullptr)
            face |= B_ITALIC_FACE;
        fFace = face != 0 ? face : uint16_t(B_REGULAR_FACE);
    }
}

bool BFont::operator==(const BFont &other) const
{
    // The sizes must be exactly equal, and the style text counts as well as the face, so fonts of
    // one face but different style names differ.
    return strcmp(fFamily, other.fFamily) == 0 && strcmp(fStyle, other.fStyle) == 0 && fFace == other.fFace &&
           fSize == other.fSize;
}

static const BFont sPlainFont("DejaVu Sans", "Book", B_REGULAR_FACE, 12.0f);
static const BFont sBoldFont("DejaVu Sans", "Bold", B_BOLD_FACE, 12.0f);
const BFont *be_plain_font = &sPlainFont;
const BFont *be_bold_font = &sBoldFont;

// --- BHandler ------------------------------------------------------------------------------

BHandler::BHandler(const char *name) : fName(name ? name : ""), fLooper(nullptr) {}

BHandler::~BHandler()
{
    // Leaving the handler list makes _Loop drop messages still queued for this handler. A looper
    // added to itself is passed over, since RemoveHandler refuses it.
    if (fLooper != nullptr && fLooper != this)
        fLooper->RemoveHandler(this);
}

void BHandler::MessageReceived(BMessage *message)
{
    // Climbs until NextHandler returns null, where the message is dropped; for a view the way
    // leads through its parents to the window.
    if (BHandler *next = NextHandler())
        next->MessageReceived(message);
}

// --- BLooper -------------------------------------------------------------------------------

struct BLooper::Queue {
    std::mutex mutex;
    std::condition_variable ready;
    // The queue owns these messages until the loop takes them; a null handler stands for the
    // looper itself.
    std::deque<std::pair<BMessage *, BHandler *>> items;
    std::vector<BHandler *> handlers;  // guarded by the registry's mutex
    // Filled in by Run; Quit compares it with the calling thread to learn whether it runs inside
    // the loop.
    pthread_t thread;
};

// The looper can be found as soon as it is registered here, so messages may be posted before Run
// and wait in the queue.
BLooper::BLooper(const char *name)
    : BHandler(name), fQueue(new Queue), fLockDepth(0), fLockOwner(0), fRunning(false), fQuitting(false)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    fSerial = r.nextSerial++;
    r.loopers[fSerial] = this;
    // The looper lists itself, because _Loop delivers to listed handlers only.
    fQueue->handlers.push_back(this);
}

BLooper::~BLooper()
{
    // Comes first, so that no later post by serial number finds the queue while the undelivered
    // messages are deleted.
    _Unregister();
    for (auto &item : fQueue->items)
        delete item.first;
}

// Erasing a serial number that has already gone does nothing, so Quit, _Loop and the destructor
// can each call this.
void BLooper::_Unregister()
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.loopers.erase(fSerial);
}

// Takes over the message on every path: it is queued on success, and deleted when the looper is
// gone or does not list the handler.
status_t interface_post_to(uint64_t looperSerial, BHandler *handler, BMessage *message)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.loopers.find(looperSerial);
    if (it == r.loopers.end()) {
        delete message;
        return B_BAD_VALUE;
    }
    BLooper *looper = it->second;
    BLooper::Queue &queue = *looper->fQueue;
    // The handler pointer is compared with the list and not followed, so a handler that has left
    // the looper is refused here.
    if (handler != nullptr &&
        std::find(queue.handlers.begin(), queue.handlers.end(), handler) == queue.handlers.end()) {
        delete message;
        return B_BAD_VALUE;
    }
    // The registry's mutex is still held, so the looper cannot unregister and be deleted while its
    // queue is being filled.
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
    // A copy is queued, so the caller keeps its own message, which may be a local one as in the
    // overload above.
    return interface_post_to(fSerial, handler, new BMessage(*message));
}

void BLooper::DispatchMessage(BMessage *message, BHandler *handler)
{
    // A quit request for the looper itself is settled here and does not reach MessageReceived; if
    // QuitRequested returns false the loop goes on. The same code sent to another handler is
    // delivered like any message.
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
    // On the loop's own thread the looper is still in use further up the stack, so this only marks
    // the end; _Loop finishes the current message and then deletes the looper.
    if (fRunning && pthread_equal(fQueue->thread, pthread_self())) {
        _Unregister();
        fQuitting = true;
        return;
    }
    if (!fRunning) {
        // No loop exists that could delete the looper, so it is gone when Quit returns.
        delete this;
        return;
    }
    // Another thread: the loop ends itself; nothing here touches the looper afterwards.
    _Unregister();
    std::lock_guard<std::mutex> qlock(fQueue->mutex);
    // Put in the queue directly, because interface_post_to no longer finds the unregistered
    // looper. It stands behind the waiting messages, so those are taken first.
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
        // Counted before the thread exists; otherwise interface_wait_for_loopers could see 0 while
        // a looper is just starting.
        r.liveThreads++;
    }
    fRunning = true;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins the thread; its end is made known through liveThreads instead.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Once this succeeds the new thread may delete the looper at any moment, so the success path
    // below touches no member.
    int error = pthread_create(&fQueue->thread, &attr, _Loop, this);
    pthread_attr_destroy(&attr);
    if (error != 0) {
        fRunning = false;
        std::lock_guard<std::mutex> lock(r.mutex);
        // Takes the count back and wakes the waiters, which would otherwise wait for a thread that
        // never started.
        r.liveThreads--;
        r.threadsDone.notify_all();
        return B_NO_MORE_THREADS;
    }
    return B_OK;
}

void *BLooper::_Loop(void *data)
{
    BLooper *self = static_cast<BLooper *>(data);
    // Linux takes thread names of at most 15 bytes and a terminator and refuses longer ones, so
    // snprintf cuts the name: after "w>" 13 bytes are left for the looper's own.
    char name[16];
    snprintf(name, sizeof name, "w>%s", self->Name());
    pthread_setname_np(pthread_self(), name);

    Queue &queue = *self->fQueue;
    while (!self->fQuitting) {
        std::pair<BMessage *, BHandler *> item;
        {
            std::unique_lock<std::mutex> qlock(queue.mutex);
            // The condition lets messages posted before Run through at once and sends a wakeup
            // without a message back to waiting.
            queue.ready.wait(qlock, [&] { return !queue.items.empty(); });
            item = queue.items.front();
            queue.items.pop_front();
        }
        BMessage *message = item.first;
        if (message->what == kQuitNow) {
            delete message;
            self->_Unregister();
            break;
        }
        // Held through the check and the dispatch, so another thread that locks the looper gets in
        // between messages and not in the middle of one.
        self->Lock();
        BHandler *target = item.second != nullptr ? item.second : self;
        bool known;
        {
            std::lock_guard<std::mutex> lock(registry().mutex);
            // Looked up again because the handler may have been removed after the message was
            // queued; the message is then deleted undelivered.
            known = std::find(queue.handlers.begin(), queue.handlers.end(), target) != queue.handlers.end();
        }
        if (known)
            self->DispatchMessage(message, target);
        // Still uses the looper after the dispatch, which is why Quit on this thread leaves the
        // deletion to the end of the loop.
        self->Unlock();
        delete message;
    }
    // The queue goes with the looper, so the lines below use only the registry.
    delete self;

    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Lowered after the delete, so whoever sees 0 knows that the loopers' destructors have
    // finished as well.
    r.liveThreads--;
    r.threadsDone.notify_all();
    return nullptr;
}

void BLooper::AddHandler(BHandler *handler)
{
    if (handler == nullptr)
        return;
    std::lock_guard<std::mutex> lock(registry().mutex);
    // Adding a handler twice leaves one entry, so a single RemoveHandler is enough to take it out.
    if (std::find(fQueue->handlers.begin(), fQueue->handlers.end(), handler) == fQueue->handlers.end())
        fQueue->handlers.push_back(handler);
    handler->fLooper = this;
}

bool BLooper::RemoveHandler(BHandler *handler)
{
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto it = std::find(fQueue->handlers.begin(), fQueue->handlers.end(), handler);
    // The looper itself stays listed, or _Loop would drop the messages addressed to it.
    if (it == fQueue->handlers.end() || handler == this)
        return false;
    fQueue->handlers.erase(it);
    handler->fLooper = nullptr;
    return true;
}

bool BLooper::Lock()
{
    fLock.lock();
    // Owner and depth are written after the lock is taken; each Lock needs its own Unlock.
    fLockOwner = this_thread_key();
    fLockDepth++;
    return true;
}

void BLooper::Unlock()
{
    // After two Locks and one Unlock the depth is 1 and the owner stays. It is cleared before the
    // lock is released, so the key of the next owner is not overwritten.
    if (--fLockDepth == 0)
        fLockOwner = 0;
    fLock.unlock();
}

// Answers for the calling thread: a looper locked by another thread gives false.
bool BLooper::IsLocked() const { return fLockDepth > 0 && fLockOwner == this_thread_key(); }

// When asked, a looper may refuse through QuitRequested; otherwise its loop ends on reaching the
// message. A looper that was never run leaves either message unread.
void interface_quit_all_loopers(bool ask)
{
    Registry &r = registry();
    // The numbers are copied first because interface_post_to takes the same mutex. A looper that
    // goes in the meantime just makes its post fail.
    std::vector<uint64_t> serials;
    {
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
    // True as soon as no looper thread is left, at once if none is running; false when the time
    // runs out first.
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
        // A handler matches the looper that lists it; without one, the looper itself is looked
        // for. If both are given they must belong together, and if both are null nothing matches
        // and the messenger stays invalid.
        bool match = handler != nullptr
                         ? std::find(handlers.begin(), handlers.end(), handler) != handlers.end()
                         : candidate == looper;
        if (match && (looper == nullptr || candidate == looper)) {
            // Serial numbers are not handed out twice, so a later looper at the same address is
            // not mistaken for this one.
            fSerial = entry.first;
            fHandler = handler != nullptr ? handler : candidate;
            break;
        }
    }
    if (result != nullptr)
        *result = fSerial != 0 ? B_OK : B_BAD_VALUE;
}

// Looks the target up afresh. It may go right after a true answer, so sending checks again in
// interface_post_to.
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
    // interface_post_to takes over the copy, so the caller still owns its message whatever the
    // result.
    return interface_post_to(fSerial, const_cast<BHandler *>(fHandler), new BMessage(*message));
}

// --- The toolkit widgets of plain views and windows ----------------------------------------

#if SORVIL_HAVE_GUI
namespace {

// The alpha value is dropped; the toolkit colour is built from the three others.
Fl_Color to_fl(rgb_color c) { return fl_rgb_color(c.red, c.green, c.blue); }

// A plain view: its view colour, with its children's widgets inside.
class ViewGroup : public Fl_Group {
public:
    ViewGroup(int x, int y, int w, int h, rgb_color color) : Fl_Group(x, y, w, h)
    {
        box(FL_FLAT_BOX);
        this->color(to_fl(color));
        // An Fl_Group makes itself the current group when built, and widgets made later would land
        // in it until end() is called.
        end();
    }
};

// The window's own widget. Closing it asks the window to quit, as the close box does on BeOS;
// FLTK's closing on Escape is not passed on.
class NativeWindow : public Fl_Double_Window {
public:
    NativeWindow(int x, int y, int w, int h, const char *title, uint64_t serial)
        : Fl_Double_Window(x, y, w, h), fSerial(serial)
    {
        // The widget keeps its own copy of the title, so it does not depend on the caller's
        // string.
        copy_label(title);
        end();
        // Replaces FLTK's own callback, which would hide the window at once; here it stays until
        // the looper agrees to quit.
        callback(on_close, this);
    }

private:
    static void on_close(Fl_Widget *, void *data)
    {
        if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape)
            return;
        // Posts by serial number from the interface thread, so a window that has already gone just
        // makes the post fail. The null handler addresses the window itself, as DispatchMessage
        // expects of a quit request.
        interface_post_to(static_cast<NativeWindow *>(data)->fSerial, nullptr,
                          new BMessage(B_QUIT_REQUESTED));
    }

    uint64_t fSerial;
};

}  // namespace
#endif

// --- BView ---------------------------------------------------------------------------------

BView::BView(BRect frame, const char *name, uint32_t resizingMode, uint32_t flags)
    : BHandler(name),
      fFrame(frame),
      fResizingMode(resizingMode),
      fFlags(flags),
      fViewColor{255, 255, 255, 255},
      fParent(nullptr),
      fWindow(nullptr),
      fWidget(nullptr)
{
}

BView::~BView()
{
    // A child leaves through its parent, which detaches it and takes it off its list; a view with
    // a window but no parent is detached directly.
    if (fParent != nullptr)
        fParent->RemoveChild(this);
    else if (fWindow != nullptr)
        _Detach();
    std::vector<BView *> children;
    // The children are moved out and lose their parent first, so their destructors do not call
    // RemoveChild on a view that is being destroyed.
    children.swap(fChildren);
    for (BView *child : children) {
        child->fParent = nullptr;
        delete child;
    }
}

void BView::AttachedToWindow() {}
void BView::AllAttached() {}
void BView::DetachedFromWindow() {}

void BView::MessageReceived(BMessage *message) { BHandler::MessageReceived(message); }

BHandler *BView::NextHandler() const
{
    if (fParent != nullptr)
        return fParent;
    return fWindow;
}

void BView::AddChild(BView *child, BView *before)
{
    // A view that already has a parent is left where it is; it must be removed there first.
    if (child == nullptr || child->fParent != nullptr || child == this)
        return;
    // A null or unknown before gives the end of the list, so the child is appended.
    auto at = std::find(fChildren.begin(), fChildren.end(), before);
    fChildren.insert(at, child);
    child->fParent = this;
    // Without a window the child only joins the tree; its widget is made when the tree above it is
    // attached.
    if (fWindow != nullptr)
        child->_Attach(fWindow);
}

// The child is not deleted; it goes back to the caller, who may add it elsewhere.
bool BView::RemoveChild(BView *child)
{
    auto it = std::find(fChildren.begin(), fChildren.end(), child);
    if (child == nullptr || it == fChildren.end())
        return false;
    // Detached while still in the tree, so its DetachedFromWindow can reach the parent and the
    // window.
    if (child->fWindow != nullptr)
        child->_Detach();
    fChildren.erase(it);
    child->fParent = nullptr;
    return true;
}

BView *BView::ChildAt(int32_t index) const
{
    // The sign is tested before the cast, which would turn -1 into a huge index.
    if (index < 0 || size_t(index) >= fChildren.size())
        return nullptr;
    return fChildren[size_t(index)];
}

// Searches depth first, a child before its own subtree and that before the next sibling; the
// view's own name is not tested.
BView *BView::FindView(const char *name) const
{
    if (name == nullptr)
        return nullptr;
    for (BView *child : fChildren) {
        if (strcmp(child->Name(), name) == 0)
            return child;
        if (BView *found = child->FindView(name))
            return found;
    }
    return nullptr;
}

// Adds up the frames as far as the root, which counts as (0, 0). With no _ChildOrigin shift, a
// view at (10, 20) inside one at (5, 5) gives (15, 25).
BPoint BView::_WindowOrigin() const
{
    if (fParent == nullptr)
        return BPoint(0, 0);
    BPoint parent = fParent->_WindowOrigin();
    BPoint origin = fParent->_ChildOrigin(this);
    return BPoint(parent.x + origin.x + fFrame.left, parent.y + origin.y + fFrame.top);
}

BPoint BView::_ChildOrigin(const BView *) const { return BPoint(0, 0); }

// No looper has the number 0, so posts made for a view without a window are refused.
uint64_t BView::_LooperSerial() const { return fWindow != nullptr ? fWindow->fSerial : 0; }

// _Attach calls this on the interface thread, with the place in window coordinates; a null result
// leaves the view without a widget.
Fl_Widget *BView::_CreateWidget(int x, int y, int w, int h)
{
#if SORVIL_HAVE_GUI
    return new ViewGroup(x, y, w, h, fViewColor);
#else
    (void)x;
    (void)y;
    (void)w;
    (void)h;
    return nullptr;
#endif
}

Fl_Group *BView::_ContainerFor(BView *)
{
#if SORVIL_HAVE_GUI
    // Null when the widget is missing or is no group; _Attach then places the child's widget in no
    // container.
    return dynamic_cast<Fl_Group *>(fWidget);
#else
    return nullptr;
#endif
}

void BView::_Attach(BWindow *window)
{
    if (fWindow != nullptr)
        return;
    fWindow = window;
    // Listed before the widget is made, because a post to a handler that is not listed is refused.
    window->AddHandler(this);

#if SORVIL_HAVE_GUI
    BPoint origin = _WindowOrigin();
    int x = pixels(origin.x), y = pixels(origin.y);
    // Frames include their last pixel: one from 0 to 99 has a Width() of 99 and covers 100 pixels,
    // hence the + 1.
    int w = pixels(fFrame.Width()) + 1, h = pixels(fFrame.Height()) + 1;
    gui_call([&] {
        Fl_Group *container = fParent != nullptr ? fParent->_ContainerFor(this) : nullptr;
        // With no current group, FLTK does not put the new widget into whatever group was left
        // open; the container is chosen below.
        Fl_Group::current(nullptr);
        Fl_Widget *widget = _CreateWidget(x, y, w, h);
        Fl_Group::current(nullptr);
        if (widget != nullptr && container != nullptr) {
            container->add(widget);
            container->redraw();
        }
        fWidget = widget;
    });
#endif

    AttachedToWindow();
    // Children added by AttachedToWindow are attached already; _Attach skips them.
    for (size_t i = 0; i < fChildren.size(); i++)
        fChildren[i]->_Attach(window);
    // Runs once the whole subtree is attached, whereas AttachedToWindow runs before the children
    // known so far are.
    AllAttached();
}

void BView::_Detach()
{
    // Runs before anything is taken down, so the hook still finds the view's widget, its window
    // and its children attached.
    DetachedFromWindow();
    for (BView *child : fChildren) {
        if (child->fWindow != nullptr)
            child->_Detach();
    }
#if SORVIL_HAVE_GUI
    if (fWidget != nullptr) {
        Fl_Widget *widget = fWidget;
        // Deleting a group deletes the widgets of the whole subtree.
        gui_call([widget] {
            // Taken out of its group first, so the group keeps no pointer to the deleted widget.
            if (Fl_Group *parent = widget->parent())
                parent->remove(widget);
            delete widget;
        });
    }
#endif
    _ForgetWidgets();
}

// Clears the whole subtree, whose widgets have gone with this one. A view already detached has no
// window any more and skips the handler list.
void BView::_ForgetWidgets()
{
    fWidget = nullptr;
    if (fWindow != nullptr) {
        fWindow->RemoveHandler(this);
        fWindow = nullptr;
    }
    for (BView *child : fChildren)
        child->_ForgetWidgets();
}

BPoint BView::ConvertToScreen(BPoint point) const
{
    BPoint origin = _WindowOrigin();
    BRect frame = fWindow != nullptr ? fWindow->Frame() : BRect(0, 0, 0, 0);
    // A window at (100, 50), a view at (10, 20) in it and the point (1, 2) give (111, 72). Without
    // a window only the view's own offsets count.
    return BPoint(frame.left + origin.x + point.x, frame.top + origin.y + point.y);
}

BRect BView::ConvertToScreen(BRect rect) const
{
    // Converts one corner and keeps the size, so the window's place is asked for once and both
    // corners agree.
    BPoint lt = ConvertToScreen(rect.LeftTop());
    return BRect(lt.x, lt.y, lt.x + rect.Width(), lt.y + rect.Height());
}

void BView::SetViewColor(rgb_color color)
{
    // Kept even without a widget, since _CreateWidget uses it when the view is attached.
    fViewColor = color;
#if SORVIL_HAVE_GUI
    if (fWidget != nullptr) {
        gui_call([&] {
            fWidget->color(to_fl(color));
            fWidget->redraw();
        });
    }
#endif
}

void BView::SetViewColor(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { SetViewColor(rgb_color{r, g, b, a}); }

void BView::MakeFocus(bool focus)
{
#if SORVIL_HAVE_GUI
    if (fWidget != nullptr) {
        gui_call([&] {
            // Giving up the focus clears it only if this widget holds it, so another view's focus
            // is left alone.
            if (focus)
                fWidget->take_focus();
            else if (Fl::focus() == fWidget)
                Fl::focus(nullptr);
        });
    }
#else
    (void)focus;
#endif
}

void BView::Invalidate()
{
#if SORVIL_HAVE_GUI
    if (fWidget != nullptr)
        gui_call([&] { fWidget->redraw(); });
#endif
}

// --- BWindow -------------------------------------------------------------------------------

// The window's top view: the toolkit window itself.
class BWindow::RootView : public BView {
public:
    RootView(BWindow *owner, BRect bounds) : BView(bounds, "_top_view_", B_FOLLOW_ALL, 0), fOwner(owner)
    {
        // There is no widget yet, so this just stores the colour that _CreateWidget gives to the
        // window.
        SetViewColor(216, 216, 216);
    }

protected:
    Fl_Widget *_CreateWidget(int, int, int w, int h) override
    {
#if SORVIL_HAVE_GUI
        // The place passed in is relative to the window and says nothing for the window itself;
        // its place on the screen comes from the owner's frame.
        BRect frame = fOwner->fFrame;
        NativeWindow *window =
            new NativeWindow(pixels(frame.left), pixels(frame.top), w, h, fOwner->Title(), _LooperSerial());
        window->color(to_fl(ViewColor()));
        // Equal lower and upper limits keep the user from changing the size.
        if (fOwner->Flags() & B_NOT_RESIZABLE)
            window->size_range(w, h, w, h);
        if (fOwner->Feel() == B_MODAL_APP_WINDOW_FEEL)
            window->set_non_modal();  // above the other windows; they still take input
        return window;
#else
        (void)w;
        (void)h;
        return nullptr;
#endif
    }

private:
    BWindow *fOwner;
};

BWindow::BWindow(BRect frame, const char *title, window_look look, window_feel feel, uint32_t flags, uint32_t)
    : BLooper(title),
      fFrame(frame),
      fTitle(title ? title : ""),
      fLook(look),
      fFeel(feel),
      fFlags(flags),
      fShowLevel(1),
      fMinimized(false),
      fEverShown(false),
      fRoot(nullptr)
{
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.windows.push_back(this);
    }
    fRoot = new RootView(this, BRect(0, 0, frame.Width(), frame.Height()));
    // Attached here and not in Show, so views added before the window is shown get their widgets
    // at once.
    fRoot->_Attach(this);
}

BWindow::~BWindow()
{
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // Does nothing after Quit, which has already taken the window off the list; it matters for
        // a window deleted directly.
        r.windows.erase(std::remove(r.windows.begin(), r.windows.end(), this), r.windows.end());
    }
    // The views hear that they are detached, then the toolkit window goes with all its widgets.
    fRoot->_Detach();
    delete fRoot;
}

void BWindow::MessageReceived(BMessage *message) { BLooper::MessageReceived(message); }

bool BWindow::QuitRequested() { return true; }

// Takes the window off the list at once, so the application stops counting it while its thread is
// still finishing.
void BWindow::Quit()
{
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.windows.erase(std::remove(r.windows.begin(), r.windows.end(), this), r.windows.end());
    }
    // Comes last because it deletes a window whose loop was never started.
    BLooper::Quit();
}

void BWindow::Show()
{
    // The level counts hides and starts at 1, so the first Show brings it to 0 and the window
    // appears. A shown window hidden twice needs two Shows.
    if (--fShowLevel == 0) {
#if SORVIL_HAVE_GUI
        if (Fl_Widget *window = fRoot->_Widget())
            gui_call([window] { window->show(); });
#endif
    }
    if (!fEverShown) {
        // Set before Run, since the loop may delete the window as soon as it has started. The
        // first Show starts the loop even when an earlier Hide keeps the window off the screen.
        fEverShown = true;
        Run();
    }
}

void BWindow::Hide()
{
    if (++fShowLevel == 1) {
#if SORVIL_HAVE_GUI
        if (Fl_Widget *window = fRoot->_Widget())
            gui_call([window] { window->hide(); });
#endif
    }
}

void BWindow::Minimize(bool minimize)
{
    fMinimized = minimize;
#if SORVIL_HAVE_GUI
    Fl_Window *window = static_cast<Fl_Window *>(fRoot->_Widget());
    if (window == nullptr)
        return;
    // A hidden window is not shown by restoring it; that is left to Show, and only fMinimized
    // changes.
    bool hidden = IsHidden();
    gui_call([=] {
        if (minimize)
            window->iconize();
        else if (!hidden)
            window->show();  // maps an iconified window again and raises it
    });
#endif
}

void BWindow::Activate(bool active)
{
#if SORVIL_HAVE_GUI
    Fl_Widget *window = fRoot->_Widget();
    // Raises a window that is shown; asking for a hidden one, or passing false, changes nothing.
    if (active && window != nullptr && !IsHidden())
        gui_call([window] { window->show(); });
#else
    (void)active;
#endif
}

void BWindow::AddChild(BView *child, BView *before) { fRoot->AddChild(child, before); }

bool BWindow::RemoveChild(BView *child) { return fRoot->RemoveChild(child); }

int32_t BWindow::CountChildren() const { return fRoot->CountChildren(); }

BView *BWindow::ChildAt(int32_t index) const { return fRoot->ChildAt(index); }

BView *BWindow::FindView(const char *name) const { return fRoot->FindView(name); }

BRect BWindow::Bounds() const { return BRect(0, 0, fFrame.Width(), fFrame.Height()); }

BRect BWindow::Frame() const
{
    // The stored frame is the answer when there is no toolkit window.
    BRect frame = fFrame;
#if SORVIL_HAVE_GUI
    // Where the window really is: a window manager may have placed it elsewhere.
    if (Fl_Widget *window = fRoot->_Widget()) {
        gui_call([&] {
            // The - 1 turns pixel counts back into a frame that includes its last pixel: x 100 and
            // 300 pixels wide give a right edge of 399.
            frame =
                BRect(window->x(), window->y(), window->x() + window->w() - 1, window->y() + window->h() - 1);
        });
    }
#endif
    return frame;
}

// --- BApplication, BScreen -----------------------------------------------------------------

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
    if (index < 0 || size_t(index) >= r.windows.size())
        return nullptr;
    return r.windows[size_t(index)];
}

const screen_id B_MAIN_SCREEN_ID = {0};

BScreen::BScreen(screen_id id)
{
#if SORVIL_HAVE_GUI
    gui_start();
    gui_call([&] {
        int x, y, w, h;
        Fl::screen_xywh(x, y, w, h, int(id.id));
        // Includes the last pixel too: a screen of 1920 by 1080 at (0, 0) gives a frame from (0,
        // 0) to (1919, 1079).
        fFrame = BRect(x, y, x + w - 1, y + h - 1);
    });
#else
    (void)id;
#endif
}

// --- BInvoker, BControl --------------------------------------------------------------------

BInvoker::BInvoker() : fMessage(nullptr), fTarget(nullptr) {}

// The invoker owns the message from here on and deletes it. A handler, if given, is the target in
// preference to the looper.
BInvoker::BInvoker(BMessage *message, const BHandler *handler, const BLooper *looper)
    : fMessage(message), fTarget(handler != nullptr ? handler : looper)
{
}

BInvoker::~BInvoker() { delete fMessage; }

status_t BInvoker::SetMessage(BMessage *message)
{
    // Setting the same message again must not delete it, as it is stored once more below.
    if (message != fMessage)
        delete fMessage;
    fMessage = message;
    return B_OK;
}

status_t BInvoker::SetTarget(const BHandler *handler, const BLooper *looper)
{
    fTarget = handler != nullptr ? handler : looper;
    return B_OK;
}

status_t BInvoker::Invoke(BMessage *message)
{
    // A message passed in stands in for the stored one in this call and stays the caller's.
    BMessage *source = message != nullptr ? message : fMessage;
    if (source == nullptr)
        return B_BAD_VALUE;
    // The messenger is made anew at each call and compares the target with the live handlers, so a
    // target no longer listed gives an error.
    return BMessenger(fTarget).SendMessage(source);
}

BControl::BControl(BRect frame, const char *name, const char *label, BMessage *message, uint32_t resizingMode,
                   uint32_t flags)
    : BView(frame, name, resizingMode, flags),
      BInvoker(message, nullptr),
      fLabel(label ? label : ""),
      fValue(0)
{
}

BControl::~BControl() {}

void BControl::AttachedToWindow()
{
    // Controls take on the colour of the view they sit in.
    if (Parent() != nullptr)
        SetViewColor(Parent()->ViewColor());
    BView::AttachedToWindow();
}

status_t BControl::Invoke(BMessage *message)
{
    BMessage *source = message != nullptr ? message : Message();
    if (source == nullptr)
        return B_BAD_VALUE;
    // The value goes into a copy, or the stored message would gather one more "be:value" at each
    // call.
    BMessage copy(*source);
    copy.AddInt32("be:value", Value());
    // A control without a target of its own reports to its window.
    const BHandler *target = Target() != nullptr ? Target() : Window();
    return BMessenger(target).SendMessage(&copy);
}

void BControl::SetLabel(const char *label) { fLabel = label ? label : ""; }

void BControl::SetValue(int32_t value) { _StoreValue(value); }

void BWindow::MoveTo(float x, float y)
{
    // Moves the stored frame and keeps its size, also when there is no toolkit window to move.
    fFrame.OffsetTo(x, y);
#if SORVIL_HAVE_GUI
    if (Fl_Widget *window = fRoot->_Widget())
        gui_call([&] { window->position(pixels(x), pixels(y)); });
#endif
}

void BWindow::ResizeTo(float width, float height)
{
    // Width and height are distances between edges: left 100 and width 299 give right 399, and the
    // widget below becomes 300 pixels wide.
    fFrame.right = fFrame.left + width;
    fFrame.bottom = fFrame.top + height;
    // The root view fills the window, so its frame must follow; it starts at (0, 0), not at the
    // window's place on the screen.
    fRoot->fFrame = BRect(0, 0, width, height);
#if SORVIL_HAVE_GUI
    if (Fl_Window *window = static_cast<Fl_Window *>(fRoot->_Widget())) {
        int w = pixels(width) + 1, h = pixels(height) + 1;
        gui_call([&] {
            window->size(w, h);
            // The limits of a fixed window must move to the new size as well, or they would still
            // name the old one.
            if (fFlags & B_NOT_RESIZABLE)
                window->size_range(w, h, w, h);
        });
    }
#endif
}
