// The kits' plain types and constants: colours, points, rectangles, message codes and the
// flags and styles of windows, views and controls.
#pragma once

#include <cstdint>

// Message codes of the kits.
enum : uint32_t {
    B_QUIT_REQUESTED = 0x5F515251,  // '_QRQ'
};

struct rgb_color {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
    uint8_t alpha;
};

inline bool operator==(const rgb_color &a, const rgb_color &b)
{
    return a.red == b.red && a.green == b.green && a.blue == b.blue && a.alpha == b.alpha;
}

struct BPoint {
    float x;
    float y;
    BPoint(float px = 0, float py = 0) : x(px), y(py) {}
};

// Coordinates are inclusive at both ends, as on BeOS: a rectangle from 0 to 240 is 241 pixels wide.
struct BRect {
    float left;
    float top;
    float right;
    float bottom;

    BRect() : left(0), top(0), right(-1), bottom(-1) {}
    BRect(float l, float t, float r, float b) : left(l), top(t), right(r), bottom(b) {}

    float Width() const { return right - left; }
    float Height() const { return bottom - top; }
    bool IsValid() const { return left <= right && top <= bottom; }
    BPoint LeftTop() const { return BPoint(left, top); }
    bool Contains(BPoint p) const { return p.x >= left && p.x <= right && p.y >= top && p.y <= bottom; }

    BRect &InsetBy(float dx, float dy)
    {
        left += dx;
        top += dy;
        right -= dx;
        bottom -= dy;
        return *this;
    }
    BRect &OffsetBy(float dx, float dy)
    {
        left += dx;
        top += dy;
        right += dx;
        bottom += dy;
        return *this;
    }
    BRect &OffsetTo(float x, float y) { return OffsetBy(x - left, y - top); }
};

enum window_look {
    B_TITLED_WINDOW_LOOK = 1,
    B_MODAL_WINDOW_LOOK = 3,
    B_DOCUMENT_WINDOW_LOOK = 11,
};

enum window_feel {
    B_NORMAL_WINDOW_FEEL = 0,
    B_MODAL_APP_WINDOW_FEEL = 1,
};

// Window flags.
enum : uint32_t {
    B_NOT_MOVABLE = 0x00000001,
    B_NOT_RESIZABLE = 0x00000002,
    B_NOT_CLOSABLE = 0x00000020,
    B_NOT_ZOOMABLE = 0x00000040,
    B_NOT_MINIMIZABLE = 0x00004000,
};

enum : uint32_t { B_CURRENT_WORKSPACE = 0, B_ALL_WORKSPACES = 0xFFFFFFFF };

// View resizing modes: which parent edge each edge of the view follows. Kept and reported;
// our windows do not resize.
enum : uint32_t {
    B_FOLLOW_NONE = 0,
    B_FOLLOW_LEFT = 0x0202,
    B_FOLLOW_RIGHT = 0x0404,
    B_FOLLOW_TOP = 0x1010,
    B_FOLLOW_BOTTOM = 0x3030,
    B_FOLLOW_ALL_SIDES = 0x1234,
    B_FOLLOW_ALL = B_FOLLOW_ALL_SIDES,
};

// View flags.
enum : uint32_t {
    B_FULL_UPDATE_ON_RESIZE = 0x80000000,
    B_WILL_DRAW = 0x20000000,
    B_NAVIGABLE_JUMP = 0x08000000,
    B_FRAME_EVENTS = 0x04000000,
    B_NAVIGABLE = 0x02000000,
};

enum button_width { B_WIDTH_AS_USUAL, B_WIDTH_FROM_WIDEST, B_WIDTH_FROM_LABEL };
enum thumb_style { B_BLOCK_THUMB, B_TRIANGLE_THUMB };
enum hash_mark_location {
    B_HASH_MARKS_NONE = 0,
    B_HASH_MARKS_TOP = 1,
    B_HASH_MARKS_BOTTOM = 2,
    B_HASH_MARKS_BOTH = 3,
};
enum alert_type { B_EMPTY_ALERT, B_INFO_ALERT, B_IDEA_ALERT, B_WARNING_ALERT, B_STOP_ALERT };

// Which properties SetFontAndColor applies.
enum : uint32_t {
    B_FONT_FAMILY_AND_STYLE = 0x01,
    B_FONT_SIZE = 0x02,
    B_FONT_SHEAR = 0x04,
    B_FONT_ROTATION = 0x08,
    B_FONT_SPACING = 0x10,
    B_FONT_ENCODING = 0x20,
    B_FONT_FACE = 0x40,
    B_FONT_FLAGS = 0x80,
    B_FONT_ALL = 0xFF,
};

// Font faces.
enum : uint16_t {
    B_ITALIC_FACE = 0x01,
    B_BOLD_FACE = 0x20,
    B_REGULAR_FACE = 0x40,
};
