// The modal alert: a text and up to three buttons in a window of its own; Go() waits for one
// of them.

#include "platform/alert.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/fltk_widgets.h"
#include "platform/interface.h"
#include "platform/kit_private.h"

namespace {

// Builds a fixed-width alert window, fits it around its text and blocks the calling thread until a
// button is chosen. The constructor assembles background, text view and buttons, but the
// background joins the window later, in Go(), once the layout is done. A press arrives as a
// kAlertButton message in MessageReceived(), which stores the index in a shared Result and quits
// the window, while Go() sleeps on that Result. Both sides hold it by shared_ptr, so the caller
// can still read the answer after the window is gone.
constexpr uint32_t kAlertButton = 0x5F414C42;  // '_ALB', "which"

}  // namespace

struct BAlert::Result {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int32_t which = -1;

    // The first call wins. Pressing button 1 gives Finish(1), then the destructor's Finish(-1)
    // finds done set, and which stays 1.
    void Finish(int32_t button)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!done) {
            done = true;
            which = button;
        }
        finished.notify_all();
    }
};

namespace {

constexpr float kAlertWidth = 310;
constexpr float kButtonHeight = 24;
constexpr float kMargin = 8;

class AlertBackground : public BView {
public:
    AlertBackground(BRect frame, alert_type type)
        : BView(frame, "_background_", B_FOLLOW_ALL, B_WILL_DRAW), fType(type)
    {
        SetViewColor(kPanelColor);
    }

protected:
    Fl_Widget *_CreateWidget(int x, int y, int w, int h) override
    {
        return toolkit::new_alert_backdrop(x, y, w, h, fType, ViewColor());
    }

private:
    alert_type fType;
};

}  // namespace

BAlert::BAlert(const char *title, const char *text, const char *button0, const char *button1,
               const char *button2, button_width, alert_type type)
    : BWindow(BRect(0, 0, kAlertWidth - 1, 99), title, B_MODAL_WINDOW_LOOK, B_MODAL_APP_WINDOW_FEEL,
              B_NOT_RESIZABLE | B_NOT_CLOSABLE | B_NOT_ZOOMABLE | B_NOT_MINIMIZABLE),
      fType(type)
{
    // Leaves room for the stripe and the icon, which the backdrop paints up to x = 49; an empty
    // alert has neither.
    float textLeft = type == B_EMPTY_ALERT ? 10 : 55;
    fBackground = new AlertBackground(Bounds(), type);
    BRect textFrame(textLeft, 6, kAlertWidth - 11, 20);
    fTextView = new BTextView(textFrame, "_tv_", BRect(0, 0, textFrame.Width(), textFrame.Height()),
                              B_FOLLOW_ALL, B_WILL_DRAW);
    fTextView->SetText(text);
    fTextView->MakeEditable(false);
    fTextView->SetViewColor(kPanelColor);
    fBackground->AddChild(fTextView);

    const char *labels[3] = {button0, button1, button2};
    // Stops at the first null label, so a null button1 drops button2 as well and the indices have
    // no gaps.
    for (int32_t i = 0; i < 3 && labels[i] != nullptr; i++) {
        BMessage *message = new BMessage(kAlertButton);
        message->AddInt32("which", i);
        BButton *button = new BButton(BRect(0, 0, 74, kButtonHeight - 1), "_b_", labels[i], message);
        button->SetTarget(this);
        fButtons.push_back(button);
        fBackground->AddChild(button);
    }
    if (!fButtons.empty())
        fButtons.back()->MakeDefault(true);
}

BAlert::~BAlert()
{
    // Releases a waiting Go() when the window ends without a press.
    if (fResult)
        fResult->Finish(-1);
    // The background belongs to the window once Go() has added it. Before that, as when no display
    // was available, it has to be deleted here.
    if (fBackground->Window() == nullptr)
        delete fBackground;
}

BButton *BAlert::ButtonAt(int32_t index) const
{
    if (index < 0 || size_t(index) >= fButtons.size())
        return nullptr;
    return fButtons[size_t(index)];
}

void BAlert::MessageReceived(BMessage *message)
{
    if (message->what == kAlertButton) {
        int32_t which;
        if (message->FindInt32("which", &which) == B_OK && fResult)
            fResult->Finish(which);
        // Comes last because quitting deletes the alert: no member may be touched afterwards.
        Quit();
        return;
    }
    BWindow::MessageReceived(message);
}

void BAlert::_Layout()
{
    // The text view as tall as its text; buttons right-aligned in a row below text and icon.
    BRect textFrame = fTextView->Frame();
    float textHeight = fTextView->TextHeight();
    if (textHeight < 14)
        textHeight = 14;
    fTextView->ResizeTo(textFrame.Width(), textHeight - 1);
    // The icon ends at 6 + 32 = 38. One line of text, 14 high, ends at 20, so the buttons start at
    // 38 + 12 = 50.
    float contentBottom = std::max(textFrame.top + textHeight, fType == B_EMPTY_ALERT ? 0.0f : 6.0f + 32);

    float buttonTop = contentBottom + 12;
    float right = kAlertWidth - 1 - kMargin;
    // Places the buttons from right to left, 6 pixels apart; right is an inclusive pixel column.
    // With right = 301 and a width of 75, a button starts at 227 and the next one ends at 220.
    for (size_t i = fButtons.size(); i-- > 0;) {
        BButton *button = fButtons[i];
        float width = std::max(75.0f, be_plain_font->StringWidth(button->Label()) + 24);
        button->MoveTo(right - width + 1, buttonTop);
        button->ResizeTo(width - 1, kButtonHeight - 1);
        right -= width + 6;
    }
    float height = buttonTop + kButtonHeight + kMargin;
    ResizeTo(kAlertWidth - 1, height - 1);
    fBackground->ResizeTo(kAlertWidth - 1, height - 1);

    BScreen screen(B_MAIN_SCREEN_ID);
    BRect frame = screen.Frame();
    // Without a valid screen frame the window keeps its position. Otherwise a third of the free
    // height goes above it: an 82-pixel alert on a 768-pixel screen sits at y = 228.
    if (frame.IsValid())
        MoveTo(std::floor((frame.Width() + 1 - kAlertWidth) / 2),
               std::floor((frame.Height() + 1 - height) / 3));
}

int32_t BAlert::Go()
{
    std::shared_ptr<Result> result = std::make_shared<Result>();
    // Set before Show(), so that a press handled on the window's thread finds it.
    fResult = result;
    if (!interface_display_available()) {
        // Nobody could ever press a button.
        Quit();
        return -1;
    }
    _Layout();
    AddChild(fBackground);
    if (!fButtons.empty())
        fButtons.back()->MakeFocus(true);
    Show();
    // From here on the alert belongs to its own thread, which deletes it when a button is pressed.
    std::unique_lock<std::mutex> lock(result->mutex);
    // The predicate covers a press that lands before the wait begins, as well as spurious
    // wake-ups.
    result->finished.wait(lock, [&] { return result->done; });
    return result->which;
}
