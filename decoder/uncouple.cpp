#include "decoder/uncouple.h"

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

// A row of coefficients. While every exponent is at most 111, 2^-(15 + exp) is a normal float
// built straight from its exponent field and each product m * 2^-(15 + exp) is exact: the
// same value convert_to_float builds, in a loop the compiler vectorises. Larger exponents
// (damaged streams only) go through convert_to_float, which flushes what would underflow.
SORVIL_VECTOR_CLONES static void convert_row(const u16 *exp, const u16 *mant, float *out, unsigned n)
{
    u16 largest = 0;
    for (unsigned i = 0; i < n; i++)
        largest = exp[i] > largest ? exp[i] : largest;
    if (largest > 111) {
        for (unsigned i = 0; i < n; i++)
            convert_to_float(exp[i], mant[i], &out[i]);
        return;
    }
    for (unsigned i = 0; i < n; i++) {
        int16_t m = int16_t(mant[i]);
        m = m < -32767 ? int16_t(-32767) : m;
        const uint32_t bits = uint32_t(112 - exp[i]) << 23;
        float scale;
        memcpy(&scale, &bits, sizeof scale);
        out[i] = float(m) * scale;
    }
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

void uncouple_channel(stream_coeffs_s *coeffs, audblk_s *a, u32 ch, bsi_s *bsi)
{
    unsigned bin = a->cplstrtmant;
    int bnd = -1;
    float cplco = 0.0f;
    for (unsigned sbnd = 0; bin < a->cplendmant && sbnd < 18; sbnd++) {
        if (!a->cplbndstrc[sbnd]) {
            bnd++;
            cplco = coupling_coordinate(a->cplcoexp[ch][bnd], a->cplcomant[ch][bnd], a->mstrcplco[ch]);
            if (bsi->acmod == 2 && ch == 1 && a->phsflginu && a->phsflg[bnd])
                cplco = -cplco;
        }
        float *dst = coeffs->fbw[ch];
        for (unsigned k = 0; k < 12; k++, bin++)
            dst[bin] = cpl_coeffs[bin] * cplco * 8.0f;
    }
}

void uncouple(bsi_s *bsi, audblk_s *a, stream_coeffs_s *coeffs)
{
    for (u16 ch = 0; ch < bsi->nfchans; ch++)
        convert_row(a->exp_fbw[ch], a->chmant[ch], coeffs->fbw[ch], a->endmant[ch]);
    if (a->cplinu) {
        if (a->cplendmant > a->cplstrtmant)
            convert_row(&a->exp_cpl[a->cplstrtmant], &a->cplmant[a->cplstrtmant], &cpl_coeffs[a->cplstrtmant],
                        a->cplendmant - a->cplstrtmant);
        for (u16 ch = 0; ch < bsi->nfchans; ch++)
            if (a->chincpl[ch])
                uncouple_channel(coeffs, a, ch, bsi);
    }
    if (bsi->lfeon)
        convert_row(a->exp_lfe, a->lfemant, coeffs->lfe, 7);

    // Above a channel's top bin the block carries nothing: clear what an earlier, wider
    // block of the frame left there, or it would play again.
    for (u16 ch = 0; ch < bsi->nfchans; ch++) {
        unsigned top = (a->cplinu && a->chincpl[ch]) ? a->cplendmant : a->endmant[ch];
        if (top < 256)
            memset(&coeffs->fbw[ch][top], 0, (256 - top) * sizeof(float));
    }
}
