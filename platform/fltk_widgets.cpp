// The FLTK widgets behind the kit's views, how they draw and take input, and every call the
// kit classes make into FLTK (fltk_widgets.h). All of it runs on the interface thread.

#include "platform/fltk_widgets.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/fltk_thread.h"
#include "platform/kit_private.h"

#if SORVIL_HAVE_GUI
#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Tabs.H>
#include <FL/fl_draw.H>
#endif

namespace {

// Where the parts of a slider lie in its frame (x, y, w: the frame in pixels).
struct SliderGeometry {
    // barLeft and barRight are the columns of the thumb's centre at the lowest and highest value,
    // both inclusive.
    int barLeft, barRight, barTop, barBottom;
    int thumbHalf, thumbTop, thumbBottom;
    int labelBase, hashTop, hashBottom, limitBase;
};

SliderGeometry slider_geometry(int x, int y, int w)
{
    // Only the width stretches the slider; heights are fixed offsets from the top. With x = 0 and
    // w = 200 the bar runs from 8 to 191, which leaves room for half a thumb at either end.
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

// The column of the thumb's centre for a value, pinned to the limits first. Drawing and
// slider_point() both use it, so a point computed for the screen falls where the thumb is drawn.
int slider_position(const SliderGeometry &g, int32_t value, int32_t min, int32_t max)
{
    // Also keeps the division below from dividing by zero when the limits are equal.
    if (max <= min)
        return g.barLeft;
    int64_t span = g.barRight - g.barLeft;
    int64_t range = int64_t(max) - min;
    // Adding half the range rounds to the nearest pixel. On a bar from 8 to 191, value 50 of
    // 0..100 gives (50 * 183 + 50) / 100 = 92, so column 100. The 64-bit product leaves room for
    // limits as far apart as int32_t allows.
    return g.barLeft + int(((int64_t(clamp_value(value, min, max)) - min) * span + range / 2) / range);
}

// The inverse of slider_position(), for the mouse. Where the range has more steps than the bar has
// pixels, some values cannot be reached by pointing, only by keys or by SetValue.
[[maybe_unused]] int32_t slider_value_at(const SliderGeometry &g, int x, int32_t min, int32_t max)
{
    int64_t span = g.barRight - g.barLeft;
    // A frame 17 pixels wide or less has no bar left (3 + 5 and 4 + 5 pixels go to the margins),
    // and the division below needs a positive span.
    if (span <= 0 || max <= min)
        return min;
    int64_t offset = x < g.barLeft ? 0 : x > g.barRight ? span : x - g.barLeft;
    int64_t range = int64_t(max) - min;
    // Rounds to the nearest value: column 100 on the bar from 8 to 191 gives (92 * 100 + 91) / 183
    // = 50, the value that slider_position() puts there.
    return int32_t(min + (offset * range + span / 2) / span);
}

}  // namespace

#if SORVIL_HAVE_GUI
namespace {

Fl_Color to_fl(rgb_color c) { return fl_rgb_color(c.red, c.green, c.blue); }

// Only the bold and italic bits of the face count; the family is Helvetica whatever the font says.
// Measuring and drawing both come through here, so they agree.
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
    interface_post_to(serial, handler, message);
}

// A plain view: its view colour, with its children's widgets inside.
class ViewGroup : public Fl_Group {
public:
    ViewGroup(int x, int y, int w, int h, rgb_color color) : Fl_Group(x, y, w, h)
    {
        box(FL_FLAT_BOX);
        this->color(to_fl(color));
        // An Fl_Group makes itself the current group when constructed; end() undoes that, so
        // widgets made later are not added to it unasked.
        end();
    }
};

// The window's own widget. Closing it asks the window to quit, as the close box does on BeOS;
// FLTK's closing on Escape is not passed on.
class NativeWindow : public Fl_Double_Window {
public:
    NativeWindow(int x, int y, int w, int h, const char *title, uint64_t serial)
        : Fl_Double_Window(x, y, w, h), fSerial(serial)
    {
        // FLTK's plain label() keeps only the pointer, and the title belongs to the caller, so it
        // is copied.
        copy_label(title);
        end();
        // Replaces FLTK's own callback, which would hide the window at once. Here it stays up
        // until the kit's side acts on the message.
        callback(on_close, this);
    }

private:
    static void on_close(Fl_Widget *, void *data)
    {
        // FLTK calls the same callback for the close box and for an Escape that no widget used;
        // the current event tells them apart.
        if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape)
            return;
        interface_post_to(static_cast<NativeWindow *>(data)->fSerial, nullptr,
                          new BMessage(B_QUIT_REQUESTED));
    }

    uint64_t fSerial;
};

// Draws from its own copy of the slider's look and never reads the BSlider. Input changes value
// here first, and the owner learns of it by a kSliderMoved message; changes from the owner's side
// come back through Apply().
class SliderWidget : public Fl_Widget {
public:
    SliderWidget(int x, int y, int w, int h, uint64_t serial, BHandler *owner)
        : Fl_Widget(x, y, w, h), fSerial(serial), fOwner(owner)
    {
        box(FL_NO_BOX);
    }

    // Replaces the whole look at once. The drag's own state is left alone, so a drag goes on
    // across an Apply(): the next mouse event sets value from the pointer again.
    void Apply(const toolkit::SliderLook &look)
    {
        color(to_fl(look.color));
        label_ = look.label;
        minLabel = look.minLabel;
        maxLabel = look.maxLabel;
        min = look.min;
        max = look.max;
        value = look.value;
        keyIncrement = look.keyIncrement;
        hashes = look.hashes;
        hashCount = look.hashCount;
        useFill = look.useFill;
        fill = to_fl(look.fill);
        style = look.style;
        redraw();
    }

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
        // Worked out anew at each draw from the present frame, so a resized widget has no stored
        // layout to go stale.
        SliderGeometry g = slider_geometry(x(), y(), w());
        Fl_Color dark = fl_rgb_color(128, 128, 128);
        Fl_Color light = fl_rgb_color(255, 255, 255);
        fl_push_clip(x(), y(), w(), h());
        // The widget has no box, so FLTK paints nothing beneath it. Without this fill the thumb's
        // earlier positions would stay visible.
        fl_color(color());
        fl_rectf(x(), y(), w(), h());

        fl_font(FL_HELVETICA, 12);
        fl_color(FL_BLACK);
        fl_draw(label_.c_str(), x() + 3, g.labelBase);
        if (Fl::focus() == this) {
            fl_color(fl_rgb_color(0, 0, 229));
            // fl_width() measures in the current font, so the focus underline has to be drawn
            // before the smaller font of the limit labels is chosen.
            fl_xyline(x() + 3, g.labelBase + 2, x() + 3 + int(fl_width(label_.c_str())));
        }

        int pos = slider_position(g, value, min, max);
        fl_color(fl_rgb_color(200, 200, 200));
        fl_rectf(g.barLeft, g.barTop, g.barRight - g.barLeft + 1, g.barBottom - g.barTop + 1);
        // The fill covers barLeft + 1 up to pos. At the maximum it reaches the bar's right edge,
        // which is why the edge lines are drawn after it.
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

        // One mark alone would divide by zero below. Three marks on a bar from 8 to 191 stand at
        // 8, 99 and 191: the first and last fall on the ends of the bar.
        if (hashCount > 1) {
            for (int32_t i = 0; i < hashCount; i++) {
                int hx = g.barLeft + int(int64_t(i) * (g.barRight - g.barLeft) / (hashCount - 1));
                // The location is tested bit by bit, so a value with both bits set draws marks on
                // both sides.
                if (hashes & B_HASH_MARKS_BOTTOM) {
                    fl_color(dark);
                    fl_yxline(hx, g.hashTop, g.hashBottom);
                    fl_color(light);
                    fl_yxline(hx + 1, g.hashTop, g.hashBottom);
                }
                if (hashes & B_HASH_MARKS_TOP) {
                    fl_color(dark);
                    // These marks lie from y + 16 to y + 19, within the height of the block thumb,
                    // which is drawn later and covers a mark it stands on.
                    fl_yxline(hx, g.barTop - 5, g.barTop - 2);
                }
            }
        }

        fl_font(FL_HELVETICA, 11);
        fl_color(FL_BLACK);
        fl_draw(minLabel.c_str(), x() + 3, g.limitBase);
        // Measured after the change to size 11, so that the label ends 4 pixels short of the right
        // edge.
        int maxWidth = int(fl_width(maxLabel.c_str()));
        fl_draw(maxLabel.c_str(), x() + w() - 4 - maxWidth, g.limitBase);

        // The thumb comes last, over bar and marks. Any style other than the block gets the
        // triangle, its tip at the top of the bar and its base at thumbBottom.
        if (style == B_BLOCK_THUMB) {
            fl_draw_box(FL_UP_BOX, pos - g.thumbHalf, g.thumbTop, 2 * g.thumbHalf + 1,
                        g.thumbBottom - g.thumbTop + 1, to_fl(kPanelColor));
            fl_color(dark);
            fl_yxline(pos, g.thumbTop + 4, g.thumbBottom - 4);
        } else {
            fl_color(to_fl(kPanelColor));
            fl_polygon(pos, g.barTop, pos - g.thumbHalf, g.thumbBottom, pos + g.thumbHalf, g.thumbBottom);
            fl_color(dark);
            fl_loop(pos, g.barTop, pos - g.thumbHalf, g.thumbBottom, pos + g.thumbHalf, g.thumbBottom);
        }
        fl_pop_clip();
    }

    // Returns 1 for the events it uses. FLTK sends the drag and release to the widget that took
    // the push, so the 1 for FL_PUSH is what makes dragging work.
    int handle(int event) override
    {
        SliderGeometry g = slider_geometry(x(), y(), w());
        switch (event) {
        case FL_PUSH:
            if (Fl::event_button() != FL_LEFT_MOUSE)
                return 0;
            if (Fl::visible_focus())
                take_focus();
            // Kept before set() changes value, for the comparison on release.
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
                // Compares with the value before the press, so a drag from 50 to 70 and back to 50
                // sends nothing.
                if (value != fPressValue)
                    send();
            }
            return 1;
        case FL_KEYBOARD: {
            // 64 bits, so that a step beyond the largest or smallest int32_t does not wrap round
            // before it is pinned to the limits.
            int64_t next = value;
            switch (Fl::event_key()) {
            case FL_Left:
            case FL_Down: next -= keyIncrement; break;
            case FL_Right:
            case FL_Up: next += keyIncrement; break;
            case FL_Home: next = min; break;
            case FL_End: next = max; break;
            // An unused key is refused, which lets FLTK offer it elsewhere, as it does with Tab to
            // move the focus.
            default: return 0;
            }
            int32_t v = int32_t(next < min ? min : next > max ? max : next);
            // A key has no release to wait for, so each change is sent at once. At a limit the
            // value stays the same and nothing goes out.
            if (v != value) {
                set(v);
                send();
            }
            return 1;
        }
        // Returning 1 accepts the focus; the redraw adds or removes the line under the label.
        case FL_FOCUS:
        case FL_UNFOCUS: redraw(); return 1;
        case FL_ENTER:
        case FL_LEAVE: return 1;
        default: return Fl_Widget::handle(event);
        }
    }

private:
    // Changes only what is shown. The owner hears nothing until send(), so a drag in progress is
    // visible here alone.
    void set(int32_t v)
    {
        if (v != value) {
            value = v;
            redraw();
        }
    }

    void send()
    {
        // The value travels in the message, so the owner gets the one that was current when it was
        // sent, even if the slider has moved since.
        BMessage *message = new BMessage(kSliderMoved);
        message->AddInt32("be:value", value);
        post(fSerial, fOwner, message);
    }

    uint64_t fSerial;
    // Only handed on with the message; the widget does not call into its owner.
    BHandler *fOwner;
    int32_t fPressValue = 0;
    bool fDragging = false;
};

// A template, so that the default button (Fl_Return_Button) and the plain one (Fl_Button) share
// one way of reporting a press.
template <class Base>
class ButtonWidget : public Base {
public:
    ButtonWidget(int x, int y, int w, int h, const char *label, uint64_t serial, BHandler *owner)
        : Base(x, y, w, h), fSerial(serial), fOwner(owner)
    {
        this->copy_label(label);
        this->labelsize(12);
        this->callback(on_press, this);
    }

private:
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
    Fl_Font font;
    int size;
    Fl_Color color;
};

// Lays out the text in lines of at most width pixels, breaking after spaces, and draws it when
// asked. Returns the height of the text. Runs on the interface thread.
int layout_text(const std::string &text, const std::vector<TextRun> &runs, int left, int top, int width,
                bool draw)
{
    // The width of bytes from..to, added up over stretches of one font and size; colour does not
    // matter here. It indexes runs by byte offset, so runs needs an entry for every byte of text.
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

    // The top of the next line. emit() moves it on whether or not it draws, so measured and drawn
    // text have the same height.
    int y = top;
    auto emit = [&](size_t from, size_t to) {
        // An empty line takes its height from the style where it starts.
        int ascent = 0, descent = 0;
        for (size_t i = from; i < std::max(to, from + 1); i++) {
            // An empty line at the end starts one past the last style: in "ab\n" it starts at 3
            // and takes style 2.
            const TextRun &run = runs[std::min(i, runs.size() - 1)];
            fl_font(run.font, run.size);
            // The largest ascent and descent are taken separately, so that text of different sizes
            // shares one baseline.
            ascent = std::max(ascent, fl_height() - fl_descent());
            descent = std::max(descent, fl_descent());
        }
        if (draw) {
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
                // x keeps the fractions of the widths and drops them only for the call that draws,
                // so rounding does not add up along the line.
                x += fl_width(text.c_str() + i, int(end - i));
                i = end;
            }
        }
        y += ascent + descent;
    };

    // Without styles there is no font to measure with, and runs.size() - 1 in emit() would wrap
    // round.
    if (runs.empty())
        return 0;
    size_t start = 0;
    // start may equal the size, so text that ends in a newline gets an empty last line: "a\n"
    // makes two lines.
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
            // The spaces after a word belong to it and stay on its line. Leading spaces count as
            // an empty word with spaces after it, so the loop always moves forward.
            size_t spaceEnd = wordEnd;
            while (spaceEnd < end && text[spaceEnd] == ' ')
                spaceEnd++;
            double wordWidth = measure(word, wordEnd);
            // Only the word itself must fit; its trailing spaces may hang over the edge. With a
            // width of 100 and 60 used, a word of 40 still fits. The first word of a line is never
            // moved, however wide, as that would only put an empty line before it.
            if (word > lineStart && lineWidth + wordWidth > width) {
                emit(lineStart, word);
                lineStart = word;
                lineWidth = 0;
            }
            lineWidth += measure(word, spaceEnd);
            word = spaceEnd;
        }
        // Puts out the rest of the paragraph, or an empty line when two newlines follow each
        // other.
        emit(lineStart, end);
        if (end == text.size())
            break;
        start = end + 1;
    }
    return y - top;
}

std::vector<TextRun> text_runs(const std::vector<BTextView::Style> &styles)
{
    std::vector<TextRun> runs;
    runs.reserve(styles.size());
    // One run for each style, in the same order, which keeps the byte offsets of layout_text()
    // valid.
    for (const auto &style : styles)
        runs.push_back(TextRun{fl_font_of(style.font), pixels(style.font.Size()), to_fl(style.color)});
    return runs;
}

class TextWidget : public Fl_Widget {
public:
    TextWidget(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) { box(FL_NO_BOX); }

    // Text and runs are replaced together, because layout_text() indexes one by the other.
    // Converting the styles here saves doing it at each draw.
    void Apply(const toolkit::TextLook &look)
    {
        color(to_fl(look.color));
        text = look.text;
        runs = text_runs(look.styles);
        textLeft = look.left;
        textTop = look.top;
        textWidth = look.width;
        redraw();
    }

    std::string text;
    std::vector<TextRun> runs;
    int textLeft = 0, textTop = 0, textWidth = 0;

protected:
    void draw() override
    {
        fl_push_clip(x(), y(), w(), h());
        fl_color(color());
        fl_rectf(x(), y(), w(), h());
        // The same routine as text_height() uses, so text given the same width breaks into the
        // same lines here as when it was measured.
        layout_text(text, runs, x() + textLeft, y() + textTop, textWidth, true);
        fl_pop_clip();
    }
};

class TabsWidget : public Fl_Tabs {
public:
    TabsWidget(int x, int y, int w, int h, uint64_t serial, BHandler *owner)
        : Fl_Tabs(x, y, w, h), fSerial(serial), fOwner(owner)
    {
        end();
        callback(on_select, this);
    }

private:
    static void on_select(Fl_Widget *, void *data)
    {
        TabsWidget *self = static_cast<TabsWidget *>(data);
        BMessage *message = new BMessage(kTabSelected);
        // The page's place among the children, which is the order in which new_tab_page() added
        // them.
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
        color(to_fl(kPanelColor));
        end();
    }

protected:
    void draw() override
    {
        fl_color(color());
        fl_rectf(x(), y(), w(), h());
        if (fType != B_EMPTY_ALERT) {
            fl_color(fl_rgb_color(184, 184, 184));
            fl_rectf(x(), y(), 30, h());
            Fl_Color ring = fType == B_STOP_ALERT      ? fl_rgb_color(200, 30, 30)
                            : fType == B_WARNING_ALERT ? fl_rgb_color(230, 170, 0)
                                                       : fl_rgb_color(40, 90, 200);
            // A disc of 32 pixels with a white one of 26 on top leaves a ring 3 pixels wide. It
            // starts at x + 18 and so reaches over the edge of the 30-pixel stripe.
            fl_color(ring);
            fl_pie(x() + 18, y() + 6, 32, 32, 0, 360);
            fl_color(FL_WHITE);
            fl_pie(x() + 21, y() + 9, 26, 26, 0, 360);
            fl_color(ring);
            fl_font(FL_TIMES_BOLD, 20);
            const char *mark = fType == B_INFO_ALERT || fType == B_IDEA_ALERT ? "i" : "!";
            fl_draw(mark, x() + 18, y() + 6, 32, 32, FL_ALIGN_CENTER);
        }
        // This draw() takes the place of Fl_Group's, so the text and buttons inside appear only
        // because they are drawn here, after the background.
        draw_children();
    }

private:
    alert_type fType;
};

}  // namespace
#endif  // SORVIL_HAVE_GUI

namespace toolkit {

#if SORVIL_HAVE_GUI

namespace {

// Makes a widget that no group takes in by itself (FLTK adds new widgets to the current group).
template <class Widget, class... Args>
Widget *make(Args &&...args)
{
    // A new group makes itself current, so the reset is repeated after construction; otherwise the
    // next widget could land in it.
    Fl_Group::current(nullptr);
    Widget *widget = new Widget(std::forward<Args>(args)...);
    Fl_Group::current(nullptr);
    return widget;
}

// A null widget is passed over, so callers need not check whether one was made. gui_call() waits
// until fn has run, which is why the callers' lambdas may capture by reference.
template <class Fn>
void on_widget(Fl_Widget *widget, Fn fn)
{
    if (widget != nullptr)
        gui_call([&] { fn(); });
}

}  // namespace

Fl_Widget *new_view(int x, int y, int w, int h, rgb_color color)
{
    // Stays null when gui_call() could not run the work, as with the other functions here that
    // make widgets. They do not start the interface thread themselves.
    Fl_Widget *view = nullptr;
    gui_call([&] { view = make<ViewGroup>(x, y, w, h, color); });
    return view;
}

Fl_Widget *new_window(int x, int y, int w, int h, uint64_t serial, const WindowLook &look)
{
    NativeWindow *window = nullptr;
    gui_call([&] {
        window = make<NativeWindow>(x, y, w, h, look.title.c_str(), serial);
        window->color(to_fl(look.color));
        // Equal smallest and largest sizes keep the user from resizing the window.
        if (look.fixedSize)
            window->size_range(w, h, w, h);
        // FLTK heeds this only if it is set before the window is first shown.
        if (look.floating)
            window->set_non_modal();
    });
    return window;
}

Fl_Group *group_of(Fl_Widget *widget) { return widget != nullptr ? widget->as_group() : nullptr; }

void place(Fl_Group *container, Fl_Widget *widget)
{
    if (container != nullptr && widget != nullptr) {
        gui_call([&] {
            // From here on the container owns the widget and deletes it along with itself.
            container->add(widget);
            container->redraw();
        });
    }
}

void destroy(Fl_Widget *widget)
{
    on_widget(widget, [&] {
        // Taken out first, so that the parent keeps no pointer to it. Widgets still inside a
        // deleted group are deleted by FLTK too, so pointers to them must not be used afterwards.
        if (Fl_Group *parent = widget->parent())
            parent->remove(widget);
        delete widget;
    });
}

void set_color(Fl_Widget *widget, rgb_color color)
{
    on_widget(widget, [&] {
        widget->color(to_fl(color));
        widget->redraw();
    });
}

void set_label(Fl_Widget *widget, const char *label)
{
    on_widget(widget, [&] {
        widget->copy_label(label);
        widget->redraw();
    });
}

void set_tooltip(Fl_Widget *widget, const char *text)
{
    // An empty text removes the tooltip. text is read here and must not be null.
    on_widget(widget, [&] { widget->copy_tooltip(*text ? text : nullptr); });
}

void focus(Fl_Widget *widget, bool focus)
{
    on_widget(widget, [&] {
        // Giving up the focus touches it only when this widget holds it, so another widget's focus
        // is not lost.
        if (focus)
            widget->take_focus();
        else if (Fl::focus() == widget)
            Fl::focus(nullptr);
    });
}

void redraw(Fl_Widget *widget)
{
    on_widget(widget, [&] { widget->redraw(); });
}

void show(Fl_Widget *window)
{
    on_widget(window, [&] { window->show(); });
}

void hide(Fl_Widget *window)
{
    on_widget(window, [&] { window->hide(); });
}

void minimize(Fl_Widget *window, bool minimize, bool hidden)
{
    on_widget(window, [&] {
        // A hidden window is not brought up by ending its minimized state; showing it is left to
        // show().
        if (minimize)
            static_cast<Fl_Window *>(window)->iconize();
        else if (!hidden)
            window->show();  // maps an iconified window again and raises it
    });
}

bool window_frame(Fl_Widget *window, BRect *frame)
{
    if (window == nullptr)
        return false;
    // A BRect includes its right and bottom edges: a window 100 wide at x = 0 has right = 99. When
    // this gives false, *frame is unchanged.
    return gui_call([&] {
        *frame =
            BRect(window->x(), window->y(), window->x() + window->w() - 1, window->y() + window->h() - 1);
    });
}

void move_window(Fl_Widget *window, int x, int y)
{
    on_widget(window, [&] { window->position(x, y); });
}

void resize_window(Fl_Widget *window, int w, int h, bool fixedSize)
{
    on_widget(window, [&] {
        window->size(w, h);
        // The old limits would still name the former size, so they move with it.
        if (fixedSize)
            static_cast<Fl_Window *>(window)->size_range(w, h, w, h);
    });
}

bool screen_frame(int32_t screen, BRect *frame)
{
    // Starts the interface thread if need be, since the screen can be asked about before there is
    // a window. string_width() and text_height() do the same.
    if (!gui_start())
        return false;
    return gui_call([&] {
        int x, y, w, h;
        Fl::screen_xywh(x, y, w, h, int(screen));
        *frame = BRect(x, y, x + w - 1, y + h - 1);
    });
}

float string_width(const BFont &font, const char *string)
{
    float width = 0;
    if (string != nullptr && gui_start()) {
        gui_call([&] {
            fl_font(fl_font_of(font), pixels(font.Size()));
            width = float(fl_width(string));
        });
    }
    return width;
}

float text_height(const std::string &text, const std::vector<BTextView::Style> &styles, int width)
{
    int height = 0;
    // The same layout with drawing off; only the height is kept, and it stays 0 without a display.
    if (gui_start())
        gui_call([&] { height = layout_text(text, text_runs(styles), 0, 0, width, false); });
    return float(height);
}

Fl_Widget *new_slider(int x, int y, int w, int h, uint64_t serial, BHandler *owner, const SliderLook &look)
{
    SliderWidget *slider = nullptr;
    gui_call([&] {
        slider = make<SliderWidget>(x, y, w, h, serial, owner);
        // Applied in the same call that makes it, so the widget is not drawn with its default
        // values first.
        slider->Apply(look);
    });
    return slider;
}

void set_slider(Fl_Widget *slider, const SliderLook &look)
{
    // The cast is unchecked: the widget must be one that new_slider() made.
    on_widget(slider, [&] { static_cast<SliderWidget *>(slider)->Apply(look); });
}

Fl_Widget *new_button(int x, int y, int w, int h, uint64_t serial, BHandler *owner, const char *label,
                      bool isDefault, rgb_color color)
{
    Fl_Button *button = nullptr;
    gui_call([&] {
        if (isDefault)
            button = make<ButtonWidget<Fl_Return_Button>>(x, y, w, h, label, serial, owner);
        else
            button = make<ButtonWidget<Fl_Button>>(x, y, w, h, label, serial, owner);
        button->color(to_fl(color));
    });
    return button;
}

Fl_Widget *new_text(int x, int y, int w, int h, const TextLook &look)
{
    TextWidget *text = nullptr;
    gui_call([&] {
        text = make<TextWidget>(x, y, w, h);
        text->Apply(look);
    });
    return text;
}

void set_text(Fl_Widget *text, const TextLook &look)
{
    on_widget(text, [&] { static_cast<TextWidget *>(text)->Apply(look); });
}

Fl_Widget *new_tabs(int x, int y, int w, int h, uint64_t serial, BHandler *owner, rgb_color color)
{
    TabsWidget *tabs = nullptr;
    gui_call([&] {
        tabs = make<TabsWidget>(x, y, w, h, serial, owner);
        tabs->color(to_fl(color));
        // The selected tab takes its shade from selection_color, so it is set to match the rest.
        tabs->selection_color(to_fl(color));
    });
    return tabs;
}

Fl_Group *new_tab_page(Fl_Widget *tabs, int tabHeight, const char *label, rgb_color color, bool selected)
{
    Fl_Group *page = nullptr;
    if (tabs == nullptr)
        return nullptr;
    gui_call([&] {
        // Each tab's page lies below the tabs; Fl_Tabs takes the gap above it for the tabs.
        Fl_Tabs *group = static_cast<Fl_Tabs *>(tabs);
        // The page ends level with the tabs widget: at y = 10 and 200 high, with tabs of 25, it
        // starts at 35 and is 175 high.
        page = make<Fl_Group>(group->x(), group->y() + tabHeight, group->w(), group->h() - tabHeight);
        page->end();
        page->copy_label(label);
        page->labelsize(12);
        page->color(to_fl(color));
        page->selection_color(to_fl(color));
        group->add(page);
        // The pages lie over one another, so those not selected are hidden. Selecting works only
        // on a child, hence after add().
        if (selected)
            group->value(page);
        else
            page->hide();
    });
    return page;
}

void select_tab(Fl_Widget *tabs, Fl_Group *page)
{
    // Setting the value from code does not run the callback, so no kTabSelected message comes back
    // from this.
    if (page != nullptr)
        on_widget(tabs, [&] { static_cast<Fl_Tabs *>(tabs)->value(page); });
}

void set_tab_label(Fl_Widget *tabs, Fl_Group *page, const char *label)
{
    if (page != nullptr) {
        on_widget(tabs, [&] {
            page->copy_label(label);
            // The label belongs to the page, but it is the tabs widget that draws it.
            tabs->redraw();
        });
    }
}

Fl_Widget *new_alert_backdrop(int x, int y, int w, int h, alert_type type, rgb_color panel)
{
    Fl_Widget *backdrop = nullptr;
    gui_call([&] {
        backdrop = make<AlertBackdrop>(x, y, w, h, type);
        backdrop->color(to_fl(panel));
    });
    return backdrop;
}

#else  // without the toolkit nothing is drawn, and there is nothing to measure

// The same signatures without FLTK: widgets are null, sizes 0 and queries false with their results
// unset, just as when no display can be opened.
Fl_Widget *new_view(int, int, int, int, rgb_color) { return nullptr; }
Fl_Widget *new_window(int, int, int, int, uint64_t, const WindowLook &) { return nullptr; }
Fl_Group *group_of(Fl_Widget *) { return nullptr; }
void place(Fl_Group *, Fl_Widget *) {}
void destroy(Fl_Widget *) {}
void set_color(Fl_Widget *, rgb_color) {}
void set_label(Fl_Widget *, const char *) {}
void set_tooltip(Fl_Widget *, const char *) {}
void focus(Fl_Widget *, bool) {}
void redraw(Fl_Widget *) {}
void show(Fl_Widget *) {}
void hide(Fl_Widget *) {}
void minimize(Fl_Widget *, bool, bool) {}
bool window_frame(Fl_Widget *, BRect *) { return false; }
void move_window(Fl_Widget *, int, int) {}
void resize_window(Fl_Widget *, int, int, bool) {}
bool screen_frame(int32_t, BRect *) { return false; }
float string_width(const BFont &, const char *) { return 0; }
float text_height(const std::string &, const std::vector<BTextView::Style> &, int) { return 0; }
Fl_Widget *new_slider(int, int, int, int, uint64_t, BHandler *, const SliderLook &) { return nullptr; }
void set_slider(Fl_Widget *, const SliderLook &) {}
Fl_Widget *new_button(int, int, int, int, uint64_t, BHandler *, const char *, bool, rgb_color)
{
    return nullptr;
}
Fl_Widget *new_text(int, int, int, int, const TextLook &) { return nullptr; }
void set_text(Fl_Widget *, const TextLook &) {}
Fl_Widget *new_tabs(int, int, int, int, uint64_t, BHandler *, rgb_color) { return nullptr; }
Fl_Group *new_tab_page(Fl_Widget *, int, const char *, rgb_color, bool) { return nullptr; }
void select_tab(Fl_Widget *, Fl_Group *) {}
void set_tab_label(Fl_Widget *, Fl_Group *, const char *) {}
Fl_Widget *new_alert_backdrop(int, int, int, int, alert_type, rgb_color) { return nullptr; }

#endif  // SORVIL_HAVE_GUI

BPoint slider_point(BRect screenFrame, int32_t value, int32_t min, int32_t max)
{
    // Uses the geometry the widget draws with, but in screen coordinates. Width() is right minus
    // left, hence the + 1: edges 0 and 199 make 200 pixels. The point lies in the middle of the
    // bar, 24 below the top.
    SliderGeometry g =
        slider_geometry(pixels(screenFrame.left), pixels(screenFrame.top), pixels(screenFrame.Width()) + 1);
    return BPoint(float(slider_position(g, value, min, max)), float(g.barTop + g.barBottom) / 2);
}

}  // namespace toolkit
