#include "decoder/level_control.h"

#include <cmath>

#include "decoder/vector_clones.h"

// One loop without conditions, so that it vectorises.
static SORVIL_VECTOR_CLONES void scale_bins(float *row, int n, float g)
{
    for (int bin = 0; bin < n; bin++)
        row[bin] *= g;
}

float dynrng_gain(u16 word)
{
    // XXXYYYYY: a signed exponent and the mantissa 0.1YYYYY in binary, times 2.
    const int x = int(word >> 5 & 7) - (word & 0x80 ? 8 : 0);
    return std::ldexp(float(32 + (word & 31)) / 64.0f, x + 1);
}

float compr_gain(u16 word)
{
    const int x = int(word >> 4 & 15) - (word & 0x80 ? 16 : 0);
    return std::ldexp(float(16 + (word & 15)) / 32.0f, x + 1);
}

float dialogue_gain(u16 dialnorm, int32_t target_db)
{
    const int level = (dialnorm & 31) == 0 ? 31 : (dialnorm & 31);
    return std::pow(10.0f, float(target_db + level) / 20.0f);
}

namespace {

// The gains of every word under the settings they were made for, remade when those change:
// a block then looks its gains up instead of raising to a power.
struct gain_tables_s {
    int32_t cut = -1, boost = -1, target = 1;  // none made yet
    float line[256];                           // dynrng words under the line mode's scales
    float dialogue[32];                        // dialnorm codes at the target
};
gain_tables_s tables;

const gain_tables_s &tables_for(const listening_s &l)
{
    if (l.drc_cut != tables.cut || l.drc_boost != tables.boost) {
        tables.cut = l.drc_cut;
        tables.boost = l.drc_boost;
        // The scales act on the gain in decibels: 50 % of a 10 dB cut is a 5 dB cut.
        for (int w = 0; w < 256; w++) {
            const float full = dynrng_gain(u16(w));
            const int32_t scale = full < 1.0f ? l.drc_cut : l.drc_boost;
            tables.line[w] = scale == 100 ? full : std::pow(full, float(scale) / 100.0f);
        }
    }
    if (l.dialogue_level != tables.target) {
        tables.target = l.dialogue_level;
        for (int code = 0; code < 32; code++)
            tables.dialogue[code] = l.dialogue_level ? dialogue_gain(u16(code), l.dialogue_level) : 1.0f;
    }
    return tables;
}

}  // namespace

float block_gain(const bsi_s *b, const audblk_s *a, int programme, const listening_s &l)
{
    const gain_tables_s &t = tables_for(l);
    const bool second = programme == 1 && b->acmod == 0;
    float g = 1.0f;
    if (l.drc == drc_mode::heavy) {
        const bool has_compr = second ? b->compr2e : b->compre;
        const u16 dynrng = second ? a->dynrng2 : a->dynrng;
        g = has_compr ? compr_gain(second ? b->compr2 : b->compr) : dynrng_gain(dynrng);
    } else if (l.drc == drc_mode::line) {
        g = t.line[(second ? a->dynrng2 : a->dynrng) & 0xFF];
    }
    return g * t.dialogue[(second ? b->dialnorm2 : b->dialnorm) & 31];
}

float level_control_gain(const bsi_s *b, const audblk_s *a)
{
    return block_gain(b, a, 0, listening_in_use());
}

void apply_level_control(const bsi_s *b, const audblk_s *a, stream_coeffs_s *c)
{
    const listening_s &l = listening_in_use();
    const float first = block_gain(b, a, 0, l);
    const float second = b->acmod == 0 ? block_gain(b, a, 1, l) : first;
    for (int ch = 0; ch < b->nfchans && ch < 5; ch++) {
        const float g = ch == 1 ? second : first;
        if (g == 1.0f)
            continue;
        // The bins this block wrote; those above keep an earlier block's, already scaled.
        const int top = a->cplinu && a->chincpl[ch] ? a->cplendmant : a->endmant[ch];
        scale_bins(c->fbw[ch], top < 256 ? top : 256, g);
    }
    if (b->lfeon && first != 1.0f)
        for (int bin = 0; bin < 7; bin++)
            c->lfe[bin] *= first;
}
