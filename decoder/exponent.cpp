#include "decoder/exponent.h"

#include <cstdio>

enum channel_kind { KIND_FBW, KIND_CPL, KIND_LFE };

// Each valid 7-bit group code carries three base-5 digits; minus 2 they are the differences.
struct exp_delta_table {
    int8_t d[125][3];
    constexpr exp_delta_table() : d()
    {
        for (int c = 0; c < 125; c++) {
            d[c][0] = int8_t(c / 25 - 2);
            d[c][1] = int8_t((c % 25) / 5 - 2);
            d[c][2] = int8_t(c % 5 - 2);
        }
    }
};
static constexpr exp_delta_table kDeltas;

static uint32_t unpack_channel_exponents(channel_kind kind, u16 strategy, u16 ngrps, u16 absexp,
                                         const u16 *groups, u16 *dest)
{
    if (strategy == 0)
        return 0;
    u16 exp = absexp;
    unsigned pos = 0;
    uint32_t errors = 0;
    if (kind != KIND_CPL)
        dest[pos++] = exp;
    const unsigned repeat = 1u << (strategy - 1);
    for (u16 g = 0; g < ngrps; g++) {
        u16 code = groups[g];
        if (code > 124) {
            errors++;
            continue;
        }
        const int8_t *d = kDeltas.d[code];
        for (int m = 0; m < 3; m++) {
            exp = u16(exp + d[m]);
            for (unsigned r = 0; r < repeat; r++)
                dest[pos++] = exp;
        }
    }
    return errors;
}

uint32_t exponent_unpack(bsi_s *bsi, audblk_s *a)
{
    uint32_t errors = 0;
    for (u16 ch = 0; ch < bsi->nfchans; ch++)
        errors += unpack_channel_exponents(KIND_FBW, a->chexpstr[ch], a->nchgrps[ch], a->exps[ch][0],
                                           &a->exps[ch][1], a->exp_fbw[ch]);
    if (a->cplinu)
        errors += unpack_channel_exponents(KIND_CPL, a->cplexpstr, a->ncplgrps, u16(2 * a->cplabsexp),
                                           a->cplexps, &a->exp_cpl[a->cplstrtmant]);
    if (bsi->lfeon)
        errors += unpack_channel_exponents(KIND_LFE, a->lfeexpstr, 2, a->lfeexps[0], &a->lfeexps[1],
                                           a->exp_lfe);
    if (errors)
        fprintf(stderr, "  exponent_unpack() : %lu errors decoding exponents!\n", (unsigned long)errors);
    return errors;
}
