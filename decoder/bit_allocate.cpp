#include "decoder/bit_allocate.h"

#include <cstring>

#include "decoder/tables.h"

namespace {

// The block's global parameters, looked up once per block.
struct ba_params {
    int16_t sdecay, fdecay, sgain, dbknee, floor;
};

ba_params p;
int16_t psd[256];
int16_t bndpsd[256];
int16_t excite[256];
int16_t mask[256];

constexpr int kBands = 50;

inline int min_i(int a, int b) { return a < b ? a : b; }
inline int max_i(int a, int b) { return a > b ? a : b; }

// latab by the absolute difference of the two psd values, which saves the halving:
// latab_by_diff[x] = latab[min(x >> 1, 255)] for x = 0..511; larger differences clamp to 511.
struct logadd_table {
    int16_t by_diff[512];
    logadd_table()  // latab is constant-initialised, so it is complete before this runs
    {
        for (int x = 0; x < 512; x++)
            by_diff[x] = latab[x >> 1];
    }
};
const logadd_table kLogadd;

// baptab over every address a 16-bit psd and mask can give, (psd - mask) >> 5 from -2048 to
// 2047, with the clamp to 0..63 built in.
constexpr int kBapOffset = 2048;
struct bap_table {
    uint8_t bap[4096];
    bap_table()
    {
        for (int a = -kBapOffset; a < kBapOffset; a++)
            bap[a + kBapOffset] = uint8_t(baptab[a < 0 ? 0 : (a > 63 ? 63 : a)]);
    }
};
const bap_table kBap;

inline int16_t logadd(int a, int b)
{
    const int c = a - b;
    const int x = c < 0 ? -c : c;
    return int16_t((c >= 0 ? a : b) + kLogadd.by_diff[x < 511 ? x : 511]);
}

inline int calc_lowcomp(int a, int b0, int b1, int bin)
{
    if (bin < 7) {
        if (b0 + 256 == b1)
            return 384;
        if (b0 > b1)
            return max_i(0, a - 64);
        return a;
    }
    if (bin < 20) {
        if (b0 + 256 == b1)
            return 320;
        if (b0 > b1)
            return max_i(0, a - 64);
        return a;
    }
    return max_i(0, a - 128);
}

// Bands 0..27 are one bin wide.
constexpr int kSingleBinBands = 28;

void compute_psd(int start, int end, const u16 *exp)
{
    for (int bin = start; bin < end; bin++)
        psd[bin] = int16_t(3072 - (int(exp[bin]) << 7));
    int j = start;
    int k = masktab[start];
    // A one-bin band's psd is its bin's.
    for (; k < kSingleBinBands && j < end; j++, k++)
        bndpsd[k] = psd[j];
    for (; j < end && k < kBands; k++) {
        const int lastbin = min_i(bndtab[k] + bndsz[k], end);
        int acc = psd[j++];
        for (; j < lastbin; j++)
            acc = logadd(acc, psd[j]);
        bndpsd[k] = int16_t(acc);
    }
}

void compute_excitation(int start, int end, int fgain, int fastleak, int slowleak, bool is_lfe)
{
    const int bndstrt = masktab[start];
    const int bndend = masktab[end - 1] + 1;
    int begin;
    if (bndstrt == 0) {
        int lowcomp = calc_lowcomp(0, bndpsd[0], bndpsd[1], 0);
        excite[0] = int16_t(bndpsd[0] - fgain - lowcomp);
        lowcomp = calc_lowcomp(lowcomp, bndpsd[1], bndpsd[2], 1);
        excite[1] = int16_t(bndpsd[1] - fgain - lowcomp);
        begin = 7;
        for (int bin = 2; bin < 7; bin++) {
            const bool skip = is_lfe && bin == 6;
            if (!skip)
                lowcomp = calc_lowcomp(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
            fastleak = int16_t(bndpsd[bin] - fgain);
            slowleak = int16_t(bndpsd[bin] - p.sgain);
            excite[bin] = int16_t(fastleak - lowcomp);
            if (!skip && bndpsd[bin] <= bndpsd[bin + 1]) {
                begin = bin + 1;
                break;
            }
        }
        const int stop = min_i(bndend, 22);
        for (int bin = begin; bin < stop; bin++) {
            if (!(is_lfe && bin == 6))
                lowcomp = calc_lowcomp(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
            fastleak = int16_t(max_i(fastleak - p.fdecay, bndpsd[bin] - fgain));
            slowleak = int16_t(max_i(slowleak - p.sdecay, bndpsd[bin] - p.sgain));
            excite[bin] = int16_t(max_i(fastleak - lowcomp, slowleak));
        }
        begin = 22;
    } else {
        begin = bndstrt;
    }
    for (int bin = begin; bin < bndend; bin++) {
        fastleak = int16_t(max_i(fastleak - p.fdecay, bndpsd[bin] - fgain));
        slowleak = int16_t(max_i(slowleak - p.sdecay, bndpsd[bin] - p.sgain));
        excite[bin] = int16_t(max_i(fastleak, slowleak));
    }
}

void compute_mask(int start, int end, u16 fscod, u16 deltbae, u16 deltnseg, const u16 *deltoffst,
                  const u16 *deltba, const u16 *deltlen)
{
    const int bndstrt = masktab[start];
    const int bndend = masktab[end - 1] + 1;
    const int16_t *threshold = hth[fscod < 3 ? fscod : 2];
    for (int bin = bndstrt; bin < bndend; bin++) {
        int e = excite[bin];
        if (bndpsd[bin] < p.dbknee)
            e += (p.dbknee - bndpsd[bin]) >> 2;
        excite[bin] = int16_t(e);
        mask[bin] = int16_t(max_i(excite[bin], threshold[bin]));
    }
    if (deltbae == 0 || deltbae == 1) {
        // Segments are cut at the last band: a damaged stream may point past it.
        int band = 0;
        for (int seg = 0; seg <= deltnseg && seg < 8; seg++) {
            band += deltoffst[seg];
            int delta = deltba[seg] >= 4 ? (deltba[seg] - 3) << 7 : (deltba[seg] - 4) * 128;
            for (int k = 0; k < deltlen[seg] && band < kBands; k++, band++)
                mask[band] = int16_t(mask[band] + delta);
        }
    }
}

// The masking curve of a band, offset and floored, as the bap addresses subtract it.
inline int band_mask(int mask_band, int snroffset)
{
    int m = mask_band - snroffset - p.floor;
    if (m < 0)
        m = 0;
    return (m & 0x1FE0) + p.floor;
}

void compute_bap(int start, int end, int snroffset, u16 *bap)
{
    const uint8_t *lookup = kBap.bap + kBapOffset;
    int i = start;
    int j = masktab[start];
    for (; j < kSingleBinBands && i < end; i++, j++)
        bap[i] = lookup[(psd[i] - band_mask(mask[j], snroffset)) >> 5];
    for (; i < end && j < kBands; j++) {
        const int lastbin = min_i(bndtab[j] + bndsz[j], end);
        const int m = band_mask(mask[j], snroffset);
        for (; i < lastbin; i++)
            bap[i] = lookup[(psd[i] - m) >> 5];
    }
}

}  // namespace

namespace {

inline int snr_offset(u16 csnroffst, u16 fsnroffst)
{
    return int16_t(((int(csnroffst) - 15) * 16 + fsnroffst) * 4);
}

void allocate_channel(int start, int end, u16 fscod, int fgain, int snroffset, int fastleak,
                      int slowleak, bool is_lfe, u16 deltbae, u16 deltnseg, const u16 *deltoffst,
                      const u16 *deltba, const u16 *deltlen, const u16 *exp, u16 *bap)
{
    if (start >= end)
        return;
    compute_psd(start, end, exp);
    compute_excitation(start, end, fgain, fastleak, slowleak, is_lfe);
    compute_mask(start, end, fscod, deltbae, deltnseg, deltoffst, deltba, deltlen);
    compute_bap(start, end, snroffset, bap);
}

}  // namespace

void bit_allocate(u16 fscod, bsi_s *bsi, audblk_s *a)
{
    bool anything_new = a->cplexpstr || a->lfeexpstr || a->baie || a->snroffste || a->deltbaie;
    for (int ch = 0; ch < 5; ch++)
        anything_new = anything_new || a->chexpstr[ch];
    if (!anything_new)
        return;

    p.sdecay = slowdec[a->sdcycod & 3];
    p.fdecay = fastdec[a->fdcycod & 3];
    p.sgain = slowgain[a->sgaincod & 3];
    p.dbknee = dbpbtab[a->dbpbcod & 3];
    p.floor = floortab[a->floorcod & 7];

    bool all_zero = !a->csnroffst && !a->cplfsnroffst && !a->lfefsnroffst;
    for (int ch = 0; ch < 5; ch++)
        all_zero = all_zero && !a->fsnroffst[ch];
    if (all_zero) {
        memset(a->bap_fbw, 0, sizeof a->bap_fbw);
        memset(a->bap_cpl, 0, sizeof a->bap_cpl);
        memset(a->bap_lfe, 0, sizeof a->bap_lfe);
        return;
    }

    for (u16 ch = 0; ch < bsi->nfchans; ch++)
        allocate_channel(0, a->endmant[ch], fscod, fastgain[a->fgaincod[ch] & 7],
                         snr_offset(a->csnroffst, a->fsnroffst[ch]), 0, 0, false, a->deltbae[ch],
                         a->deltnseg[ch], a->deltoffst[ch], a->deltba[ch], a->deltlen[ch], a->exp_fbw[ch],
                         a->bap_fbw[ch]);
    if (a->cplinu)
        allocate_channel(a->cplstrtmant, a->cplendmant, fscod, fastgain[a->cplfgaincod & 7],
                         snr_offset(a->csnroffst, a->cplfsnroffst), (a->cplfleak << 8) + 768,
                         (a->cplsleak << 8) + 768, false, a->cpldeltbae, a->cpldeltnseg, a->cpldeltoffst,
                         a->cpldeltba, a->cpldeltlen, a->exp_cpl, a->bap_cpl);
    if (bsi->lfeon)
        allocate_channel(0, 7, fscod, fastgain[a->lfefgaincod & 7], snr_offset(a->csnroffst, a->lfefsnroffst),
                         0, 0, true, 2, 0, nullptr, nullptr, nullptr, a->exp_lfe, a->bap_lfe);
}
