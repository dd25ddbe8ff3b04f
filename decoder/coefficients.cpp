#include "decoder/coefficients.h"

#include <cstring>

#include "decoder/vector_clones.h"

static float cpl_coeffs[256];

// m * 2^-(15 + exp), exact; built from the bits so no pow or division is needed.
void convert_to_float(u16 exp, u16 mant, float *out)
{
    int32_t m = int16_t(mant);
    if (m == 0) {
        *out = 0.0f;
        return;
    }
    if (m == -32768)
        m = -32767;
    uint32_t sign = m < 0 ? 0x80000000u : 0;
    uint32_t mag = uint32_t(m < 0 ? -m : m);
    int p = 31 - __builtin_clz(mag);
    int biased = 112 + p - int(exp);
    if (biased <= 0) {  // only a damaged stream's exponents get here: too small to matter
        *out = 0.0f;
        return;
    }
    uint32_t bits = sign | (uint32_t(biased) << 23) | ((mag & ((1u << p) - 1)) << (23 - p));
    memcpy(out, &bits, sizeof bits);
}

// One coefficient of a row, in a form the compiler vectorises. While the exponent is at most
// 111, 2^-(15 + exp) is a normal float built straight from its exponent field and the product
// m * 2^-(15 + exp) is exact: the same value convert_to_float builds. A larger exponent (damaged
// streams only) gives garbage here; convert_row notices it and starts again.
static inline void convert_fast(u16 exp, u16 mant, float *out)
{
    int32_t m = int16_t(mant);
    m = m < -32767 ? -32767 : m;
    const uint32_t bits = uint32_t(112 - exp) << 23;
    float scale;
    memcpy(&scale, &bits, sizeof scale);
    *out = float(m) * scale;
}

// A row of coefficients: one pass that also finds the largest exponent. The rows are short
// (often a few dozen bins), so a scalar remainder would cost as much as the rest: the bins after
// the last whole eight are done as one overlapping group of eight instead, which rewrites some
// bins with the values they already hold.
SORVIL_VECTOR_CLONES static void convert_row(const u16 *exp, const u16 *mant, float *out, unsigned n)
{
    if (n < 8) {  // the LFE's seven bins
        for (unsigned i = 0; i < n; i++)
            convert_to_float(exp[i], mant[i], &out[i]);
        return;
    }
    u16 largest = 0;
    const unsigned whole = n & ~7u;
    for (unsigned i = 0; i < whole; i++) {
        convert_fast(exp[i], mant[i], &out[i]);
        largest = exp[i] > largest ? exp[i] : largest;
    }
    if (whole < n) {
        const u16 *e = exp + n - 8, *m = mant + n - 8;
        float *o = out + n - 8;
        for (unsigned k = 0; k < 8; k++) {
            convert_fast(e[k], m[k], &o[k]);
            largest = e[k] > largest ? e[k] : largest;
        }
    }
    if (largest > 111)
        for (unsigned i = 0; i < n; i++)
            convert_to_float(exp[i], mant[i], &out[i]);
}

// The coupling coordinate of one band: mantissa * 2^-(cplcoexp + 3 * mstrcplco), times the
// fixed 8 of the reconstruction.
static float coupling_coordinate(u16 cplcoexp, u16 cplcomant, u16 mstrcplco)
{
    float mantissa = cplcoexp == 15 ? cplcomant / 16.0f : (cplcomant + 16) / 32.0f;
    int shift = cplcoexp + 3 * mstrcplco;
    uint32_t bits = uint32_t(127 - shift) << 23;  // 2^-shift, shift at most 24
    float scale;
    memcpy(&scale, &bits, sizeof scale);
    return mantissa * scale;
}

// The end bin of the coupling band that starts at bin, subband *sbnd: a band is a subband and the
// subbands after it whose cplbndstrc is set, up to bin end. *sbnd moves to the next band's.
static inline unsigned coupling_band_end(const audblk_s *a, unsigned bin, unsigned end, unsigned *sbnd)
{
    unsigned band_end = bin + 12;
    for (++*sbnd; band_end < end && *sbnd < 18 && a->cplbndstrc[*sbnd]; ++*sbnd)
        band_end += 12;
    return band_end;
}

// Each band's bins in one run (a band is a subband and the subbands after it whose cplbndstrc
// is set), so that the products vectorise.
SORVIL_VECTOR_CLONES void uncouple_channel(stream_coeffs_s *coeffs, audblk_s *a, u32 ch, bsi_s *b)
{
    const unsigned endmant = a->cplendmant;
    float *dst = coeffs->fbw[ch];
    unsigned bin = a->cplstrtmant;
    int bnd = -1;
    float cplco = 0.0f;  // a first subband marked as continuing a band has no coordinate
    for (unsigned sbnd = 0; bin < endmant && sbnd < 18;) {
        if (!a->cplbndstrc[sbnd]) {
            bnd++;
            cplco = coupling_coordinate(a->cplcoexp[ch][bnd], a->cplcomant[ch][bnd], a->mstrcplco[ch]);
            if (b->acmod == 2 && ch == 1 && a->phsflginu && a->phsflg[bnd])
                cplco = -cplco;
        }
        const unsigned end = coupling_band_end(a, bin, endmant, &sbnd);
        for (; bin < end; bin++)
            dst[bin] = cpl_coeffs[bin] * cplco * 8.0f;
    }
}

void uncouple(bsi_s *b, audblk_s *a, stream_coeffs_s *coeffs)
{
    for (u16 ch = 0; ch < b->nfchans; ch++)
        convert_row(a->exp_fbw[ch], a->chmant[ch], coeffs->fbw[ch], a->endmant[ch]);
    if (a->cplinu) {
        if (a->cplendmant > a->cplstrtmant)
            convert_row(&a->exp_cpl[a->cplstrtmant], &a->cplmant[a->cplstrtmant], &cpl_coeffs[a->cplstrtmant],
                        a->cplendmant - a->cplstrtmant);
        for (u16 ch = 0; ch < b->nfchans; ch++)
            if (a->chincpl[ch])
                uncouple_channel(coeffs, a, ch, b);
    }
    if (b->lfeon)
        convert_row(a->exp_lfe, a->lfemant, coeffs->lfe, 7);

    // Above a channel's top bin the block carries nothing: clear what an earlier, wider
    // block of the frame left there, or it would play again.
    for (u16 ch = 0; ch < b->nfchans; ch++) {
        unsigned top = (a->cplinu && a->chincpl[ch]) ? a->cplendmant : a->endmant[ch];
        if (top < 256)
            memset(&coeffs->fbw[ch][top], 0, (256 - top) * sizeof(float));
    }
}

// --- The fold-down on the coefficients ----------------------------------------------------
//
// Each channel's own bins are converted into a row that stays in the cache and added to both
// sides in one pass. The coupled bins of every channel are one coupling coefficient scaled
// by the channel's coordinate, so each side takes the coupling channel once per band, scaled
// by the sum of the coupled channels' weighted coordinates: the channels' coupled rows are
// never made.

// left[k] += wl * row[k] and right[k] += wr * row[k], k < n, in whole groups of eight (row
// is clear past n).
SORVIL_VECTOR_CLONES static void add_to_sides(const float *__restrict row, unsigned n, float wl, float wr,
                                              float *__restrict left, float *__restrict right)
{
    n = (n + 7) & ~7u;
    for (unsigned k = 0; k < n; k++) {
        left[k] += wl * row[k];
        right[k] += wr * row[k];
    }
}

// The same from bin `from` to bin `to` of one row for one side.
SORVIL_VECTOR_CLONES static void add_scaled(const float *__restrict row, unsigned from, unsigned to, float g,
                                            float *__restrict side)
{
    for (unsigned k = from; k < to; k++)
        side[k] += g * row[k];
}

// A row's n bins (at most 256) converted, then added to the sides of its form by weights w.
static void fold_own_bins(const u16 *exp, const u16 *mant, unsigned n, const float *w_left,
                          const float *w_right, unsigned row, float (*sides)[256])
{
    alignas(32) float coeffs[256 + 8];
    convert_row(exp, mant, coeffs, n);
    for (unsigned k = n; k < ((n + 7) & ~7u); k++)
        coeffs[k] = 0.0f;
    add_to_sides(coeffs, n, w_left[row], w_right[row], sides[0], sides[1]);
}

void fold_coefficients(const bsi_s *b, const audblk_s *a, stream_fold_s *fold)
{
    const unsigned nfchans = b->nfchans < 5 ? b->nfchans : 5;
    fold->used[0] = b->lfeon != 0;
    fold->used[1] = false;
    for (unsigned ch = 0; ch < nfchans; ch++)
        fold->used[a->blksw[ch] ? 1 : 0] = true;
    for (int form = 0; form < 2; form++)
        if (fold->used[form])
            memset(fold->coeffs[form], 0, sizeof fold->coeffs[form]);
    // The level controls' gain goes on the weights: a block's gain on its coefficients.
    float w_left[6], w_right[6];
    for (int row = 0; row < 6; row++) {
        w_left[row] = fold->weight[0][row] * fold->gain;
        w_right[row] = fold->weight[1][row] * fold->gain;
    }

    for (unsigned ch = 0; ch < nfchans; ch++) {
        const unsigned n = a->endmant[ch] < 256 ? a->endmant[ch] : 256;
        fold_own_bins(a->exp_fbw[ch], a->chmant[ch], n, w_left, w_right, ch,
                      fold->coeffs[a->blksw[ch] ? 1 : 0]);
    }
    if (b->lfeon)
        fold_own_bins(a->exp_lfe, a->lfemant, 7, w_left, w_right, 5, fold->coeffs[0]);

    const unsigned start = a->cplstrtmant, end = a->cplendmant < 256 ? a->cplendmant : 256;
    if (!a->cplinu || end <= start)
        return;
    convert_row(&a->exp_cpl[start], &a->cplmant[start], &cpl_coeffs[start], end - start);
    float scale[2][2] = {};  // [form][side]: the band's coupled channels' weighted coordinates
    unsigned bin = start;
    int bnd = -1;
    for (unsigned sbnd = 0; bin < end && sbnd < 18;) {
        if (!a->cplbndstrc[sbnd]) {
            bnd++;
            memset(scale, 0, sizeof scale);
            for (unsigned ch = 0; ch < nfchans; ch++) {
                if (!a->chincpl[ch])
                    continue;
                const float cplco =
                    coupling_coordinate(a->cplcoexp[ch][bnd], a->cplcomant[ch][bnd], a->mstrcplco[ch]) * 8.0f;
                const unsigned form = a->blksw[ch] ? 1 : 0;
                scale[form][0] += w_left[ch] * cplco;
                scale[form][1] += w_right[ch] * cplco;
            }
        }
        unsigned band_end = coupling_band_end(a, bin, end, &sbnd);
        band_end = band_end < end ? band_end : end;
        for (int form = 0; form < 2; form++)
            for (int side = 0; side < 2; side++)
                if (scale[form][side] != 0.0f)
                    add_scaled(cpl_coeffs, bin, band_end, scale[form][side], fold->coeffs[form][side]);
        bin = band_end;
    }
}
