// Windows and the screen. A window is a looper whose top view is the toolkit window itself;
// it stays off the screen until its first Show(), which also starts its message loop.

#include "platform/window.h"

#include <cmath>

#include "platform/fltk_widgets.h"
#include "platform/interface.h"
#include "platform/kit_private.h"

// The window's top view: the toolkit window itself.
class BWindow::RootView : public BView {
public:
    RootView(BWindow *owner, BRect bounds) : BView(bounds, "_top_view_", B_FOLLOW_ALL, 0), fOwner(owner)
    {
        SetViewColor(216, 216, 216);
    }

protected:
    Fl_Widget *_CreateWidget(int, int, int w, int h) override
    {
        BRect frame = fOwner->fFrame;
        toolkit::WindowLook look{fOwner->Title(), ViewColor(), (fOwner->Flags() & B_NOT_RESIZABLE) != 0,
                                 fOwner->Feel() == B_MODAL_APP_WINDOW_FEEL};
        return toolkit::new_window(pixels(frame.left), pixels(frame.top), w, h, _LooperSerial(), look);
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
    interface_add_window(this);
    fRoot = new RootView(this, BRect(0, 0, frame.Width(), frame.Height()));
    fRoot->_Attach(this);
}

BWindow::~BWindow()
{
    interface_remove_window(this);
    // The views hear that they are detached, then the toolkit window goes with all its widgets.
    fRoot->_Detach();
    delete fRoot;
}

void BWindow::MessageReceived(BMessage *message) { BLooper::MessageReceived(message); }

bool BWindow::QuitRequested() { return true; }

void BWindow::Quit()
{
    interface_remove_window(this);
    BLooper::Quit();
}

void BWindow::Show()
{
    if (--fShowLevel == 0)
        toolkit::show(fRoot->_Widget());
    if (!fEverShown) {
        fEverShown = true;
        Run();
    }
}

void BWindow::Hide()
{
    if (++fShowLevel == 1)
        toolkit::hide(fRoot->_Widget());
}

void BWindow::Minimize(bool minimize)
{
    fMinimized = minimize;
    toolkit::minimize(fRoot->_Widget(), minimize, IsHidden());
}

void BWindow::Activate(bool active)
{
    if (active && !IsHidden())
        toolkit::show(fRoot->_Widget());
}

void BWindow::AddChild(BView *child, BView *before) { fRoot->AddChild(child, before); }

bool BWindow::RemoveChild(BView *child) { return fRoot->RemoveChild(child); }

int32_t BWindow::CountChildren() const { return fRoot->CountChildren(); }

BView *BWindow::ChildAt(int32_t index) const { return fRoot->ChildAt(index); }

BView *BWindow::FindView(const char *name) const { return fRoot->FindView(name); }

BRect BWindow::Bounds() const { return BRect(0, 0, fFrame.Width(), fFrame.Height()); }

BRect BWindow::Frame() const
{
    // Where the window really is: a window manager may have placed it elsewhere.
    BRect frame = fFrame;
    toolkit::window_frame(fRoot->_Widget(), &frame);
    return frame;
}

const screen_id B_MAIN_SCREEN_ID = {0};

BScreen::BScreen(screen_id id) { toolkit::screen_frame(id.id, &fFrame); }

void BWindow::MoveTo(float x, float y)
{
    fFrame.OffsetTo(x, y);
    toolkit::move_window(fRoot->_Widget(), pixels(x), pixels(y));
}

void BWindow::ResizeTo(float width, float height)
{
    fFrame.right = fFrame.left + width;
    fFrame.bottom = fFrame.top + height;
    fRoot->fFrame = BRect(0, 0, width, height);
    toolkit::resize_window(fRoot->_Widget(), pixels(width) + 1, pixels(height) + 1, fFlags & B_NOT_RESIZABLE);
}
