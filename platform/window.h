// Windows and the screen.
#pragma once

#include <cstdint>
#include <string>

#include "platform/interface_defs.h"
#include "platform/looper.h"
#include "platform/view.h"

// Joins a message looper to a tree of views. The constructor makes and attaches one root view, and
// the child calls are forwarded to it, so a view added to the window is attached at once. Show and
// Hide move a counter, and the first Show also starts the loop.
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

    // The frame asked for. Frame() starts from it and lets the toolkit overwrite it with the real
    // one.
    BRect fFrame;
    std::string fTitle;
    window_look fLook;
    window_feel fFeel;
    uint32_t fFlags;
    // Starts at 1, hidden. A Hide before the first Show makes it 2, and one Show then leaves it at
    // 1, still hidden.
    int32_t fShowLevel;
    bool fMinimized;
    // Makes Run() happen once, at the first Show, even if the window stays hidden.
    bool fEverShown;
    RootView *fRoot;
};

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
    // Filled in by the constructor and not refreshed, so a kept BScreen reports what it read then.
    BRect fFrame;
};
