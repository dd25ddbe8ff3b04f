// The interface and application kits, as far as the plug-in's windows use them, drawn with FLTK.
//
// Threads: FLTK is not thread-safe, so one interface thread, started on first use, owns every
// FLTK call; the kit classes hand their drawing work to it and wait. Each BWindow is a BLooper
// with its own message loop thread, started by its first Show(): MessageReceived, QuitRequested
// and the views' hooks run there. A window is built on the thread that constructs it and may be
// touched there until it is shown; after that only from its own thread, or between Lock() and
// Unlock(). BMessenger and PostMessage may be used from any thread.
//
// Without a display (none named, none reachable, or the connection lost) windows still exist
// and their loops still run, but nothing is drawn; interface_display_available() tells callers
// beforehand, and nothing here ends the process for want of one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/message.h"

class Fl_Widget;
class Fl_Group;
namespace toolkit {
struct SliderLook;
struct TextLook;
}  // namespace toolkit

// Connects to the display named by $DISPLAY and starts the interface thread, the first time it
// is called; false when there is no display to draw on (the reason is not printed).
bool interface_display_available();

// Message codes of the kits.
enum : uint32_t {
    B_QUIT_REQUESTED = 0x5F515251,  // '_QRQ'
};

struct rgb_color {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
    uint8_t alpha;
};

inline bool operator==(const rgb_color &a, const rgb_color &b)
{
    return a.red == b.red && a.green == b.green && a.blue == b.blue && a.alpha == b.alpha;
}

struct BPoint {
    float x;
    float y;
    BPoint(float px = 0, float py = 0) : x(px), y(py) {}
};

// Coordinates are inclusive at both ends, as on BeOS: a rectangle from 0 to 240 is 241 pixels wide.
struct BRect {
    float left;
    float top;
    float right;
    float bottom;

    BRect() : left(0), top(0), right(-1), bottom(-1) {}
    BRect(float l, float t, float r, float b) : left(l), top(t), right(r), bottom(b) {}

    float Width() const { return right - left; }
    float Height() const { return bottom - top; }
    bool IsValid() const { return left <= right && top <= bottom; }
    BPoint LeftTop() const { return BPoint(left, top); }
    bool Contains(BPoint p) const { return p.x >= left && p.x <= right && p.y >= top && p.y <= bottom; }

    BRect &InsetBy(float dx, float dy)
    {
        left += dx;
        top += dy;
        right -= dx;
        bottom -= dy;
        return *this;
    }
    BRect &OffsetBy(float dx, float dy)
    {
        left += dx;
        top += dy;
        right += dx;
        bottom += dy;
        return *this;
    }
    BRect &OffsetTo(float x, float y) { return OffsetBy(x - left, y - top); }
};

enum window_look {
    B_TITLED_WINDOW_LOOK = 1,
    B_MODAL_WINDOW_LOOK = 3,
    B_DOCUMENT_WINDOW_LOOK = 11,
};

enum window_feel {
    B_NORMAL_WINDOW_FEEL = 0,
    B_MODAL_APP_WINDOW_FEEL = 1,
};

// Window flags.
enum : uint32_t {
    B_NOT_MOVABLE = 0x00000001,
    B_NOT_RESIZABLE = 0x00000002,
    B_NOT_CLOSABLE = 0x00000020,
    B_NOT_ZOOMABLE = 0x00000040,
    B_NOT_MINIMIZABLE = 0x00004000,
};

enum : uint32_t { B_CURRENT_WORKSPACE = 0, B_ALL_WORKSPACES = 0xFFFFFFFF };

// View resizing modes: which parent edge each edge of the view follows. Kept and reported;
// our windows do not resize.
enum : uint32_t {
    B_FOLLOW_NONE = 0,
    B_FOLLOW_LEFT = 0x0202,
    B_FOLLOW_RIGHT = 0x0404,
    B_FOLLOW_TOP = 0x1010,
    B_FOLLOW_BOTTOM = 0x3030,
    B_FOLLOW_ALL_SIDES = 0x1234,
    B_FOLLOW_ALL = B_FOLLOW_ALL_SIDES,
};

// View flags.
enum : uint32_t {
    B_FULL_UPDATE_ON_RESIZE = 0x80000000,
    B_WILL_DRAW = 0x20000000,
    B_NAVIGABLE_JUMP = 0x08000000,
    B_FRAME_EVENTS = 0x04000000,
    B_NAVIGABLE = 0x02000000,
};

enum button_width { B_WIDTH_AS_USUAL, B_WIDTH_FROM_WIDEST, B_WIDTH_FROM_LABEL };
enum thumb_style { B_BLOCK_THUMB, B_TRIANGLE_THUMB };
enum hash_mark_location {
    B_HASH_MARKS_NONE = 0,
    B_HASH_MARKS_TOP = 1,
    B_HASH_MARKS_BOTTOM = 2,
    B_HASH_MARKS_BOTH = 3,
};
enum alert_type { B_EMPTY_ALERT, B_INFO_ALERT, B_IDEA_ALERT, B_WARNING_ALERT, B_STOP_ALERT };

// Which properties SetFontAndColor applies.
enum : uint32_t {
    B_FONT_FAMILY_AND_STYLE = 0x01,
    B_FONT_SIZE = 0x02,
    B_FONT_SHEAR = 0x04,
    B_FONT_ROTATION = 0x08,
    B_FONT_SPACING = 0x10,
    B_FONT_ENCODING = 0x20,
    B_FONT_FACE = 0x40,
    B_FONT_FLAGS = 0x80,
    B_FONT_ALL = 0xFF,
};

// Font faces.
enum : uint16_t {
    B_ITALIC_FACE = 0x01,
    B_BOLD_FACE = 0x20,
    B_REGULAR_FACE = 0x40,
};

class BFont {
public:
    BFont();
    BFont(const char *family, const char *style, uint16_t face, float size);

    void SetFamilyAndStyle(const char *family, const char *style);
    const char *Family() const { return fFamily; }
    const char *Style() const { return fStyle; }
    void SetSize(float size) { fSize = size; }
    float Size() const { return fSize; }
    void SetFace(uint16_t face) { fFace = face; }
    uint16_t Face() const { return fFace; }

    // Width of the string in this font, in pixels (0 without a display).
    float StringWidth(const char *string) const;

    bool operator==(const BFont &other) const;
    bool operator!=(const BFont &other) const { return !(*this == other); }

private:
    char fFamily[64];
    char fStyle[64];
    uint16_t fFace;
    float fSize;
};

extern const BFont *be_plain_font;
extern const BFont *be_bold_font;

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

class BView : public BHandler {
public:
    BView(BRect frame, const char *name, uint32_t resizingMode, uint32_t flags);
    ~BView() override;

    virtual void AttachedToWindow();
    virtual void AllAttached();
    virtual void DetachedFromWindow();
    void MessageReceived(BMessage *message) override;

    void AddChild(BView *child, BView *before = nullptr);
    bool RemoveChild(BView *child);
    int32_t CountChildren() const { return int32_t(fChildren.size()); }
    BView *ChildAt(int32_t index) const;
    BView *FindView(const char *name) const;
    BView *Parent() const { return fParent; }
    BWindow *Window() const { return fWindow; }

    BRect Frame() const { return fFrame; }
    BRect Bounds() const { return BRect(0, 0, fFrame.Width(), fFrame.Height()); }
    // Before the view is attached; the widgets of an attached view stay where they are.
    void MoveTo(float x, float y) { fFrame.OffsetTo(x, y); }
    void ResizeTo(float width, float height)
    {
        fFrame.right = fFrame.left + width;
        fFrame.bottom = fFrame.top + height;
    }
    BPoint ConvertToScreen(BPoint point) const;
    BRect ConvertToScreen(BRect rect) const;
    uint32_t ResizingMode() const { return fResizingMode; }
    uint32_t Flags() const { return fFlags; }

    void SetViewColor(rgb_color color);
    void SetViewColor(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);
    rgb_color ViewColor() const { return fViewColor; }

    void MakeFocus(bool focus = true);
    void Invalidate();

protected:
    BHandler *NextHandler() const override;

    // The toolkit side. These run on the interface thread while the calling thread waits.
    // _CreateWidget makes the view's widget at (x, y), in window coordinates; _ContainerFor and
    // _ChildOrigin say where a child's widget goes and where its frame is measured from.
    virtual Fl_Widget *_CreateWidget(int x, int y, int w, int h);
    virtual Fl_Group *_ContainerFor(BView *child);
    virtual BPoint _ChildOrigin(const BView *child) const;
    Fl_Widget *_Widget() const { return fWidget; }
    BPoint _WindowOrigin() const;  // this view's left-top in window coordinates
    uint64_t _LooperSerial() const;

private:
    friend class BWindow;

    void _Attach(BWindow *window);
    void _Detach();
    void _ForgetWidgets();

    BRect fFrame;
    uint32_t fResizingMode;
    uint32_t fFlags;
    rgb_color fViewColor;
    BView *fParent;
    BWindow *fWindow;
    std::vector<BView *> fChildren;
    Fl_Widget *fWidget;
};

class BWindow : public BLooper {
public:
    BWindow(BRect frame, const char *title, window_look look, window_feel feel, uint32_t flags,
            uint32_t workspace = B_CURRENT_WORKSPACE);
    ~BWindow() override;

    void MessageReceived(BMessage *message) override;
    bool QuitRequested() override;
    void Quit() override;

    // Show and Hide nest: a window hidden twice needs two Show calls.
    virtual void Show();
    virtual void Hide();
    bool IsHidden() const { return fShowLevel > 0; }
    virtual void Minimize(bool minimize);
    bool IsMinimized() const { return fMinimized; }
    void Activate(bool active = true);

    void AddChild(BView *child, BView *before = nullptr);
    bool RemoveChild(BView *child);
    int32_t CountChildren() const;
    BView *ChildAt(int32_t index) const;
    BView *FindView(const char *name) const;

    BRect Bounds() const;
    BRect Frame() const;  // on the screen
    // Before any view is added; views already in the window are not moved.
    void MoveTo(float x, float y);
    void ResizeTo(float width, float height);
    const char *Title() const { return fTitle.c_str(); }
    window_look Look() const { return fLook; }
    window_feel Feel() const { return fFeel; }
    uint32_t Flags() const { return fFlags; }

private:
    friend class BView;
    class RootView;

    BRect fFrame;
    std::string fTitle;
    window_look fLook;
    window_feel fFeel;
    uint32_t fFlags;
    int32_t fShowLevel;
    bool fMinimized;
    bool fEverShown;
    RootView *fRoot;
};

// The windows that exist, in the order they were made: the part of the application object that
// the plug-in's windows and their tests use.
class BApplication {
public:
    int32_t CountWindows() const;
    BWindow *WindowAt(int32_t index) const;  // valid while that window lives
};

extern BApplication *be_app;

struct screen_id {
    int32_t id;
};

extern const screen_id B_MAIN_SCREEN_ID;

class BScreen {
public:
    explicit BScreen(screen_id id = B_MAIN_SCREEN_ID);
    bool IsValid() const { return fFrame.IsValid(); }
    BRect Frame() const { return fFrame; }

private:
    BRect fFrame;
};

// Sends its message, with the int32 "be:value" of a control added, to its target: a handler,
// or, when none was given, the control's window.
class BInvoker {
public:
    BInvoker();
    BInvoker(BMessage *message, const BHandler *handler, const BLooper *looper = nullptr);
    virtual ~BInvoker();

    virtual status_t SetMessage(BMessage *message);  // takes ownership
    BMessage *Message() const { return fMessage; }
    uint32_t Command() const { return fMessage ? fMessage->what : 0; }

    virtual status_t SetTarget(const BHandler *handler, const BLooper *looper = nullptr);
    BHandler *Target() const { return const_cast<BHandler *>(fTarget); }

    virtual status_t Invoke(BMessage *message = nullptr);

private:
    BMessage *fMessage;
    const BHandler *fTarget;
};

class BControl : public BView, public BInvoker {
public:
    BControl(BRect frame, const char *name, const char *label, BMessage *message, uint32_t resizingMode,
             uint32_t flags);
    ~BControl() override;

    void AttachedToWindow() override;
    status_t Invoke(BMessage *message = nullptr) override;

    virtual void SetLabel(const char *label);
    const char *Label() const { return fLabel.c_str(); }
    virtual void SetValue(int32_t value);
    int32_t Value() const { return fValue.load(std::memory_order_relaxed); }

protected:
    void _StoreValue(int32_t value) { fValue.store(value, std::memory_order_relaxed); }

private:
    std::string fLabel;
    std::atomic<int32_t> fValue;
};

class BSlider : public BControl {
public:
    BSlider(BRect frame, const char *name, const char *label, BMessage *message, int32_t minValue,
            int32_t maxValue, thumb_style thumbType = B_BLOCK_THUMB,
            uint32_t resizingMode = B_FOLLOW_LEFT | B_FOLLOW_TOP,
            uint32_t flags = B_NAVIGABLE | B_WILL_DRAW | B_FRAME_EVENTS);
    ~BSlider() override;

    void MessageReceived(BMessage *message) override;

    // Values outside the limits are pinned to them, as the thumb cannot go further.
    void SetValue(int32_t value) override;
    void SetLabel(const char *label) override;
    void GetLimits(int32_t *minimum, int32_t *maximum) const;

    void SetLimitLabels(const char *minLabel, const char *maxLabel);
    const char *MinLimitLabel() const { return fMinLabel.c_str(); }
    const char *MaxLimitLabel() const { return fMaxLabel.c_str(); }
    void SetHashMarks(hash_mark_location where);
    hash_mark_location HashMarks() const { return fHashMarks; }
    void SetHashMarkCount(int32_t count);
    int32_t HashMarkCount() const { return fHashMarkCount; }
    void UseFillColor(bool useFill, const rgb_color *color = nullptr);
    bool FillColor(rgb_color *color) const;  // true when the fill is on
    thumb_style Style() const { return fStyle; }
    void SetKeyIncrementValue(int32_t increment) { fKeyIncrement = increment; }
    int32_t KeyIncrementValue() const { return fKeyIncrement; }

    // Where the value lies on the screen, for pointing at it: the centre of the thumb at that value.
    BPoint ScreenPointForValue(int32_t value) const;

protected:
    Fl_Widget *_CreateWidget(int x, int y, int w, int h) override;

private:
    toolkit::SliderLook _Look() const;  // what the widget shows, when made and after each change
    void _Update();

    int32_t fMin;
    int32_t fMax;
    thumb_style fStyle;
    std::string fMinLabel;
    std::string fMaxLabel;
    hash_mark_location fHashMarks;
    int32_t fHashMarkCount;
    bool fUseFill;
    rgb_color fFillColor;
    int32_t fKeyIncrement;
};

class BButton : public BControl {
public:
    BButton(BRect frame, const char *name, const char *label, BMessage *message,
            uint32_t resizingMode = B_FOLLOW_LEFT | B_FOLLOW_TOP, uint32_t flags = B_WILL_DRAW | B_NAVIGABLE);
    ~BButton() override;

    void MessageReceived(BMessage *message) override;
    void SetLabel(const char *label) override;
    void MakeDefault(bool isDefault);  // before the button is attached
    bool IsDefault() const { return fDefault; }

protected:
    Fl_Widget *_CreateWidget(int x, int y, int w, int h) override;

private:
    bool fDefault;
};

class BTextView : public BView {
public:
    BTextView(BRect frame, const char *name, BRect textRect, uint32_t resizingMode, uint32_t flags);
    ~BTextView() override;

    void SetText(const char *text);
    const char *Text() const { return fText.c_str(); }
    int32_t TextLength() const { return int32_t(fText.size()); }

    void SetStylable(bool stylable) { fStylable = stylable; }
    bool IsStylable() const { return fStylable; }
    void MakeEditable(bool editable) { fEditable = editable; }
    bool IsEditable() const { return fEditable; }
    void SetWordWrap(bool wrap);

    void Select(int32_t startOffset, int32_t endOffset);
    void GetSelection(int32_t *startOffset, int32_t *endOffset) const;

    // Applies to the selection when the view is stylable, else to the whole text.
    void SetFontAndColor(const BFont *font, uint32_t mode = B_FONT_ALL, const rgb_color *color = nullptr);
    void GetFontAndColor(int32_t offset, BFont *font, rgb_color *color = nullptr) const;

    // Height of the laid-out text at the view's width, in pixels (0 without a display).
    float TextHeight() const;

    struct Style {
        BFont font;
        rgb_color color;
    };

protected:
    Fl_Widget *_CreateWidget(int x, int y, int w, int h) override;

private:
    toolkit::TextLook _Look() const;  // what the widget shows, when made and after each change
    int _TextWidth() const;           // the width lines are broken at, in pixels
    void _Update();

    std::string fText;
    std::vector<Style> fStyles;  // one per byte of fText
    Style fDefault;
    BRect fTextRect;
    int32_t fSelStart;
    int32_t fSelEnd;
    bool fStylable;
    bool fEditable;
    bool fWrap;
};

class BTab {
public:
    explicit BTab(BView *contents = nullptr);
    virtual ~BTab();

    const char *Label() const { return fLabel.c_str(); }
    virtual void SetLabel(const char *label);
    BView *View() const { return fView; }
    bool IsSelected() const;

private:
    friend class BTabView;

    std::string fLabel;
    BView *fView;
    class BTabView *fTabView;
    Fl_Group *fPage;
};

// Tabs across the top; each tab's view fills the area below them, its frame measured from the
// left-top of that area.
class BTabView : public BView {
public:
    BTabView(BRect frame, const char *name, button_width width = B_WIDTH_AS_USUAL,
             uint32_t resizingMode = B_FOLLOW_ALL,
             uint32_t flags = B_FULL_UPDATE_ON_RESIZE | B_WILL_DRAW | B_NAVIGABLE_JUMP | B_FRAME_EVENTS |
                              B_NAVIGABLE);
    ~BTabView() override;

    void MessageReceived(BMessage *message) override;
    virtual void AddTab(BView *target, BTab *tab = nullptr);
    int32_t CountTabs() const { return int32_t(fTabs.size()); }
    BTab *TabAt(int32_t index) const;
    virtual void Select(int32_t index);
    int32_t Selection() const { return fSelection; }
    float TabHeight() const;

protected:
    Fl_Widget *_CreateWidget(int x, int y, int w, int h) override;
    Fl_Group *_ContainerFor(BView *child) override;
    BPoint _ChildOrigin(const BView *child) const override;

private:
    friend class BTab;
    void _LabelChanged(BTab *tab);

    std::vector<BTab *> fTabs;
    int32_t fSelection;
};

// A modal alert: Go() shows it, waits on the calling thread until a button is pressed, deletes
// the alert and returns the button's index (-1 when it was closed otherwise). The last button is
// the default one (Return presses it).
class BAlert : public BWindow {
public:
    BAlert(const char *title, const char *text, const char *button0, const char *button1 = nullptr,
           const char *button2 = nullptr, button_width width = B_WIDTH_AS_USUAL,
           alert_type type = B_INFO_ALERT);
    ~BAlert() override;

    void MessageReceived(BMessage *message) override;

    int32_t Go();
    BTextView *TextView() const { return fTextView; }
    BButton *ButtonAt(int32_t index) const;
    int32_t CountButtons() const { return int32_t(fButtons.size()); }

private:
    struct Result;
    void _Layout();

    BTextView *fTextView;
    std::vector<BButton *> fButtons;
    BView *fBackground;
    alert_type fType;
    std::shared_ptr<Result> fResult;
};
