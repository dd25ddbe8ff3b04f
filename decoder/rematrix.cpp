/*
 * Undoes sum and difference coding in place on the first two rows of fbw, once per block: a second
 * pass would give back twice the coded values.
 */
#include "decoder/rematrix.h"

static const u32 rematrix_band[4][2] = {{13, 24}, {25, 36}, {37, 60}, {61, 252}};

void rematrix(audblk_s *a, stream_coeffs_s *coeffs)
{
    unsigned nbands = 4;
    if (a->cplinu)
        nbands = a->cplbegf > 2 ? 4 : (a->cplbegf > 0 ? 3 : 2);
    for (unsigned b = 0; b < nbands; b++) {
        if (!a->rematflg[b])
            continue;
        u32 first = rematrix_band[b][0];
        u32 last = rematrix_band[b][1];
        // Bins from the coupling start up are left alone: with cplbegf 1, band 37..60 stops at 48.
        if (a->cplinu && last > 36u + 12u * a->cplbegf)
            last = 36u + 12u * a->cplbegf;
        float *l = coeffs->fbw[0];
        float *r = coeffs->fbw[1];
        for (u32 bin = first; bin <= last; bin++) {
            float lv = l[bin], rv = r[bin];
            l[bin] = lv + rv;
            r[bin] = lv - rv;
        }
    }
}
