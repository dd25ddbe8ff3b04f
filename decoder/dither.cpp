/*
 * One running counter numbers the draws, so values filled here and numbers reserved for callers to
 * compute continue a single sequence.
 */
#include "decoder/dither.h"

#include "decoder/vector_clones.h"

namespace {

uint32_t drawn = 0;

SORVIL_VECTOR_CLONES void fill_from(u16 *out, unsigned n, uint32_t first)
{
    for (unsigned i = 0; i < n; i++)
        out[i] = u16(dither_at(first + i));
}

}  // namespace

void dither_restart() { drawn = 0; }

uint32_t dither_drawn() { return drawn; }

uint32_t dither_take(unsigned n)
{
    const uint32_t first = drawn;
    // Unsigned wrap at 2^32 is harmless: the numbering and its draws simply repeat.
    drawn += n;
    return first;
}

void dither_fill(u16 *out, unsigned n)
{
    fill_from(out, n, drawn);
    drawn += n;
}
