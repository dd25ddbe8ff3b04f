// The toolkit side of the kit classes: every FLTK widget behind a view, and every call that
// makes, changes or reads one. Private to platform/.
//
// Each function runs on the interface thread (at once when called there, else the caller waits)
// and does nothing, or returns nothing, without a display or in a build without the toolkit. A
// widget never calls into its view: it lives on the interface thread, the view on its window's
// thread. What the user does to a widget goes to the view as a message through the window's
// queue (kit_private.h); what the view changes it copies into the widget with these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/interface.h"

class Fl_Widget;
class Fl_Group;

namespace toolkit {

// Plain views and windows. The new widgets are made at (x, y) in window coordinates and belong
// to no group until placed in one.
Fl_Widget *new_view(int x, int y, int w, int h, rgb_color color);
struct WindowLook {
    std::string title;
    rgb_color color;
    bool fixedSize;  // the user cannot resize it
    bool floating;   // above the application's other windows, which still take input
};
// Closing it posts B_QUIT_REQUESTED to the looper with this serial number.
Fl_Widget *new_window(int x, int y, int w, int h, uint64_t serial, const WindowLook &look);
Fl_Group *group_of(Fl_Widget *widget);               // the widget as a container, or null
void place(Fl_Group *container, Fl_Widget *widget);  // adds the widget and redraws
void destroy(Fl_Widget *widget);                     // with every widget inside it
void set_color(Fl_Widget *widget, rgb_color color);
void set_label(Fl_Widget *widget, const char *label);
void set_tooltip(Fl_Widget *widget, const char *text);  // "": none
void focus(Fl_Widget *widget, bool focus);
void redraw(Fl_Widget *widget);
void show(Fl_Widget *window);
void hide(Fl_Widget *window);
void minimize(Fl_Widget *window, bool minimize, bool hidden);
bool window_frame(Fl_Widget *window, BRect *frame);  // where it is on the screen
void move_window(Fl_Widget *window, int x, int y);
void resize_window(Fl_Widget *window, int w, int h, bool fixedSize);
bool screen_frame(int32_t screen, BRect *frame);

// Text measures, in pixels.
float string_width(const BFont &font, const char *string);
float text_height(const std::string &text, const std::vector<BTextView::Style> &styles, int width);

// A slider: the view's state as the widget shows it.
struct SliderLook {
    std::string label, minLabel, maxLabel;
    int32_t min, max, value, keyIncrement;
    hash_mark_location hashes;
    int32_t hashCount;
    bool useFill;
    rgb_color fill, color;
    thumb_style style;
};
// The slider posts kSliderMoved to owner.
Fl_Widget *new_slider(int x, int y, int w, int h, uint64_t serial, BHandler *owner, const SliderLook &look);
void set_slider(Fl_Widget *slider, const SliderLook &look);
// The centre of the thumb at this value, for a slider whose frame on the screen is this.
BPoint slider_point(BRect screenFrame, int32_t value, int32_t min, int32_t max);

// A push button; the default one also answers Return. It posts kButtonPressed to owner.
Fl_Widget *new_button(int x, int y, int w, int h, uint64_t serial, BHandler *owner, const char *label,
                      bool isDefault, rgb_color color);

// A text view's text, laid out in lines of at most width pixels from (left, top) of the view.
struct TextLook {
    std::string text;
    std::vector<BTextView::Style> styles;  // one per byte of the text
    int left, top, width;
    rgb_color color;
};
Fl_Widget *new_text(int x, int y, int w, int h, const TextLook &look);
void set_text(Fl_Widget *text, const TextLook &look);

// Tabs across the top, each with its page below them; selecting one posts kTabSelected with
// the tab's index to owner.
Fl_Widget *new_tabs(int x, int y, int w, int h, uint64_t serial, BHandler *owner, rgb_color color);
// A new page for a tab, below the tabs; shown when selected.
Fl_Group *new_tab_page(Fl_Widget *tabs, int tabHeight, const char *label, rgb_color color, bool selected);
void select_tab(Fl_Widget *tabs, Fl_Group *page);
void set_tab_label(Fl_Widget *tabs, Fl_Group *page, const char *label);

// An alert's background: the panel, with the darker stripe and the type's icon on the left.
Fl_Widget *new_alert_backdrop(int x, int y, int w, int h, alert_type type, rgb_color panel);

}  // namespace toolkit
