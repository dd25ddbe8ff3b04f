#include "decoder/rematrix.h"

#include "decoder/vector_clones.h"

static const u32 rematrix_band[4][2] = {{13, 24}, {25, 36}, {37, 60}, {61, 252}};

// The two rows never overlap: told so, the compiler takes whole vectors of each band.
SORVIL_VECTOR_CLONES void rematrix(audblk_s *a, stream_coeffs_s *coeffs)
{
    unsigned nbands = 4;
    if (a->cplinu)
        nbands = a->cplbegf > 2 ? 4 : (a->cplbegf > 0 ? 3 : 2);
    for (unsigned b = 0; b < nbands; b++) {
        if (!a->rematflg[b])
            continue;
        u32 first = rematrix_band[b][0];
        u32 last = rematrix_band[b][1];
        if (a->cplinu && last > 36u + 12u * a->cplbegf)
            last = 36u + 12u * a->cplbegf;
        if (last < first)
            continue;
        // Counted from the band's start: a loop to "bin <= last" has no trip count the
        // compiler can vectorise by.
        float *__restrict l = coeffs->fbw[0] + first;
        float *__restrict r = coeffs->fbw[1] + first;
        const u32 n = last - first + 1;
        for (u32 i = 0; i < n; i++) {
            const float lv = l[i], rv = r[i];
            l[i] = lv + rv;
            r[i] = lv - rv;
        }
    }
}
