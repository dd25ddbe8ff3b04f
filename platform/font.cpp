// Fonts: a family, a style, a face and a size; the toolkit measures the strings.

#include "platform/font.h"

#include <cstring>

#include "platform/fltk_widgets.h"
#include "platform/interface.h"

// Keeps the names in fixed buffers, works out a face from the words in a style name and compares
// fonts by value, while StringWidth passes the font itself on to be measured.
BFont::BFont() : BFont("DejaVu Sans", "Book", B_REGULAR_FACE, 12.0f) {}

BFont::BFont(const char *family, const char *style, uint16_t face, float size) : fFace(face), fSize(size)
{
    SetFamilyAndStyle(family, style);
    // Has to follow SetFamilyAndStyle, which has just set the face from the style name; the face
    // passed in wins.
    fFace = face;
}

void BFont::SetFamilyAndStyle(const char *family, const char *style)
{
    if (family != nullptr) {
        // strncpy writes no terminator when the name fills the space, so the last byte is set by
        // hand; a longer name is cut to 63 bytes.
        strncpy(fFamily, family, sizeof fFamily - 1);
        fFamily[sizeof fFamily - 1] = '\0';
    }
    if (style != nullptr) {
        strncpy(fStyle, style, sizeof fStyle - 1);
        fStyle[sizeof fStyle - 1] = '\0';
        uint16_t face = 0;
        if (strstr(style, "Bold") != nullptr)
            face |= B_BOLD_FACE;
        if (strstr(style, "Italic") != nullptr || strstr(style, "Oblique") != nullptr)
            face |= B_ITALIC_FACE;
        fFace = face != 0 ? face : uint16_t(B_REGULAR_FACE);
    }
}

bool BFont::operator==(const BFont &other) const
{
    return strcmp(fFamily, other.fFamily) == 0 && strcmp(fStyle, other.fStyle) == 0 && fFace == other.fFace &&
           fSize == other.fSize;
}

static const BFont sPlainFont("DejaVu Sans", "Book", B_REGULAR_FACE, 12.0f);
static const BFont sBoldFont("DejaVu Sans", "Bold", B_BOLD_FACE, 12.0f);
const BFont *be_plain_font = &sPlainFont;
const BFont *be_bold_font = &sBoldFont;

float BFont::StringWidth(const char *string) const { return toolkit::string_width(*this, string); }
