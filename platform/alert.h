// The modal alert.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/control.h"
#include "platform/interface_defs.h"
#include "platform/text_view.h"
#include "platform/window.h"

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
