#include "decoder/exponent.h"

#include <cstdio>

enum channel_kind { KIND_FBW, KIND_CPL, KIND_LFE };

// Each valid 7-bit group code carries three base-5 digits; minus 2 they are the differences.
// Kept as running sums, so that the group's three exponents are each one add away from the
// exponent before the group instead of a chain of three (u16 wrap-around is the same either way).
struct exp_delta_table {
    int8_t sum[125][3];
    constexpr exp_delta_table() : sum()
    {
        for (int c = 0; c < 125; c++) {
            sum[c][0] = int8_t(c / 25 - 2);
            sum[c][1] = int8_t(sum[c][0] + (c % 25) / 5 - 2);
            sum[c][2] = int8_t(sum[c][1] + c % 5 - 2);
        }
    }
};
static constexpr exp_delta_table kDeltas;

// One loop per strategy, so that each exponent's R copies are straight stores.
template <unsigned R>
static uint32_t unpack_groups(u16 exp, u16 ngrps, const u16 *groups, u16 *dest)
{
    uint32_t errors = 0;
    for (u16 g = 0; g < ngrps; g++) {
        const u16 code = groups[g];
        if (code > 124) {  // the next group's exponents go where this one's would have
            errors++;
            continue;
        }
        const int8_t *s = kDeltas.sum[code];
        const u16 e0 = u16(exp + s[0]), e1 = u16(exp + s[1]), e2 = u16(exp + s[2]);
        for (unsigned r = 0; r < R; r++) {
            dest[r] = e0;
            dest[R + r] = e1;
            dest[2 * R + r] = e2;
        }
        dest += 3 * R;
        exp = e2;
    }
    return errors;
}

static uint32_t unpack_channel_exponents(channel_kind kind, u16 strategy, u16 ngrps, u16 absexp,
                                         const u16 *groups, u16 *dest)
{
    if (strategy == 0 || strategy > 3)  // reuse; a 2-bit field has no other values
        return 0;
    if (kind != KIND_CPL)
        *dest++ = absexp;
    switch (strategy) {
    case 1: return unpack_groups<1>(absexp, ngrps, groups, dest);
    case 2: return unpack_groups<2>(absexp, ngrps, groups, dest);
    default: return unpack_groups<4>(absexp, ngrps, groups, dest);
    }
}

uint32_t exponent_unpack(bsi_s *b, audblk_s *a)
{
    uint32_t errors = 0;
    for (u16 ch = 0; ch < b->nfchans; ch++)
        errors += unpack_channel_exponents(KIND_FBW, a->chexpstr[ch], a->nchgrps[ch], a->exps[ch][0],
                                           &a->exps[ch][1], a->exp_fbw[ch]);
    if (a->cplinu)
        errors += unpack_channel_exponents(KIND_CPL, a->cplexpstr, a->ncplgrps, u16(2 * a->cplabsexp),
                                           a->cplexps, &a->exp_cpl[a->cplstrtmant]);
    if (b->lfeon)
        errors +=
            unpack_channel_exponents(KIND_LFE, a->lfeexpstr, 2, a->lfeexps[0], &a->lfeexps[1], a->exp_lfe);
    if (errors)
        fprintf(stderr, "  exponent_unpack() : %lu errors decoding exponents!\n", (unsigned long)errors);
    return errors;
}
