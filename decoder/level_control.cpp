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

float block_gain(const bsi_s *b, const audblk_s *a, int programme, const listening_s &l)
{
    const bool second = programme == 1 && b->acmod == 0;
    float g = 1.0f;
    if (l.drc != drc_mode::off) {
        const u16 dynrng = second ? a->dynrng2 : a->dynrng;
        const bool has_compr = second ? b->compr2e : b->compre;
        if (l.drc == drc_mode::heavy) {
            g = has_compr ? compr_gain(second ? b->compr2 : b->compr) : dynrng_gain(dynrng);
        } else {
            // The scales act on the gain in decibels: 50 % of a 10 dB cut is a 5 dB cut.
            const float full = dynrng_gain(dynrng);
            const int32_t scale = full < 1.0f ? l.drc_cut : l.drc_boost;
            g = scale == 100 ? full : std::pow(full, float(scale) / 100.0f);
        }
    }
    if (l.dialogue_level != 0)
        g *= dialogue_gain(second ? b->dialnorm2 : b->dialnorm, l.dialogue_level);
    return g;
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
