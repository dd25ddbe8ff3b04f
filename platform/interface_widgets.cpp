// Sliders, buttons, the text view, tabs and the alert, with the FLTK widgets that draw them.
//
// A widget never calls into its view: it lives on the interface thread, the view on its
// window's thread. What the user does to a widget goes to the view as a message through the
// window's queue (delivered only while the view still belongs to that window); what the view
// changes it copies into the widget with gui_call.

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>

#include "platform/interface.h"
#include "platform/interface_gui.h"

#if SORVIL_HAVE_GUI
#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Tabs.H>
#include <FL/fl_draw.H>
#endif

namespace {

// Messages from the widgets to their views.
constexpr uint32_t kSliderMoved = 0x5F534C44;    // '_SLD', "be:value": the value the user chose
// Carries no data. BButton::MessageReceived answers it with Invoke(), so the button's own message
// is sent from the window's thread and not from the interface thread.
constexpr uint32_t kButtonPressed = 0x5F42544E;  // '_BTN'
// The index is the page's position as Fl_Tabs counts it. BTabView checks it against its own tab
// count before storing it.
constexpr uint32_t kTabSelected = 0x5F544142;    // '_TAB', "index"
// Unlike the three above, no widget posts this one. Each alert button carries it as its own
// message with its position in "which", and Invoke() delivers it to the BAlert set as the button's
// target.
constexpr uint32_t kAlertButton = 0x5F414C42;    // '_ALB', "which"

// Shared by the alert, its text view, the tab view and the slider's thumb. The text widget paints
// its own background, so its colour has to equal the backdrop's or a rectangle would show around
// the text.
constexpr rgb_color kPanel = {216, 216, 216, 255};

// Rounds to the nearest pixel, with halves going away from zero. Frames are inclusive, so a pixel
// width is pixels(Width()) + 1.
int pixels(float units) { return int(std::lround(units)); }

// Where the parts of a slider lie in its frame (x, y, w: the frame in pixels).
struct SliderGeometry {
    // Both bar ends are inclusive pixels and also mark where the thumb's centre stands at the
    // minimum and the maximum.
    int barLeft, barRight, barTop, barBottom;
    int thumbHalf, thumbTop, thumbBottom;
    int labelBase, hashTop, hashBottom, limitBase;
};

// The bar is inset by half a thumb plus a margin, so the thumb stays inside the frame at both
// limits. With x = 0 and w = 241 the bar runs from 8 to 232 and the thumb covers 3 to 13 at the
// minimum and 227 to 237 at the maximum. Vertical positions are fixed offsets from the top and do
// not depend on the frame's height. Drawing, mouse handling and ScreenPointForValue all use this
// function, which keeps them in agreement.
SliderGeometry slider_geometry(int x, int y, int w)
{
    SliderGeometry g;
    g.thumbHalf = 5;
    g.barLeft = x + 3 + g.thumbHalf;
    g.barRight = x + w - 4 - g.thumbHalf;
    g.labelBase = y + 13;
    g.barTop = y + 21;
    g.barBottom = y + 27;
    g.thumbTop = y + 16;
    g.thumbBottom = y + 32;
    g.hashTop = y + 35;
    g.hashBottom = y + 39;
    g.limitBase = y + 49;
    return g;
}

int32_t clamp_value(int32_t value, int32_t min, int32_t max)
{
    return value < min ? min : value > max ? max : value;
}

// Maps a value to the x of the thumb's centre, rounded to the nearest pixel by adding half the
// range before dividing. On a bar from 8 to 232 with limits 0 to 100, value 50 gives (50 * 224 +
// 50) / 100 = 112, so x is 120. Values outside the limits are pulled to the nearer one.
int slider_position(const SliderGeometry &g, int32_t value, int32_t min, int32_t max)
{
    // Equal or reversed limits would make the range zero or negative, and the range is the divisor
    // below.
    if (max <= min)
        return g.barLeft;
    int64_t span = g.barRight - g.barLeft;
    // Widened before subtracting, because the distance between two int32_t limits can exceed what
    // an int32_t holds.
    int64_t range = int64_t(max) - min;
    return g.barLeft + int(((int64_t(clamp_value(value, min, max)) - min) * span + range / 2) / range);
}

// The inverse of slider_position, with the same rounding: x = 120 on a bar from 8 to 232 with
// limits 0 to 100 gives (112 * 100 + 112) / 224 = 50. Only SliderWidget calls it, so it has no
// caller when the GUI is not built, hence the attribute.
[[maybe_unused]] int32_t slider_value_at(const SliderGeometry &g, int x, int32_t min, int32_t max)
{
    // A frame too narrow for the bar gives a span of zero or less. The check below returns the
    // minimum then and keeps the span from becoming a bad divisor.
    int64_t span = g.barRight - g.barLeft;
    if (span <= 0 || max <= min)
        return min;
    // The pointer may be dragged past either end of the bar, and even out of the widget. Such
    // positions count as the end itself.
    int64_t offset = x < g.barLeft ? 0 : x > g.barRight ? span : x - g.barLeft;
    int64_t range = int64_t(max) - min;
    return int32_t(min + (offset * range + span / 2) / span);
}

}  // namespace

#if SORVIL_HAVE_GUI
namespace {

Fl_Color to_fl(rgb_color c) { return fl_rgb_color(c.red, c.green, c.blue); }

// Only the face bits choose the font. Family and style names have no influence, so each BFont is
// drawn in one of the four Helvetica variants.
Fl_Font fl_font_of(const BFont &font)
{
    bool bold = (font.Face() & B_BOLD_FACE) != 0;
    bool italic = (font.Face() & B_ITALIC_FACE) != 0;
    return bold ? (italic ? FL_HELVETICA_BOLD_ITALIC : FL_HELVETICA_BOLD)
                : (italic ? FL_HELVETICA_ITALIC : FL_HELVETICA);
}

// Sends a message to a handler of a window from the interface thread.
void post(uint64_t serial, BHandler *handler, BMessage *message)
{
    // The status is ignored on purpose: the callee owns the message in every case, and a click
    // that arrives after the window has gone needs no answer.
    interface_post_to(serial, handler, message);
}

// Keeps a copy of everything it draws, so that draw() and handle() never read the BSlider, which
// belongs to another thread. BSlider fills the public fields in _CreateWidget and renews them in
// _Update.
class SliderWidget : public Fl_Widget {
public:
    SliderWidget(int x, int y, int w, int h, uint64_t serial, BHandler *owner)
        : Fl_Widget(x, y, w, h), fSerial(serial), fOwner(owner)
    {
        box(FL_NO_BOX);
    }

    // Text drawn by draw() itself. Fl_Widget's own label() is not used, since the three texts have
    // fixed places in the slider's geometry.
    std::string label_, minLabel, maxLabel;
    int32_t min = 0, max = 100, value = 0, keyIncrement = 1;
    hash_mark_location hashes = B_HASH_MARKS_NONE;
    int32_t hashCount = 0;
    bool useFill = false;
    Fl_Color fill = FL_BLUE;
    thumb_style style = B_BLOCK_THUMB;

protected:
    void draw() override
    {
        SliderGeometry g = slider_geometry(x(), y(), w());
        Fl_Color dark = fl_rgb_color(128, 128, 128);
        Fl_Color light = fl_rgb_color(255, 255, 255);
        // Needs its fl_pop_clip at the end of the method. A return in between would leave the clip
        // on FLTK's stack and cut off whatever is drawn next.
        fl_push_clip(x(), y(), w(), h());
        fl_color(color());
        fl_rectf(x(), y(), w(), h());

        fl_font(FL_HELVETICA, 12);
        fl_color(FL_BLACK);
        fl_draw(label_.c_str(), x() + 3, g.labelBase);
        // Keyboard focus shows as a blue line under the label, as long as the label is wide.
        // fl_width measures in the font set just above.
        if (Fl::focus() == this) {
            fl_color(fl_rgb_color(0, 0, 229));
            fl_xyline(x() + 3, g.labelBase + 2, x() + 3 + int(fl_width(label_.c_str())));
        }

        int pos = slider_position(g, value, min, max);
        fl_color(fl_rgb_color(200, 200, 200));
        fl_rectf(g.barLeft, g.barTop, g.barRight - g.barLeft + 1, g.barBottom - g.barTop + 1);
        // At the minimum there is nothing to fill. Otherwise the colour runs from inside the left
        // edge up to the thumb's centre, and the edge lines drawn next stay visible around it.
        if (useFill && pos > g.barLeft) {
            fl_color(fill);
            fl_rectf(g.barLeft + 1, g.barTop + 1, pos - g.barLeft, g.barBottom - g.barTop - 1);
        }
        fl_color(dark);
        fl_xyline(g.barLeft, g.barTop, g.barRight);
        fl_yxline(g.barLeft, g.barTop, g.barBottom);
        fl_color(light);
        fl_xyline(g.barLeft, g.barBottom, g.barRight);
        fl_yxline(g.barRight, g.barTop, g.barBottom);

        // Marks divide the bar evenly with one at each end, so count - 1 gaps are needed and a
        // count of one would divide by zero. Five marks on a bar 224 pixels long stand at offsets
        // 0, 56, 112, 168 and 224.
        if (hashCount > 1) {
            for (int32_t i = 0; i < hashCount; i++) {
                int hx = g.barLeft + int(int64_t(i) * (g.barRight - g.barLeft) / (hashCount - 1));
                // The locations are bits, and B_HASH_MARKS_BOTH has both of them set, so the two
                // tests are independent and not alternatives.
                if (hashes & B_HASH_MARKS_BOTTOM) {
                    fl_color(dark);
                    fl_yxline(hx, g.hashTop, g.hashBottom);
                    fl_color(light);
                    fl_yxline(hx + 1, g.hashTop, g.hashBottom);
                }
                if (hashes & B_HASH_MARKS_TOP) {
                    fl_color(dark);
                    fl_yxline(hx, g.barTop - 5, g.barTop - 2);
                }
            }
        }

        fl_font(FL_HELVETICA, 11);
        fl_color(FL_BLACK);
        fl_draw(minLabel.c_str(), x() + 3, g.limitBase);
        // Measured to align the maximum's label with the right edge. The smaller font must already
        // be set, or the width would be that of the larger one.
        int maxWidth = int(fl_width(maxLabel.c_str()));
        fl_draw(maxLabel.c_str(), x() + w() - 4 - maxWidth, g.limitBase);

        // The thumb comes last so that it covers the bar and its fill. The block is 2 * 5 + 1 = 11
        // pixels wide, with pos as its middle column.
        if (style == B_BLOCK_THUMB) {
            fl_draw_box(FL_UP_BOX, pos - g.thumbHalf, g.thumbTop, 2 * g.thumbHalf + 1,
                        g.thumbBottom - g.thumbTop + 1, to_fl(kPanel));
            fl_color(dark);
            fl_yxline(pos, g.thumbTop + 4, g.thumbBottom - 4);
        } else {
            fl_color(to_fl(kPanel));
            fl_polygon(pos, g.barTop, pos - g.thumbHalf, g.thumbBottom, pos + g.thumbHalf, g.thumbBottom);
            fl_color(dark);
            fl_loop(pos, g.barTop, pos - g.thumbHalf, g.thumbBottom, pos + g.thumbHalf, g.thumbBottom);
        }
        fl_pop_clip();
    }

    // A returned 1 tells FLTK that the event was used. Accepting FL_PUSH is what brings the
    // following drag and release events here, and accepting FL_FOCUS is what brings the keys.
    int handle(int event) override
    {
        SliderGeometry g = slider_geometry(x(), y(), w());
        switch (event) {
        case FL_PUSH:
            if (Fl::event_button() != FL_LEFT_MOUSE)
                return 0;
            if (Fl::visible_focus())
                take_focus();
            // Remembered before the press moves the thumb, so that the release can tell whether
            // the whole gesture changed anything.
            fPressValue = value;
            fDragging = true;
            set(slider_value_at(g, Fl::event_x(), min, max));
            return 1;
        case FL_DRAG:
            if (fDragging)
                set(slider_value_at(g, Fl::event_x(), min, max));
            return 1;
        case FL_RELEASE:
            // Like the kit's slider, the message goes out when the button comes up.
            if (fDragging) {
                fDragging = false;
                set(slider_value_at(g, Fl::event_x(), min, max));
                // The comparison is with the value before the press. Dragging from 50 to 70 and
                // back to 50 therefore sends nothing, while a plain click elsewhere on the bar
                // sends one message.
                if (value != fPressValue)
                    send();
            }
            return 1;
        case FL_KEYBOARD: {
            // Held in 64 bits so that adding the increment near the top of the int32_t range
            // cannot overflow before the result is clamped.
            int64_t next = value;
            switch (Fl::event_key()) {
            case FL_Left:
            case FL_Down: next -= keyIncrement; break;
            case FL_Right:
            case FL_Up: next += keyIncrement; break;
            case FL_Home: next = min; break;
            case FL_End: next = max; break;
            default: return 0;
            }
            int32_t v = int32_t(next < min ? min : next > max ? max : next);
            // A key at the limit changes nothing and sends nothing, but is still reported as used.
            // Unlike a drag, each key press that changes the value sends its own message.
            if (v != value) {
                set(v);
                send();
            }
            return 1;
        }
        case FL_FOCUS:
        case FL_UNFOCUS: redraw(); return 1;
        case FL_ENTER:
        case FL_LEAVE: return 1;
        default: return Fl_Widget::handle(event);
        }
    }

private:
    // Changes only the widget's copy. The view learns of the new value through send(), so during a
    // drag BSlider::Value() still returns the old one.
    void set(int32_t v)
    {
        if (v != value) {
            value = v;
            redraw();
        }
    }

    // BSlider::MessageReceived picks this up on the window's thread, stores the value and invokes
    // the control. Ownership of the message passes on with post().
    void send()
    {
        BMessage *message = new BMessage(kSliderMoved);
        message->AddInt32("be:value", value);
        post(fSerial, fOwner, message);
    }

    // The looper is known by number, not by pointer, so a widget that outlasts its window's loop
    // cannot reach a deleted one. The handler pointer is only passed along here and never
    // followed.
    uint64_t fSerial;
    BHandler *fOwner;
    int32_t fPressValue = 0;
    bool fDragging = false;
};

// Base is Fl_Button or Fl_Return_Button, which also reacts to the Enter key. Inherited methods
// need this-> because Base depends on the template parameter.
template <class Base>
class ButtonWidget : public Base {
public:
    ButtonWidget(int x, int y, int w, int h, const char *label, uint64_t serial, BHandler *owner)
        : Base(x, y, w, h), fSerial(serial), fOwner(owner)
    {
        // Copied because label() would keep only the pointer, and the view may replace its own
        // string later.
        this->copy_label(label);
        this->labelsize(12);
        this->callback(on_press, this);
    }

private:
    // FLTK takes a plain function as callback, so the object travels in the data pointer. It must
    // be cast back to exactly the type that the constructor passed.
    static void on_press(Fl_Widget *, void *data)
    {
        ButtonWidget *self = static_cast<ButtonWidget *>(data);
        post(self->fSerial, self->fOwner, new BMessage(kButtonPressed));
    }

    uint64_t fSerial;
    BHandler *fOwner;
};

// One style per byte of the text.
struct TextRun {
    // Only what drawing needs, already turned into FLTK's terms. Equal neighbours are measured and
    // drawn together, so the cost follows the number of style changes and not the length of the
    // text.
    Fl_Font font;
    int size;
    Fl_Color color;
};

// Lays out the text in lines of at most width pixels, breaking after spaces, and draws it when
// asked. Returns the height of the text. Runs on the interface thread.
int layout_text(const std::string &text, const std::vector<TextRun> &runs, int left, int top, int width,
                bool draw)
{
    // Width in pixels of the bytes from from up to, but not including, to. It splits the range
    // wherever font or size changes; colour is left out because it does not affect the width. It
    // leaves FLTK's current font changed.
    auto measure = [&](size_t from, size_t to) {
        double total = 0;
        while (from < to) {
            size_t end = from;
            while (end < to && runs[end].font == runs[from].font && runs[end].size == runs[from].size)
                end++;
            fl_font(runs[from].font, runs[from].size);
            total += fl_width(text.c_str() + from, int(end - from));
            from = end;
        }
        return total;
    };

    int y = top;
    // Finishes one line: finds the tallest ascent and descent among its bytes, draws it if asked,
    // and moves y down by their sum. All pieces of a line share one baseline, so mixed sizes line
    // up at the bottom of the letters.
    auto emit = [&](size_t from, size_t to) {
        // An empty line takes its height from the style where it starts.
        int ascent = 0, descent = 0;
        // Runs at least once, even for an empty line. After a final newline, from equals the
        // text's length and has no style of its own, so the index is held at the last run.
        for (size_t i = from; i < std::max(to, from + 1); i++) {
            const TextRun &run = runs[std::min(i, runs.size() - 1)];
            fl_font(run.font, run.size);
            ascent = std::max(ascent, fl_height() - fl_descent());
            descent = std::max(descent, fl_descent());
        }
        if (draw) {
            // Kept as a double so that fractional widths of successive pieces add up. Only the
            // position handed to fl_draw is cut to a whole pixel.
            double x = left;
            size_t i = from;
            while (i < to) {
                size_t end = i;
                while (end < to && runs[end].font == runs[i].font && runs[end].size == runs[i].size &&
                       runs[end].color == runs[i].color)
                    end++;
                fl_font(runs[i].font, runs[i].size);
                fl_color(runs[i].color);
                fl_draw(text.c_str() + i, int(end - i), int(x), y + ascent);
                x += fl_width(text.c_str() + i, int(end - i));
                i = end;
            }
        }
        y += ascent + descent;
    };

    // Covers empty text, for which the last-run lookup in emit would have no element to find.
    // TextHeight avoids this case by passing a single space.
    if (runs.empty())
        return 0;
    size_t start = 0;
    // The condition is <= so that a text ending in a newline gets its last, empty line: "a\n" has
    // two lines. The loop ends through the break once the end of the text has been laid out.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        size_t lineStart = start;
        double lineWidth = 0;
        size_t word = start;
        while (word < end) {
            size_t wordEnd = word;
            while (wordEnd < end && text[wordEnd] != ' ')
                wordEnd++;
            // Spaces belong to the word before them. They count towards the width of what follows
            // on the line, but not in the test of whether that word itself fits.
            size_t spaceEnd = wordEnd;
            while (spaceEnd < end && text[spaceEnd] == ' ')
                spaceEnd++;
            double wordWidth = measure(word, wordEnd);
            // The first word of a line is never moved down, so a word wider than the whole width
            // gets a line to itself and sticks out instead of looping forever. With a width of
            // 100, a line at 70 and a word of 35, the word starts a new line because 105 exceeds
            // 100.
            if (word > lineStart && lineWidth + wordWidth > width) {
                emit(lineStart, word);
                lineStart = word;
                lineWidth = 0;
            }
            lineWidth += measure(word, spaceEnd);
            word = spaceEnd;
        }
        emit(lineStart, end);
        if (end == text.size())
            break;
        // Steps over the newline, which is neither measured nor drawn but does have its own entry
        // in runs.
        start = end + 1;
    }
    return y - top;
}

class TextWidget : public Fl_Widget {
public:
    TextWidget(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) { box(FL_NO_BOX); }

    // runs must hold exactly one entry per byte of text, as layout_text indexes it by byte offset.
    // Replace both within the same gui_call.
    std::string text;
    std::vector<TextRun> runs;
    // Relative to the widget's corner. The width is that of the text rectangle, which may differ
    // from the widget's, and it decides where lines break.
    int textLeft = 0, textTop = 0, textWidth = 0;

protected:
    void draw() override
    {
        fl_push_clip(x(), y(), w(), h());
        fl_color(color());
        fl_rectf(x(), y(), w(), h());
        layout_text(text, runs, x() + textLeft, y() + textTop, textWidth, true);
        fl_pop_clip();
    }
};

class TabsWidget : public Fl_Tabs {
public:
    TabsWidget(int x, int y, int w, int h, uint64_t serial, BHandler *owner)
        : Fl_Tabs(x, y, w, h), fSerial(serial), fOwner(owner)
    {
        // An Fl_Group's constructor makes it the current group, which would adopt every widget
        // created afterwards. end() stops that, and pages are added explicitly in
        // BTabView::_ContainerFor.
        end();
        callback(on_select, this);
    }

private:
    // FLTK has already switched the page when this runs. The message only lets BTabView bring its
    // own selection into line.
    static void on_select(Fl_Widget *, void *data)
    {
        TabsWidget *self = static_cast<TabsWidget *>(data);
        BMessage *message = new BMessage(kTabSelected);
        message->AddInt32("index", self->find(self->value()));
        post(self->fSerial, self->fOwner, message);
    }

    uint64_t fSerial;
    BHandler *fOwner;
};

// The alert's background: the panel with the darker stripe on the left and the type's icon.
class AlertBackdrop : public Fl_Group {
public:
    AlertBackdrop(int x, int y, int w, int h, alert_type type) : Fl_Group(x, y, w, h), fType(type)
    {
        box(FL_FLAT_BOX);
        color(to_fl(kPanel));
        end();
    }

protected:
    void draw() override
    {
        fl_color(color());
        fl_rectf(x(), y(), w(), h());
        // The stripe covers the left 30 pixels and the icon reaches from 18 to 50, across the
        // stripe's edge. BAlert starts its text at 55 to keep clear of it.
        if (fType != B_EMPTY_ALERT) {
            fl_color(fl_rgb_color(184, 184, 184));
            fl_rectf(x(), y(), 30, h());
            Fl_Color ring = fType == B_STOP_ALERT      ? fl_rgb_color(200, 30, 30)
                            : fType == B_WARNING_ALERT ? fl_rgb_color(230, 170, 0)
                                                       : fl_rgb_color(40, 90, 200);
            fl_color(ring);
            fl_pie(x() + 18, y() + 6, 32, 32, 0, 360);
            fl_color(FL_WHITE);
            // A white disc three pixels smaller on each side leaves the first one visible as a
            // ring.
            fl_pie(x() + 21, y() + 9, 26, 26, 0, 360);
            fl_color(ring);
            fl_font(FL_TIMES_BOLD, 20);
            const char *mark = fType == B_INFO_ALERT || fType == B_IDEA_ALERT ? "i" : "!";
            fl_draw(mark, x() + 18, y() + 6, 32, 32, FL_ALIGN_CENTER);
        }
        // Children come after the background, which would otherwise paint over the text and the
        // buttons.
        draw_children();
    }

private:
    alert_type fType;
};

}  // namespace
#endif  // SORVIL_HAVE_GUI

// Returns 0 for a null string or when nothing can be drawn, so callers should combine it with a
// minimum width. Font and measurement go in one gui_call because FLTK has a single current font,
// which any drawing in between could change.
float BFont::StringWidth(const char *string) const
{
    float width = 0;
#if SORVIL_HAVE_GUI
    if (string != nullptr && gui_start()) {
        gui_call([&] {
            fl_font(fl_font_of(*this), pixels(fSize));
            width = float(fl_width(string));
        });
    }
#else
    (void)string;
#endif
    return width;
}

// --- BSlider -------------------------------------------------------------------------------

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
    // The starting value is 0 brought into the limits: with limits 10 to 50 the slider begins at
    // 10.
    _StoreValue(clamp_value(0, fMin, fMax));
}

BSlider::~BSlider() {}

// The value is stored before Invoke(), so whoever receives the control's message already finds the
// new value. The widget's message is consumed here in any case and does not reach BControl.
void BSlider::MessageReceived(BMessage *message)
{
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

// Clamps first, so Value() stays within the limits for callers and for the widget's messages
// alike. The value must be stored before _Update, which copies it from Value().
void BSlider::SetValue(int32_t value)
{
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

// A null colour leaves the stored one as it was, so the fill can be switched on or off without
// naming the colour again.
void BSlider::UseFillColor(bool useFill, const rgb_color *color)
{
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

// Gives the thumb's centre on screen by running the drawing geometry on the frame in screen
// coordinates. With the frame's top at 100 the bar spans 121 to 127, and the point's y is 124.
BPoint BSlider::ScreenPointForValue(int32_t value) const
{
    BRect frame = ConvertToScreen(Bounds());
    SliderGeometry g = slider_geometry(pixels(frame.left), pixels(frame.top), pixels(frame.Width()) + 1);
    return BPoint(float(slider_position(g, value, fMin, fMax)), float(g.barTop + g.barBottom) / 2);
}

// Makes FLTK objects without gui_call, so it has to be called on the interface thread, as do the
// other _CreateWidget methods. Everything set on the view before this moment reaches the widget
// here.
Fl_Widget *BSlider::_CreateWidget(int x, int y, int w, int h)
{
#if SORVIL_HAVE_GUI
    SliderWidget *widget = new SliderWidget(x, y, w, h, _LooperSerial(), this);
    widget->color(to_fl(ViewColor()));
    widget->label_ = Label();
    widget->minLabel = fMinLabel;
    widget->maxLabel = fMaxLabel;
    widget->min = fMin;
    widget->max = fMax;
    widget->value = Value();
    widget->keyIncrement = fKeyIncrement;
    widget->hashes = fHashMarks;
    widget->hashCount = fHashMarkCount;
    widget->useFill = fUseFill;
    widget->fill = to_fl(fFillColor);
    widget->style = fStyle;
    return widget;
#else
    (void)x;
    (void)y;
    (void)w;
    (void)h;
    return nullptr;
#endif
}

// Before the widget exists there is nothing to do, since _CreateWidget will copy the fields.
// Afterwards the lambda may read them by reference from the interface thread, because gui_call
// keeps this thread waiting until it is done. Limits and thumb style are not in this copy; the
// widget receives them at creation only.
void BSlider::_Update()
{
#if SORVIL_HAVE_GUI
    SliderWidget *widget = static_cast<SliderWidget *>(_Widget());
    if (widget == nullptr)
        return;
    gui_call([&] {
        widget->label_ = Label();
        widget->minLabel = fMinLabel;
        widget->maxLabel = fMaxLabel;
        widget->value = Value();
        widget->keyIncrement = fKeyIncrement;
        widget->hashes = fHashMarks;
        widget->hashCount = fHashMarkCount;
        widget->useFill = fUseFill;
        widget->fill = to_fl(fFillColor);
        widget->redraw();
    });
#endif
}

// --- BButton -------------------------------------------------------------------------------

BButton::BButton(BRect frame, const char *name, const char *label, BMessage *message, uint32_t resizingMode,
                 uint32_t flags)
    : BControl(frame, name, label, message, resizingMode, flags), fDefault(false)
{
}

BButton::~BButton() {}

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
#if SORVIL_HAVE_GUI
    if (Fl_Widget *widget = _Widget()) {
        gui_call([&] {
            widget->copy_label(Label());
            widget->redraw();
        });
    }
#endif
}

// Only recorded. The flag selects the widget's class in _CreateWidget, so it takes effect only
// when set before the widget is made, as BAlert does.
void BButton::MakeDefault(bool isDefault) { fDefault = isDefault; }

Fl_Widget *BButton::_CreateWidget(int x, int y, int w, int h)
{
#if SORVIL_HAVE_GUI
    Fl_Button *button;
    if (fDefault)
        button = new ButtonWidget<Fl_Return_Button>(x, y, w, h, Label(), _LooperSerial(), this);
    else
        button = new ButtonWidget<Fl_Button>(x, y, w, h, Label(), _LooperSerial(), this);
    button->color(to_fl(ViewColor()));
    return button;
#else
    (void)x;
    (void)y;
    (void)w;
    (void)h;
    return nullptr;
#endif
}

// --- BTextView -----------------------------------------------------------------------------

BTextView::BTextView(BRect frame, const char *name, BRect textRect, uint32_t resizingMode, uint32_t flags)
    : BView(frame, name, resizingMode, flags),
      fDefault{*be_plain_font, rgb_color{0, 0, 0, 255}},
      fTextRect(textRect),
      fSelStart(0),
      fSelEnd(0),
      fStylable(false),
      fEditable(true),
      fWrap(true)
{
}

BTextView::~BTextView() {}

// Keeps fStyles at one entry per byte of fText, which drawing and SetFontAndColor rely on. All new
// text starts in the default style, and the old selection is dropped because its offsets need not
// fit. Null counts as empty text.
void BTextView::SetText(const char *text)
{
    fText = text ? text : "";
    fStyles.assign(fText.size(), fDefault);
    fSelStart = fSelEnd = 0;
    _Update();
}

void BTextView::SetWordWrap(bool wrap)
{
    fWrap = wrap;
    _Update();
}

void BTextView::Select(int32_t startOffset, int32_t endOffset)
{
    int32_t length = TextLength();
    fSelStart = clamp_value(startOffset, 0, length);
    // The end is held between the start and the text's length, so a reversed request becomes an
    // empty selection: Select(5, 2) on ten bytes gives 5 and 5.
    fSelEnd = clamp_value(endOffset, fSelStart, length);
}

void BTextView::GetSelection(int32_t *startOffset, int32_t *endOffset) const
{
    if (startOffset != nullptr)
        *startOffset = fSelStart;
    if (endOffset != nullptr)
        *endOffset = fSelEnd;
}

// A stylable view changes only the selected bytes, and nothing when the selection is empty.
// Otherwise the whole text changes, and the default too, so that text set later looks the same.
// Null for font or colour leaves that part untouched.
void BTextView::SetFontAndColor(const BFont *font, uint32_t mode, const rgb_color *color)
{
    size_t from = fStylable ? size_t(fSelStart) : 0;
    size_t to = fStylable ? size_t(fSelEnd) : fStyles.size();
    auto apply = [&](Style &style) {
        if (font != nullptr) {
            if (mode & B_FONT_FAMILY_AND_STYLE)
                style.font.SetFamilyAndStyle(font->Family(), font->Style());
            if (mode & B_FONT_SIZE)
                style.font.SetSize(font->Size());
            // Face is copied with family and style as well, because fl_font_of looks at the face
            // alone; without it such a change would not be seen.
            if (mode & (B_FONT_FACE | B_FONT_FAMILY_AND_STYLE))
                style.font.SetFace(font->Face());
        }
        if (color != nullptr)
            style.color = *color;
    };
    for (size_t i = from; i < to; i++)
        apply(fStyles[i]);
    if (!fStylable)
        apply(fDefault);
    _Update();
}

void BTextView::GetFontAndColor(int32_t offset, BFont *font, rgb_color *color) const
{
    // An offset outside the text gives the nearest byte's style. Empty text has no such byte and
    // gives the default.
    const Style &style =
        fStyles.empty() ? fDefault : fStyles[size_t(clamp_value(offset, 0, TextLength() - 1))];
    if (font != nullptr)
        *font = style.font;
    if (color != nullptr)
        *color = style.color;
}

#if SORVIL_HAVE_GUI
static std::vector<TextRun> text_runs(const std::vector<BTextView::Style> &styles)
{
    std::vector<TextRun> runs;
    runs.reserve(styles.size());
    for (const auto &style : styles)
        runs.push_back(TextRun{fl_font_of(style.font), pixels(style.font.Size()), to_fl(style.color)});
    return runs;
}
#endif

// Runs the same layout as the drawing, only without output, so the height matches what will
// appear. Returns 0 without a display.
float BTextView::TextHeight() const
{
    int height = 0;
#if SORVIL_HAVE_GUI
    if (gui_start()) {
        // Empty text is measured as one space in the default style, which gives the height of a
        // single line. Text and styles are replaced together to keep their lengths equal.
        std::vector<Style> styles = fStyles.empty() ? std::vector<Style>{fDefault} : fStyles;
        std::string text = fText.empty() ? std::string(" ") : fText;
        // The extra pixel comes from inclusive coordinates. Without wrapping the width is so large
        // that no line reaches it, and only newlines break.
        int width = fWrap ? pixels(fTextRect.Width()) + 1 : 1 << 30;
        gui_call([&] { height = layout_text(text, text_runs(styles), 0, 0, width, false); });
    }
#endif
    return float(height);
}

Fl_Widget *BTextView::_CreateWidget(int x, int y, int w, int h)
{
#if SORVIL_HAVE_GUI
    TextWidget *widget = new TextWidget(x, y, w, h);
    widget->color(to_fl(ViewColor()));
    widget->text = fText;
    widget->runs = text_runs(fStyles);
    widget->textLeft = pixels(fTextRect.left);
    widget->textTop = pixels(fTextRect.top);
    widget->textWidth = fWrap ? pixels(fTextRect.Width()) + 1 : 1 << 30;
    return widget;
#else
    (void)x;
    (void)y;
    (void)w;
    (void)h;
    return nullptr;
#endif
}

void BTextView::_Update()
{
#if SORVIL_HAVE_GUI
    TextWidget *widget = static_cast<TextWidget *>(_Widget());
    if (widget == nullptr)
        return;
    gui_call([&] {
        widget->text = fText;
        widget->runs = text_runs(fStyles);
        widget->textWidth = fWrap ? pixels(fTextRect.Width()) + 1 : 1 << 30;
        widget->redraw();
    });
#endif
}

// --- BTab, BTabView ------------------------------------------------------------------------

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
    // Compares the tab object itself. A tab not yet added, or a selection for which TabAt returns
    // null, counts as not selected.
    return fTabView != nullptr && fTabView->TabAt(fTabView->Selection()) == this;
}

BTabView::BTabView(BRect frame, const char *name, button_width, uint32_t resizingMode, uint32_t flags)
    : BView(frame, name, resizingMode, flags), fSelection(0)
{
    SetViewColor(kPanel);
}

// Tabs handed to AddTab belong to this view. Their contents were added as child views and are not
// deleted here.
BTabView::~BTabView()
{
    for (BTab *tab : fTabs)
        delete tab;
}

void BTabView::MessageReceived(BMessage *message)
{
    if (message->what == kTabSelected) {
        // The widget already shows the chosen page, so only the number is stored. Calling Select()
        // would send the same change back to it.
        int32_t index;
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
    // The tab must be in the list before its view becomes a child, because _ContainerFor searches
    // the list to find the page for that view.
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
    // Stored even when no widget exists yet; _ContainerFor then shows the right page as it creates
    // them.
    fSelection = index;
#if SORVIL_HAVE_GUI
    Fl_Tabs *tabs = static_cast<Fl_Tabs *>(_Widget());
    Fl_Group *page = fTabs[size_t(index)]->fPage;
    if (tabs != nullptr && page != nullptr)
        gui_call([&] { tabs->value(page); });
#endif
}

float BTabView::TabHeight() const { return 22.0f; }

// Children's coordinates start below the row of tabs, at the same height where _ContainerFor
// places the pages.
BPoint BTabView::_ChildOrigin(const BView *) const { return BPoint(0, TabHeight()); }

Fl_Widget *BTabView::_CreateWidget(int x, int y, int w, int h)
{
#if SORVIL_HAVE_GUI
    TabsWidget *tabs = new TabsWidget(x, y, w, h, _LooperSerial(), this);
    tabs->color(to_fl(ViewColor()));
    tabs->selection_color(to_fl(ViewColor()));
    return tabs;
#else
    (void)x;
    (void)y;
    (void)w;
    (void)h;
    return nullptr;
#endif
}

// Returns the group in which a child's widget is to be placed: its tab's page, made on the first
// request and reused later, or the tabs widget itself for a child that belongs to no tab. It calls
// FLTK directly and so needs the interface thread.
Fl_Group *BTabView::_ContainerFor(BView *child)
{
#if SORVIL_HAVE_GUI
    Fl_Tabs *tabs = static_cast<Fl_Tabs *>(_Widget());
    if (tabs == nullptr)
        return nullptr;
    for (size_t i = 0; i < fTabs.size(); i++) {
        BTab *tab = fTabs[i];
        if (tab->fView != child)
            continue;
        if (tab->fPage == nullptr) {
            // Each tab's page lies below the tabs; Fl_Tabs takes the gap above it for the tabs.
            int tabHeight = pixels(TabHeight());
            Fl_Group *page = new Fl_Group(tabs->x(), tabs->y() + tabHeight, tabs->w(), tabs->h() - tabHeight);
            page->end();
            page->copy_label(tab->Label());
            page->labelsize(12);
            page->color(to_fl(ViewColor()));
            page->selection_color(to_fl(ViewColor()));
            tabs->add(page);
            // One page is shown and the others are hidden, since all of them occupy the same
            // rectangle.
            if (int32_t(i) == fSelection)
                tabs->value(page);
            else
                page->hide();
            tab->fPage = page;
        }
        return tab->fPage;
    }
    return tabs;
#else
    (void)child;
    return nullptr;
#endif
}

void BTabView::_LabelChanged(BTab *tab)
{
#if SORVIL_HAVE_GUI
    Fl_Widget *tabs = _Widget();
    if (tabs == nullptr || tab->fPage == nullptr)
        return;
    Fl_Group *page = tab->fPage;
    // The label also lives in the tab, so without a page yet nothing is lost: _ContainerFor reads
    // it when it makes one.
    std::string label = tab->Label();
    gui_call([&] {
        page->copy_label(label.c_str());
        tabs->redraw();
    });
#else
    (void)tab;
#endif
}

// --- BAlert --------------------------------------------------------------------------------

struct BAlert::Result {
    // Guards done and which, written on the alert's thread and read in Go() on the caller's. The
    // object is shared by both through a shared_ptr, since the alert may be gone before the caller
    // wakes.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int32_t which = -1;

    // Only the first call sets the answer. This lets the destructor call it with -1
    // unconditionally, without replacing the button that was pressed.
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

// In pixels. Rectangles and ResizeTo take one less, because their coordinates include both ends.
constexpr float kAlertWidth = 310;
constexpr float kButtonHeight = 24;
constexpr float kMargin = 8;

class AlertBackground : public BView {
public:
    AlertBackground(BRect frame, alert_type type)
        : BView(frame, "_background_", B_FOLLOW_ALL, B_WILL_DRAW), fType(type)
    {
        SetViewColor(kPanel);
    }

protected:
    Fl_Widget *_CreateWidget(int x, int y, int w, int h) override
    {
#if SORVIL_HAVE_GUI
        return new AlertBackdrop(x, y, w, h, fType);
#else
        (void)x;
        (void)y;
        (void)w;
        (void)h;
        return nullptr;
#endif
    }

private:
    alert_type fType;
};

}  // namespace

// Creates the views with provisional sizes; _Layout sets the real ones once text can be measured.
// The background is not attached to the window until Go(), so an alert that never runs still owns
// it.
BAlert::BAlert(const char *title, const char *text, const char *button0, const char *button1,
               const char *button2, button_width, alert_type type)
    : BWindow(BRect(0, 0, kAlertWidth - 1, 99), title, B_MODAL_WINDOW_LOOK, B_MODAL_APP_WINDOW_FEEL,
              B_NOT_RESIZABLE | B_NOT_CLOSABLE | B_NOT_ZOOMABLE | B_NOT_MINIMIZABLE),
      fType(type)
{
    float textLeft = type == B_EMPTY_ALERT ? 10 : 55;
    fBackground = new AlertBackground(Bounds(), type);
    BRect textFrame(textLeft, 6, kAlertWidth - 11, 20);
    fTextView = new BTextView(textFrame, "_tv_", BRect(0, 0, textFrame.Width(), textFrame.Height()),
                              B_FOLLOW_ALL, B_WILL_DRAW);
    fTextView->SetText(text);
    fTextView->MakeEditable(false);
    fTextView->SetViewColor(kPanel);
    fBackground->AddChild(fTextView);

    const char *labels[3] = {button0, button1, button2};
    // Stops at the first null label, so later labels are ignored. The position in this array is
    // the number Go() returns.
    for (int32_t i = 0; i < 3 && labels[i] != nullptr; i++) {
        BMessage *message = new BMessage(kAlertButton);
        message->AddInt32("which", i);
        BButton *button = new BButton(BRect(0, 0, 74, kButtonHeight - 1), "_b_", labels[i], message);
        button->SetTarget(this);
        fButtons.push_back(button);
        fBackground->AddChild(button);
    }
    // The last button, which _Layout puts at the far right, is the default. This has to happen
    // before the widgets are made.
    if (!fButtons.empty())
        fButtons.back()->MakeDefault(true);
}

BAlert::~BAlert()
{
    // Wakes Go() with -1 if the window closes without a button press. fResult is empty when Go()
    // was never called.
    if (fResult)
        fResult->Finish(-1);
    // Without a window the background was never added by Go(), so nobody else would delete it.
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
        // Comes after Finish(), because the destructor reports -1 and the first report wins.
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
    // The row of buttons has to clear the lower of text and icon. One line of 14 pixels ends at
    // 20, but the icon ends at 38, so the buttons start at 50 and the alert is 50 + 24 + 8 = 82
    // pixels high.
    float contentBottom = std::max(textFrame.top + textHeight, fType == B_EMPTY_ALERT ? 0.0f : 6.0f + 32);

    float buttonTop = contentBottom + 12;
    float right = kAlertWidth - 1 - kMargin;
    // Placed from right to left, each as wide as its label needs but at least 75 pixels. The first
    // starts from right = 301 and covers 227 to 301; the next ends at 220, leaving six pixels
    // between them.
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
    // Centred across, with a third of the free height above: an 82-pixel alert on a 1024 by 768
    // screen goes to 357, 228. Without a valid screen frame the position stays as it was.
    if (frame.IsValid())
        MoveTo(std::floor((frame.Width() + 1 - kAlertWidth) / 2),
               std::floor((frame.Height() + 1 - height) / 3));
}

// Shows the alert and blocks the calling thread until a button is pressed or the window goes away.
// Returns the button's index, or -1 when there was no answer.
int32_t BAlert::Go()
{
    // The local pointer keeps the result alive after the alert has deleted itself. After Show()
    // only this variable may be used, not a member.
    std::shared_ptr<Result> result = std::make_shared<Result>();
    fResult = result;
    if (!interface_display_available()) {
        // Nobody could ever press a button.
        Quit();
        return -1;
    }
    // Sizes are settled before the background is attached and shown, while this thread may still
    // touch the window.
    _Layout();
    AddChild(fBackground);
    if (!fButtons.empty())
        fButtons.back()->MakeFocus(true);
    Show();
    // From here on the alert belongs to its own thread, which deletes it when a button is pressed.
    std::unique_lock<std::mutex> lock(result->mutex);
    // The condition also covers a button pressed before the wait begins, and wake-ups without
    // cause.
    result->finished.wait(lock, [&] { return result->done; });
    return result->which;
}
