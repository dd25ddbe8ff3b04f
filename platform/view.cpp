// Views: the tree of them in a window, their frames and colours. Each attached view has its
// widget on the toolkit side (fltk_widgets.h), made when the view is attached to a window and
// deleted when it is detached.

#include "platform/view.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/fltk_thread.h"
#include "platform/fltk_widgets.h"
#include "platform/interface.h"
#include "platform/kit_private.h"

// Keeps a tree of views and its mirror of toolkit widgets in step. A parent owns its children, and
// a view outside a window holds only data. Adding a child under an attached view runs _Attach down
// the subtree, which registers handlers, makes widgets and calls the hooks. Removing it runs
// _Detach, which calls the hooks first, then destroys widgets and clears the pointers.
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
    // The derived part is already gone here, so a DetachedFromWindow reached from this point is
    // BView's own for this view; the children still run their overrides.
    if (fParent != nullptr)
        fParent->RemoveChild(this);
    else if (fWindow != nullptr)
        _Detach();
    // With the list emptied and fParent cleared, a child's destructor does not call back into
    // RemoveChild while this loop runs.
    std::vector<BView *> children;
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
    if (child == nullptr || child->fParent != nullptr || child == this)
        return;
    // A null or unknown "before" is not found, so find returns end() and the child is appended.
    auto at = std::find(fChildren.begin(), fChildren.end(), before);
    fChildren.insert(at, child);
    // Must precede _Attach, which finds the child's position and container through its parent.
    child->fParent = this;
    if (fWindow != nullptr)
        child->_Attach(fWindow);
}

bool BView::RemoveChild(BView *child)
{
    auto it = std::find(fChildren.begin(), fChildren.end(), child);
    if (child == nullptr || it == fChildren.end())
        return false;
    // Detached while still linked, so its hook can use Parent() and Window(). Afterwards the
    // caller owns the child.
    if (child->fWindow != nullptr)
        child->_Detach();
    fChildren.erase(it);
    child->fParent = nullptr;
    return true;
}

BView *BView::ChildAt(int32_t index) const
{
    if (index < 0 || size_t(index) >= fChildren.size())
        return nullptr;
    return fChildren[size_t(index)];
}

BView *BView::FindView(const char *name) const
{
    if (name == nullptr)
        return nullptr;
    // Depth first: a child's whole subtree is searched before its next sibling. The view itself is
    // not tested.
    for (BView *child : fChildren) {
        if (strcmp(child->Name(), name) == 0)
            return child;
        if (BView *found = child->FindView(name))
            return found;
    }
    return nullptr;
}

BPoint BView::_WindowOrigin() const
{
    if (fParent == nullptr)
        return BPoint(0, 0);
    // A view at (10, 20) inside one at (5, 5) under the top view gives (15, 25) when _ChildOrigin
    // adds nothing.
    BPoint parent = fParent->_WindowOrigin();
    BPoint origin = fParent->_ChildOrigin(this);
    return BPoint(parent.x + origin.x + fFrame.left, parent.y + origin.y + fFrame.top);
}

BPoint BView::_ChildOrigin(const BView *) const { return BPoint(0, 0); }

uint64_t BView::_LooperSerial() const { return fWindow != nullptr ? fWindow->fSerial : 0; }

Fl_Widget *BView::_CreateWidget(int x, int y, int w, int h)
{
    return toolkit::new_view(x, y, w, h, fViewColor);
}

Fl_Group *BView::_ContainerFor(BView *) { return toolkit::group_of(fWidget); }

void BView::_Attach(BWindow *window)
{
    if (fWindow != nullptr)
        return;
    // Set before the widget is made, because _CreateWidget may ask for _LooperSerial().
    fWindow = window;
    window->AddHandler(this);

    BPoint origin = _WindowOrigin();
    int x = pixels(origin.x), y = pixels(origin.y);
    // Width() is right minus left and both edges count: a frame from 0 to 99 is 100 pixels wide.
    int w = pixels(fFrame.Width()) + 1, h = pixels(fFrame.Height()) + 1;
    // In one call on the interface thread: the container may be made on demand (a tab's page).
    gui_call([&] {
        Fl_Group *container = fParent != nullptr ? fParent->_ContainerFor(this) : nullptr;
        fWidget = _CreateWidget(x, y, w, h);
        toolkit::place(container, fWidget);
    });
    // Applies a tooltip that was set before there was a widget.
    toolkit::set_tooltip(fWidget, fToolTip.c_str());

    // Parents hear AttachedToWindow before their children, but AllAttached after them. The loop
    // goes by index because a hook may grow fChildren.
    AttachedToWindow();
    // Children added by AttachedToWindow are attached already; _Attach skips them.
    for (size_t i = 0; i < fChildren.size(); i++)
        fChildren[i]->_Attach(window);
    AllAttached();
}

void BView::_Detach()
{
    // Called while the widget and window still exist.
    DetachedFromWindow();
    for (BView *child : fChildren) {
        if (child->fWindow != nullptr)
            child->_Detach();
    }
    // With its group go the widgets of the whole subtree.
    toolkit::destroy(fWidget);
    _ForgetWidgets();
}

void BView::_ForgetWidgets()
{
    fWidget = nullptr;
    // Views already cleared by their own _Detach are passed over here, so each handler is removed
    // once.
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
    // Without a window, the result is relative to the top of the tree.
    BRect frame = fWindow != nullptr ? fWindow->Frame() : BRect(0, 0, 0, 0);
    return BPoint(frame.left + origin.x + point.x, frame.top + origin.y + point.y);
}

BRect BView::ConvertToScreen(BRect rect) const
{
    BPoint lt = ConvertToScreen(rect.LeftTop());
    return BRect(lt.x, lt.y, lt.x + rect.Width(), lt.y + rect.Height());
}

void BView::SetViewColor(rgb_color color)
{
    // Kept so that a colour chosen before attaching reaches _CreateWidget.
    fViewColor = color;
    toolkit::set_color(fWidget, color);
}

void BView::SetViewColor(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { SetViewColor(rgb_color{r, g, b, a}); }

void BView::MakeFocus(bool focus) { toolkit::focus(fWidget, focus); }

void BView::Invalidate() { toolkit::redraw(fWidget); }

void BView::SetToolTip(const char *text)
{
    fToolTip = text ? text : "";
    toolkit::set_tooltip(fWidget, fToolTip.c_str());
}
