// The text view.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/font.h"
#include "platform/interface_defs.h"
#include "platform/view.h"

namespace toolkit {
struct TextLook;
}  // namespace toolkit

class BTextView : public BView {
public:
    BTextView(BRect frame, const char *name, BRect textRect, uint32_t resizingMode, uint32_t flags);
    ~BTextView() override;

    void SetText(const char *text);
    const char *Text() const { return fText.c_str(); }
    int32_t TextLength() const { return int32_t(fText.size()); }

    void SetStylable(bool stylable) { fStylable = stylable; }
    bool IsStylable() const { return fStylable; }
    void MakeEditable(bool editable) { fEditable = editable; }
    bool IsEditable() const { return fEditable; }
    void SetWordWrap(bool wrap);

    void Select(int32_t startOffset, int32_t endOffset);
    void GetSelection(int32_t *startOffset, int32_t *endOffset) const;

    // Applies to the selection when the view is stylable, else to the whole text.
    void SetFontAndColor(const BFont *font, uint32_t mode = B_FONT_ALL, const rgb_color *color = nullptr);
    void GetFontAndColor(int32_t offset, BFont *font, rgb_color *color = nullptr) const;

    // Height of the laid-out text at the view's width, in pixels (0 without a display).
    float TextHeight() const;

    struct Style {
        BFont font;
        rgb_color color;
    };

protected:
    Fl_Widget *_CreateWidget(int x, int y, int w, int h) override;

private:
    toolkit::TextLook _Look() const;  // what the widget shows, when made and after each change
    int _TextWidth() const;           // the width lines are broken at, in pixels
    void _Update();

    std::string fText;
    std::vector<Style> fStyles;  // one per byte of fText
    Style fDefault;
    BRect fTextRect;
    int32_t fSelStart;
    int32_t fSelEnd;
    bool fStylable;
    bool fEditable;
    bool fWrap;
};
