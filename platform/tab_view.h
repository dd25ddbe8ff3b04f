// Tabs and the tab view.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/interface_defs.h"
#include "platform/view.h"

// Pairs a label and a content view with a page widget, and holds a row of such tabs in a view. The
// two classes are friends: the tab view fills in a tab's back pointer and page, while the tab
// reports label changes and asks for the selection. Once added, a tab belongs to the tab view,
// which deletes it, and its content view becomes an ordinary child.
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
    // Null until AddTab, so SetLabel and IsSelected test it first.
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
    // An index into fTabs. It is 0 even while there are no tabs, when TabAt returns null for it.
    int32_t fSelection;
};
