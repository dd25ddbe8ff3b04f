// Tabs and the tab view: one view per tab, shown below the row of tabs when its tab is
// selected.

#include "platform/tab_view.h"

#include "platform/fltk_widgets.h"
#include "platform/interface.h"
#include "platform/kit_private.h"

// Keeps a list of tabs beside the ordinary child list and gives each tab's view a page widget of
// its own. AddTab records the tab before it adds the view as a child, because attaching the child
// asks _ContainerFor for a page, which is found through that list. Selection runs both ways:
// Select tells the toolkit, and a kTabSelected message brings an index back into fSelection.
BTab::BTab(BView *contents) : fView(contents), fTabView(nullptr), fPage(nullptr)
{
    if (contents != nullptr)
        fLabel = contents->Name();
}

BTab::~BTab() {}

void BTab::SetLabel(const char *label)
{
    fLabel = label ? label : "";
    if (fTabView != nullptr)
        fTabView->_LabelChanged(this);
}

bool BTab::IsSelected() const
{
    // The selection is an index, so the tab compares itself with whichever tab sits there; one not
    // yet added to a tab view is never selected.
    return fTabView != nullptr && fTabView->TabAt(fTabView->Selection()) == this;
}

BTabView::BTabView(BRect frame, const char *name, button_width, uint32_t resizingMode, uint32_t flags)
    : BView(frame, name, resizingMode, flags), fSelection(0)
{
    SetViewColor(kPanelColor);
}

BTabView::~BTabView()
{
    // Only the BTab objects go here. Their views are children, which the BView destructor deletes
    // afterwards.
    for (BTab *tab : fTabs)
        delete tab;
}

void BTabView::MessageReceived(BMessage *message)
{
    if (message->what == kTabSelected) {
        int32_t index;
        // A missing or out-of-range index leaves the selection alone; the message is consumed
        // either way.
        if (message->FindInt32("index", &index) == B_OK && index >= 0 && index < CountTabs())
            fSelection = index;
        return;
    }
    BView::MessageReceived(message);
}

void BTabView::AddTab(BView *target, BTab *tab)
{
    if (target == nullptr)
        return;
    if (tab == nullptr)
        tab = new BTab(target);
    if (tab->fView == nullptr || tab->fLabel.empty()) {
        tab->fView = target;
        if (tab->fLabel.empty())
            tab->fLabel = target->Name();
    }
    tab->fView = target;
    tab->fTabView = this;
    fTabs.push_back(tab);
    AddChild(target);
}

BTab *BTabView::TabAt(int32_t index) const
{
    if (index < 0 || size_t(index) >= fTabs.size())
        return nullptr;
    return fTabs[size_t(index)];
}

void BTabView::Select(int32_t index)
{
    if (index < 0 || index >= CountTabs())
        return;
    // Also remembered for later: _ContainerFor compares against it when it makes a page.
    fSelection = index;
    toolkit::select_tab(_Widget(), fTabs[size_t(index)]->fPage);
}

float BTabView::TabHeight() const { return 22.0f; }

BPoint BTabView::_ChildOrigin(const BView *) const { return BPoint(0, TabHeight()); }

Fl_Widget *BTabView::_CreateWidget(int x, int y, int w, int h)
{
    return toolkit::new_tabs(x, y, w, h, _LooperSerial(), this, ViewColor());
}

Fl_Group *BTabView::_ContainerFor(BView *child)
{
    Fl_Widget *tabs = _Widget();
    if (tabs == nullptr)
        return nullptr;
    for (size_t i = 0; i < fTabs.size(); i++) {
        BTab *tab = fTabs[i];
        if (tab->fView != child)
            continue;
        // Made at the first request, when the tab's view is being attached. The last argument is
        // true for the tab at fSelection, which starts at 0, the first tab.
        if (tab->fPage == nullptr)
            tab->fPage = toolkit::new_tab_page(tabs, int(TabHeight()), tab->Label(), ViewColor(),
                                               int32_t(i) == fSelection);
        return tab->fPage;
    }
    // A child added with plain AddChild has no tab and goes into the tab widget's own group.
    return toolkit::group_of(tabs);
}

void BTabView::_LabelChanged(BTab *tab) { toolkit::set_tab_label(_Widget(), tab->fPage, tab->Label()); }
