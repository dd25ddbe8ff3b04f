// Invokers and controls: sliders and buttons.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/interface_defs.h"
#include "platform/message.h"
#include "platform/view.h"

namespace toolkit {
struct SliderLook;
}  // namespace toolkit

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
