// Controls: invokers and the controls the windows use, sliders and buttons. A control sends
// its message, with its value, when the user changes it through its widget.

#include "platform/control.h"

#include "platform/fltk_widgets.h"
#include "platform/interface.h"
#include "platform/kit_private.h"

// --- BInvoker, BControl ------------------------------------------------------------------------

BInvoker::BInvoker() : fMessage(nullptr), fTarget(nullptr) {}

// Takes ownership of the message but not of the target. When both are given, the handler wins over
// the looper.
BInvoker::BInvoker(BMessage *message, const BHandler *handler, const BLooper *looper)
    : fMessage(message), fTarget(handler != nullptr ? handler : looper)
{
}

BInvoker::~BInvoker() { delete fMessage; }

status_t BInvoker::SetMessage(BMessage *message)
{
    // Setting the message already held must not delete it, or the pointer stored next would
    // dangle.
    if (message != fMessage)
        delete fMessage;
    fMessage = message;
    return B_OK;
}

status_t BInvoker::SetTarget(const BHandler *handler, const BLooper *looper)
{
    fTarget = handler != nullptr ? handler : looper;
    return B_OK;
}

status_t BInvoker::Invoke(BMessage *message)
{
    // An argument stands in for the stored message for this one call; with neither there is
    // nothing to send.
    BMessage *source = message != nullptr ? message : fMessage;
    if (source == nullptr)
        return B_BAD_VALUE;
    return BMessenger(fTarget).SendMessage(source);
}

BControl::BControl(BRect frame, const char *name, const char *label, BMessage *message, uint32_t resizingMode,
                   uint32_t flags)
    : BView(frame, name, resizingMode, flags),
      BInvoker(message, nullptr),
      fLabel(label ? label : ""),
      fValue(0)
{
}

BControl::~BControl() {}

void BControl::AttachedToWindow()
{
    // Controls take on the colour of the view they sit in.
    if (Parent() != nullptr)
        SetViewColor(Parent()->ViewColor());
    BView::AttachedToWindow();
}

// Sends a copy with the current value added, so the stored message does not collect a further
// "be:value" at each call. The target is looked up each time: without one, the message goes to the
// window the control is in by then.
status_t BControl::Invoke(BMessage *message)
{
    BMessage *source = message != nullptr ? message : Message();
    if (source == nullptr)
        return B_BAD_VALUE;
    BMessage copy(*source);
    copy.AddInt32("be:value", Value());
    const BHandler *target = Target() != nullptr ? Target() : Window();
    return BMessenger(target).SendMessage(&copy);
}

void BControl::SetLabel(const char *label) { fLabel = label ? label : ""; }

// Changes the value silently. A message goes out through Invoke(), so code can set a control
// without hearing back from it.
void BControl::SetValue(int32_t value) { _StoreValue(value); }

// --- BSlider ---------------------------------------------------------------------------------

BSlider::BSlider(BRect frame, const char *name, const char *label, BMessage *message, int32_t minValue,
                 int32_t maxValue, thumb_style thumbType, uint32_t resizingMode, uint32_t flags)
    : BControl(frame, name, label, message, resizingMode, flags),
      fMin(minValue),
      fMax(maxValue),
      fStyle(thumbType),
      fHashMarks(B_HASH_MARKS_NONE),
      fHashMarkCount(0),
      fUseFill(false),
      fFillColor{0, 0, 229, 255},
      fKeyIncrement(1)
{
    // Starts at 0 if the limits allow it, otherwise at the nearer limit: limits 5 to 20 give 5.
    _StoreValue(clamp_value(0, fMin, fMax));
}

BSlider::~BSlider() {}

void BSlider::MessageReceived(BMessage *message)
{
    // The widget has already settled on a value when this arrives. SetValue() has to come before
    // Invoke(), which reads Value() for the outgoing message.
    if (message->what == kSliderMoved) {
        int32_t value;
        if (message->FindInt32("be:value", &value) == B_OK) {
            SetValue(value);
            Invoke();
        }
        return;
    }
    BControl::MessageReceived(message);
}

void BSlider::SetValue(int32_t value)
{
    // The pinned value also goes back to the widget: with limits 0 to 100, 130 becomes 100 in both
    // places.
    BControl::SetValue(clamp_value(value, fMin, fMax));
    _Update();
}

void BSlider::SetLabel(const char *label)
{
    BControl::SetLabel(label);
    _Update();
}

void BSlider::GetLimits(int32_t *minimum, int32_t *maximum) const
{
    if (minimum != nullptr)
        *minimum = fMin;
    if (maximum != nullptr)
        *maximum = fMax;
}

void BSlider::SetLimitLabels(const char *minLabel, const char *maxLabel)
{
    fMinLabel = minLabel ? minLabel : "";
    fMaxLabel = maxLabel ? maxLabel : "";
    _Update();
}

void BSlider::SetHashMarks(hash_mark_location where)
{
    fHashMarks = where;
    _Update();
}

void BSlider::SetHashMarkCount(int32_t count)
{
    fHashMarkCount = count;
    _Update();
}

void BSlider::UseFillColor(bool useFill, const rgb_color *color)
{
    // A null colour keeps the present one, so the fill can be switched off and on again without
    // repeating it.
    fUseFill = useFill;
    if (color != nullptr)
        fFillColor = *color;
    _Update();
}

bool BSlider::FillColor(rgb_color *color) const
{
    if (color != nullptr)
        *color = fFillColor;
    return fUseFill;
}

// Computed with the geometry the widget draws with, so the two agree even when that geometry
// changes.
BPoint BSlider::ScreenPointForValue(int32_t value) const
{
    return toolkit::slider_point(ConvertToScreen(Bounds()), value, fMin, fMax);
}

// The values go by position, so their order must match the fields of SliderLook.
toolkit::SliderLook BSlider::_Look() const
{
    return toolkit::SliderLook{Label(),    fMinLabel,     fMaxLabel,  fMin,           fMax,
                               Value(),    fKeyIncrement, fHashMarks, fHashMarkCount, fUseFill,
                               fFillColor, ViewColor(),   fStyle};
}

Fl_Widget *BSlider::_CreateWidget(int x, int y, int w, int h)
{
    return toolkit::new_slider(x, y, w, h, _LooperSerial(), this, _Look());
}

// Without a widget set_slider() does nothing; _CreateWidget() later picks up whatever was set in
// the meantime.
void BSlider::_Update() { toolkit::set_slider(_Widget(), _Look()); }

// --- BButton -------------------------------------------------------------------------------

BButton::BButton(BRect frame, const char *name, const char *label, BMessage *message, uint32_t resizingMode,
                 uint32_t flags)
    : BControl(frame, name, label, message, resizingMode, flags), fDefault(false)
{
}

BButton::~BButton() {}

// A press does not change the value, so the message carries the stored one: 0 unless SetValue()
// was called.
void BButton::MessageReceived(BMessage *message)
{
    if (message->what == kButtonPressed) {
        Invoke();
        return;
    }
    BControl::MessageReceived(message);
}

void BButton::SetLabel(const char *label)
{
    BControl::SetLabel(label);
    toolkit::set_label(_Widget(), Label());
}

// Sets a flag that _CreateWidget() reads. The default button is another widget class, so a widget
// that already exists does not change.
void BButton::MakeDefault(bool isDefault) { fDefault = isDefault; }

Fl_Widget *BButton::_CreateWidget(int x, int y, int w, int h)
{
    return toolkit::new_button(x, y, w, h, _LooperSerial(), this, Label(), fDefault, ViewColor());
}
