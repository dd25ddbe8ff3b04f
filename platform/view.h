// Views: the tree of them in a window, each drawn by a widget of the toolkit's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/interface_defs.h"
#include "platform/looper.h"

class Fl_Widget;
class Fl_Group;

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

    // The text shown while the pointer rests on the view; empty: none.
    void SetToolTip(const char *text);
    const char *ToolTipText() const { return fToolTip.c_str(); }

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
    std::string fToolTip;
    BView *fParent;
    BWindow *fWindow;
    std::vector<BView *> fChildren;
    Fl_Widget *fWidget;
};
