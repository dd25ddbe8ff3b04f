// The text view: text with a style per byte, laid out and drawn by the toolkit.

#include "platform/text_view.h"

#include <cmath>

#include "platform/fltk_widgets.h"
#include "platform/interface.h"
#include "platform/kit_private.h"

// Holds a text with one style per byte and passes both to the toolkit when text, styles or
// wrapping change. The widget is created from the same _Look that _Update sends, so what was set
// before attaching shows up afterwards. SetText resets styles and selection, so styling has to
// follow it; Select only moves the offsets that SetFontAndColor reads.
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

void BTextView::SetText(const char *text)
{
    fText = text ? text : "";
    // Keeps fStyles as long as fText. Offsets count bytes, so a multi-byte character takes several
    // entries.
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
    // The end is held at or after the start: with 10 bytes, Select(8, 3) gives an empty selection
    // at 8, and Select(-2, 40) gives 0 to 10.
    fSelEnd = clamp_value(endOffset, fSelStart, length);
}

void BTextView::GetSelection(int32_t *startOffset, int32_t *endOffset) const
{
    if (startOffset != nullptr)
        *startOffset = fSelStart;
    if (endOffset != nullptr)
        *endOffset = fSelEnd;
}

void BTextView::SetFontAndColor(const BFont *font, uint32_t mode, const rgb_color *color)
{
    // A stylable view with an empty selection has from equal to to, and nothing is changed.
    size_t from = fStylable ? size_t(fSelStart) : 0;
    size_t to = fStylable ? size_t(fSelEnd) : fStyles.size();
    auto apply = [&](Style &style) {
        if (font != nullptr) {
            if (mode & B_FONT_FAMILY_AND_STYLE)
                style.font.SetFamilyAndStyle(font->Family(), font->Style());
            if (mode & B_FONT_SIZE)
                style.font.SetSize(font->Size());
            // The face comes along with the family, even when B_FONT_FACE is not asked for.
            if (mode & (B_FONT_FACE | B_FONT_FAMILY_AND_STYLE))
                style.font.SetFace(font->Face());
        }
        if (color != nullptr)
            style.color = *color;
    };
    for (size_t i = from; i < to; i++)
        apply(fStyles[i]);
    // The default follows too, so the next SetText keeps this look, and styling an empty text has
    // a lasting effect.
    if (!fStylable)
        apply(fDefault);
    _Update();
}

void BTextView::GetFontAndColor(int32_t offset, BFont *font, rgb_color *color) const
{
    // The empty case comes first because TextLength() - 1 would be -1; otherwise an offset past
    // the end reads the last byte's style.
    const Style &style =
        fStyles.empty() ? fDefault : fStyles[size_t(clamp_value(offset, 0, TextLength() - 1))];
    if (font != nullptr)
        *font = style.font;
    if (color != nullptr)
        *color = style.color;
}

float BTextView::TextHeight() const
{
    // An empty text is measured as one space in the default style.
    std::vector<Style> styles = fStyles.empty() ? std::vector<Style>{fDefault} : fStyles;
    std::string text = fText.empty() ? std::string(" ") : fText;
    return toolkit::text_height(text, styles, _TextWidth());
}

// Width() is right minus left, so edges 0 and 99 give 99 and the added 1 makes 100 pixels. Without
// wrapping the width is about a billion pixels, too wide for ordinary lines to reach.
int BTextView::_TextWidth() const { return fWrap ? pixels(fTextRect.Width()) + 1 : 1 << 30; }

toolkit::TextLook BTextView::_Look() const
{
    return toolkit::TextLook{fText,        fStyles,    pixels(fTextRect.left), pixels(fTextRect.top),
                             _TextWidth(), ViewColor()};
}

Fl_Widget *BTextView::_CreateWidget(int x, int y, int w, int h)
{
    return toolkit::new_text(x, y, w, h, _Look());
}

void BTextView::_Update() { toolkit::set_text(_Widget(), _Look()); }
