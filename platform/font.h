// Fonts.
#pragma once

#include <cstdint>

#include "platform/interface_defs.h"

// Holds a font as plain values, so a copy shares nothing with its source and equality compares
// contents.
class BFont {
public:
    BFont();
    BFont(const char *family, const char *style, uint16_t face, float size);

    void SetFamilyAndStyle(const char *family, const char *style);
    const char *Family() const { return fFamily; }
    const char *Style() const { return fStyle; }
    void SetSize(float size) { fSize = size; }
    float Size() const { return fSize; }
    // Changes the face alone; the style name keeps its text, so the two can differ.
    void SetFace(uint16_t face) { fFace = face; }
    uint16_t Face() const { return fFace; }

    // Width of the string in this font, in pixels (0 without a display).
    float StringWidth(const char *string) const;

    bool operator==(const BFont &other) const;
    bool operator!=(const BFont &other) const { return !(*this == other); }

private:
    // Room for 63 bytes and the terminator.
    char fFamily[64];
    char fStyle[64];
    uint16_t fFace;
    float fSize;
};

extern const BFont *be_plain_font;
extern const BFont *be_bold_font;
