#include "decoder/bit_allocate.h"

#include <cstring>

#include "decoder/tables.h"
#include "decoder/vector_clones.h"

namespace {

// The block's global parameters, looked up once per block.
struct block_parameters {
    int16_t sdecay, fdecay, sgain, dbknee, floor;
};

block_parameters block;

// Everything one channel's allocation reads besides its exponents, without padding so that
// two sets compare as bytes. Delta segments that are not applied are left zero.
struct alloc_inputs {
    int fastleak, slowleak;
    int16_t start, end, hth_row, is_lfe;
    int16_t sdecay, fdecay, sgain, dbknee, floor;
    int16_t fgain, snroffset;
    int16_t nseg;  // delta segments applied
    u16 deltoffst[8], deltba[8], deltlen[8];
};
static_assert(sizeof(alloc_inputs) == 2 * sizeof(int) + 12 * sizeof(int16_t) + 24 * sizeof(u16),
              "alloc_inputs must have no padding");

// psd and band psd per full-bandwidth channel (0..4), and of the coupling or LFE channel (5).
// Vector code reads whole blocks of kBlock bins, past the last bin of a channel.
constexpr int kBlock = 16;
int16_t psd_of[6][256 + kBlock];
int16_t bndpsd_of[6][256];
int16_t excite[256];
int16_t mask[256];

constexpr int kBands = 50;

inline int min_i(int a, int b) { return a < b ? a : b; }
inline int max_i(int a, int b) { return a > b ? a : b; }

// latab by the signed difference of the two psd values, which saves the halving and the
// absolute value: by_diff[kMaxDiff + c] = latab[min(|c| >> 1, 255)] for c = -511..511. Both
// ends hold latab[255], so larger differences of either sign clamp to the upper end.
constexpr int kMaxDiff = 511;
struct logadd_table {
    int16_t by_diff[2 * kMaxDiff + 1];
    logadd_table()  // latab is constant-initialised, so it is complete before this runs
    {
        for (int c = -kMaxDiff; c <= kMaxDiff; c++)
            by_diff[kMaxDiff + c] = latab[(c < 0 ? -c : c) >> 1];
    }
};
const logadd_table kLogadd;

// baptab as steps: the bap of address a is the number of steps below a. That counts 0 below
// address 0 and 15 above 63, as the clamp to 0..63 does, and it is a few compares per bin
// where a table would need a lookup, which vector code cannot do.
constexpr int kBapSteps = 15;
struct bap_steps {
    int16_t below[kBapSteps];  // the last address of each step's bap
    uint8_t by_address[64];    // baptab as bytes, for a lookup by byte shuffles
    bap_steps()                // baptab is constant-initialised, so it is complete before this runs
    {
        for (int a = 0; a < 64; a++)
            by_address[a] = uint8_t(baptab[a]);
        int n = 0;
        for (int a = 1; a < 64; a++)
            for (int step = baptab[a - 1]; step < baptab[a] && n < kBapSteps; step++)
                below[n++] = int16_t(a - 1);
        for (; n < kBapSteps; n++)
            below[n] = 63;
    }
};
const bap_steps kBap;

inline int logadd(int a, int b)
{
    unsigned at = unsigned(a - b + kMaxDiff);
    at = at < 2 * kMaxDiff ? at : 2 * kMaxDiff;
    return int16_t((a > b ? a : b) + kLogadd.by_diff[at]);
}

// Without branches on the psd values, which follow no pattern a branch predictor could learn.
inline int calc_lowcomp(int a, int b0, int b1, int bin)
{
    if (bin >= 20)
        return max_i(0, a - 128);
    const int kept = b0 > b1 ? max_i(0, a - 64) : a;
    return b0 + 256 == b1 ? (bin < 7 ? 384 : 320) : kept;
}

// Bands 0..27 are one bin wide.
constexpr int kSingleBinBands = 28;

// The psd of n bins from their exponents.
SORVIL_VECTOR_CLONES
void exponents_to_psd(const u16 *__restrict exp, int16_t *__restrict psd, int n)
{
    for (int bin = 0; bin < n; bin++)
        psd[bin] = int16_t(3072 - (int(exp[bin]) << 7));
}

void compute_psd(int start, int end, const u16 *exp, int16_t *psd, int16_t *bndpsd)
{
    exponents_to_psd(exp + start, psd + start, end - start);
    int j = start;
    int k = masktab[start];
    // A one-bin band's psd is its bin's.
    for (; k < kSingleBinBands && j < end; j++, k++)
        bndpsd[k] = psd[j];
    // Two bands at a time: a band's psd is a chain of log-additions, each waiting for the one
    // before, and the chains of two bands side by side wait together.
    while (j < end && k < kBands) {
        const int last = min_i(bndtab[k] + bndsz[k], end);
        if (last >= end || k + 1 == kBands) {
            int acc = psd[j++];
            for (; j < last; j++)
                acc = logadd(acc, psd[j]);
            bndpsd[k++] = int16_t(acc);
            continue;
        }
        const int next_last = min_i(bndtab[k + 1] + bndsz[k + 1], end);
        int i = last;
        int acc = psd[j++];
        int next_acc = psd[i++];
        for (; j < last && i < next_last; j++, i++) {
            acc = logadd(acc, psd[j]);
            next_acc = logadd(next_acc, psd[i]);
        }
        for (; j < last; j++)
            acc = logadd(acc, psd[j]);
        for (; i < next_last; i++)
            next_acc = logadd(next_acc, psd[i]);
        bndpsd[k++] = int16_t(acc);
        bndpsd[k++] = int16_t(next_acc);
        j = next_last;
    }
}

// compute_psd for G full-bandwidth channels over the same bins 0..end - 1 at once. A band's
// psd is a chain of log-additions, each waiting for the one before; the chains of several
// channels side by side keep the processor busy while each waits.
template <int G>
void compute_psd_together(int end, const u16 *const *exp, const unsigned *ch)
{
    int16_t *psd[G];
    int16_t *bndpsd[G];
    for (int g = 0; g < G; g++) {
        psd[g] = psd_of[ch[g]];
        bndpsd[g] = bndpsd_of[ch[g]];
        exponents_to_psd(exp[g], psd[g], end);
    }
    int j = 0;
    int k = 0;
    for (; k < kSingleBinBands && j < end; j++, k++)
        for (int g = 0; g < G; g++)
            bndpsd[g][k] = psd[g][j];
    for (; j < end && k < kBands; k++) {
        const int lastbin = min_i(bndtab[k] + bndsz[k], end);
        int acc[G];
        for (int g = 0; g < G; g++)
            acc[g] = psd[g][j];
        for (j++; j < lastbin; j++)
            for (int g = 0; g < G; g++)
                acc[g] = logadd(acc[g], psd[g][j]);
        for (int g = 0; g < G; g++)
            bndpsd[g][k] = int16_t(acc[g]);
    }
}

void compute_excitation(int start, int end, int fgain, int fastleak, int slowleak, bool is_lfe,
                        const int16_t *bndpsd)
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
            slowleak = int16_t(bndpsd[bin] - block.sgain);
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
            fastleak = int16_t(max_i(fastleak - block.fdecay, bndpsd[bin] - fgain));
            slowleak = int16_t(max_i(slowleak - block.sdecay, bndpsd[bin] - block.sgain));
            excite[bin] = int16_t(max_i(fastleak - lowcomp, slowleak));
        }
        begin = 22;
    } else {
        begin = bndstrt;
    }
    for (int bin = begin; bin < bndend; bin++) {
        fastleak = int16_t(max_i(fastleak - block.fdecay, bndpsd[bin] - fgain));
        slowleak = int16_t(max_i(slowleak - block.sdecay, bndpsd[bin] - block.sgain));
        excite[bin] = int16_t(max_i(fastleak, slowleak));
    }
}

void compute_mask(const alloc_inputs &in, const int16_t *bndpsd)
{
    const int bndstrt = masktab[in.start];
    const int bndend = masktab[in.end - 1] + 1;
    const int16_t *threshold = hth[in.hth_row];
    for (int bin = bndstrt; bin < bndend; bin++) {
        int e = excite[bin];
        if (bndpsd[bin] < block.dbknee)
            e += (block.dbknee - bndpsd[bin]) >> 2;
        excite[bin] = int16_t(e);
        mask[bin] = int16_t(max_i(excite[bin], threshold[bin]));
    }
    // Segments are cut at the last band: a damaged stream may point past it.
    int band = 0;
    for (int seg = 0; seg < in.nseg; seg++) {
        band += in.deltoffst[seg];
        int delta = in.deltba[seg] >= 4 ? (in.deltba[seg] - 3) << 7 : (in.deltba[seg] - 4) * 128;
        for (int k = 0; k < in.deltlen[seg] && band < kBands; k++, band++)
            mask[band] = int16_t(mask[band] + delta);
    }
}

// The masking curve of a band, offset and floored, as the bap addresses subtract it. Above
// the floor the curve is kept to 0..8160 in whole steps of 32: a bap address is the psd less
// the mask in steps of 32 (the shift by 5 below), so the mask moves the address by whole steps
// only, and no offset can lift it past 13 bits. The standard's allocation does the same.
constexpr int kAddressStep = 32;
constexpr int kMaskAboveFloor = 0x1FE0;  // 13 bits less the step's 5: 8160
static_assert((kMaskAboveFloor & (kAddressStep - 1)) == 0, "the mask moves by whole steps");
inline int band_mask(int mask_band, int snroffset)
{
    int m = mask_band - snroffset - block.floor;
    if (m < 0)
        m = 0;
    return (m & kMaskAboveFloor) + block.floor;
}

// The bap of n bins from their psd and the masking curve at each bin, in whole blocks of
// kBlock bins.
[[gnu::always_inline]] inline void bap_by_steps(const int16_t *__restrict psd,
                                                const int16_t *__restrict mask_at, u16 *__restrict bap, int n)
{
    for (int base = 0; base < n; base += kBlock) {
        for (int k = 0; k < kBlock; k++) {
            // The mask lies within floor..0x1FE0 + floor, -2048..8912: a psd beyond
            // -4096..12288 gives an address below 0 or above 63 either way, and within it
            // the difference keeps to 16 bits.
            int16_t v = psd[base + k];
            v = v < -4096 ? -4096 : v;
            v = v > 12288 ? 12288 : v;
            const int16_t address = int16_t(int16_t(v - mask_at[base + k]) >> 5);
            int16_t b = 0;
            for (int step = 0; step < kBapSteps; step++)
                b = int16_t(b + (address > kBap.below[step]));
            bap[base + k] = u16(b);
        }
    }
}

#ifdef SORVIL_VERSIONS
// The same in AVX2 lanes: the bap of an address within 0..63 is baptab's, below it 0 and above
// it 15 (baptab's ends), so the address clamped to 0..63 is looked up, sixteen at a time, by
// byte shuffles in baptab's four rows of sixteen: two fifths of the operations of the steps.
SORVIL_AVX2_BUILD void bap_by_bin(const int16_t *__restrict psd, const int16_t *__restrict mask_at,
                                  u16 *__restrict bap, int n)
{
    const __m256i low = _mm256_set1_epi16(-4096), high = _mm256_set1_epi16(12288);
    const __m256i zero = _mm256_setzero_si256(), last = _mm256_set1_epi16(63);
    const __m256i nibble = _mm256_set1_epi16(15), clear_high = _mm256_set1_epi16(int16_t(0x8000));
    const __m256i one = _mm256_set1_epi16(1), two = _mm256_set1_epi16(2), three = _mm256_set1_epi16(3);
    __m256i row[4];
    for (int r = 0; r < 4; r++)
        row[r] = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(kBap.by_address + 16 * r)));
    for (int base = 0; base < n; base += kBlock) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(psd + base));
        v = _mm256_min_epi16(_mm256_max_epi16(v, low), high);
        const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(mask_at + base));
        __m256i address = _mm256_srai_epi16(_mm256_sub_epi16(v, m), 5);
        address = _mm256_min_epi16(_mm256_max_epi16(address, zero), last);
        // Each lane's low byte picks within a row, its high byte (bit 7 set) gives zero.
        const __m256i pick = _mm256_or_si256(_mm256_and_si256(address, nibble), clear_high);
        const __m256i which = _mm256_srli_epi16(address, 4);
        __m256i b = _mm256_shuffle_epi8(row[0], pick);
        b = _mm256_blendv_epi8(b, _mm256_shuffle_epi8(row[1], pick), _mm256_cmpeq_epi16(which, one));
        b = _mm256_blendv_epi8(b, _mm256_shuffle_epi8(row[2], pick), _mm256_cmpeq_epi16(which, two));
        b = _mm256_blendv_epi8(b, _mm256_shuffle_epi8(row[3], pick), _mm256_cmpeq_epi16(which, three));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(bap + base), b);
    }
}
SORVIL_DEFAULT_BUILD void bap_by_bin(const int16_t *__restrict psd, const int16_t *__restrict mask_at,
                                     u16 *__restrict bap, int n)
{
    bap_by_steps(psd, mask_at, bap, n);
}
#else
void bap_by_bin(const int16_t *__restrict psd, const int16_t *__restrict mask_at, u16 *__restrict bap, int n)
{
    bap_by_steps(psd, mask_at, bap, n);
}
#endif

// bndsz's largest entry (bands 45 to 49): the last band ends at bin 253, within mask_at.
constexpr int kWidestBand = 24;
static_assert(229 + kWidestBand <= 256 + kBlock, "the last band's fill stays within mask_at");
int16_t band_masks[kBands];
int16_t mask_at[256 + kBlock];
u16 bap_out[256 + kBlock];

void compute_bap(int start, int end, int snroffset, const int16_t *psd, u16 *bap)
{
    // Bins past the last band get no bap.
    const int top = min_i(end, bndtab[kBands - 1] + bndsz[kBands - 1]);
    if (top <= start)
        return;
    const int bndstrt = masktab[start];
    const int bndend = masktab[top - 1] + 1;
    for (int j = bndstrt; j < bndend; j++)
        band_masks[j] = int16_t(band_mask(mask[j], snroffset));
    // The masking curve at each bin: one-bin bands first, then every wider band filled to the
    // widest band's size, a fixed count that the compiler unrolls into a few vector stores
    // (what runs past a band's end is overwritten by the next band, or lies past the bins
    // whose baps are kept).
    int j = bndstrt;
    const int single_end = min_i(kSingleBinBands, bndend);  // a one-bin band's bin is its number
    if (j < single_end) {
        memcpy(mask_at + j, band_masks + j, size_t(single_end - j) * sizeof *mask_at);
        j = single_end;
    }
    for (; j < bndend; j++) {
        int16_t *to = mask_at + bndtab[j];
        const int16_t m = band_masks[j];
        for (int k = 0; k < kWidestBand; k++)
            to[k] = m;
    }
    const int n = top - start;
    bap_by_bin(psd + start, mask_at + start, bap_out, n);
    memcpy(bap + start, bap_out, size_t(n) * sizeof *bap);
}

inline int snr_offset(u16 csnroffst, u16 fsnroffst)
{
    return int16_t(((int(csnroffst) - 15) * 16 + fsnroffst) * 4);
}

// The LFE's delta segments: it has none.
constexpr u16 kNoSegments[8] = {};

// The inputs of one channel from the block's side information (eight delta segments each).
// (Filled in place: a copy would read back in wide words what was just written in narrow ones.)
void channel_inputs(alloc_inputs &in, int start, int end, u16 fscod, int fgain, int snroffset, int fastleak,
                    int slowleak, bool is_lfe, u16 deltbae, u16 deltnseg, const u16 *deltoffst,
                    const u16 *deltba, const u16 *deltlen)
{
    in.fastleak = fastleak;
    in.slowleak = slowleak;
    in.start = int16_t(start);
    in.end = int16_t(end);
    in.hth_row = int16_t(fscod < 3 ? fscod : 2);
    in.is_lfe = is_lfe;
    in.sdecay = block.sdecay;
    in.fdecay = block.fdecay;
    in.sgain = block.sgain;
    in.dbknee = block.dbknee;
    in.floor = block.floor;
    in.fgain = int16_t(fgain);
    in.snroffset = int16_t(snroffset);
    // Modes 0 (reuse) and 1 (new) apply the stored segments, 2 and 3 none; empty segments at
    // the end change nothing.
    int nseg = 0;
    if (deltbae == 0 || deltbae == 1) {
        nseg = deltnseg < 8 ? deltnseg + 1 : 8;
        while (nseg > 0 && deltlen[nseg - 1] == 0)
            nseg--;
    }
    in.nseg = int16_t(nseg);
    // All eight in a fixed count, the unused ones cleared: a loop that vectorises.
    for (int seg = 0; seg < 8; seg++) {
        const bool used = seg < nseg;
        in.deltoffst[seg] = used ? deltoffst[seg] : 0;
        in.deltba[seg] = used ? deltba[seg] : 0;
        in.deltlen[seg] = used ? deltlen[seg] : 0;
    }
}

// The last allocation of each channel (0..4 full bandwidth, 5 coupling, 6 LFE): its inputs,
// its exponents over start..end - 1 and the baps it gave there. Most blocks reuse the
// exponents and parameters of the block before for most channels; such a channel's baps are
// copied rather than computed. The baps are a function of these inputs alone, so whatever
// the record holds (a frame starts from blank baps, a damaged block may reuse blank
// exponents) the copy is what a fresh computation would write.
struct remembered_allocation {
    bool valid;
    alloc_inputs in;
    u16 exp[256];
    u16 bap[256];
};
remembered_allocation last[7];
bool reuse_enabled = true;

// Whether the record's baps of each slot are still those of the slot's last allocation, and
// so its exponents those remembered while the block reuses them: set by each allocation of the
// slot, cleared at a frame's first block (the record starts blank), for a record other than the
// last one, and when the baps are cleared or the slot is passed over. A channel that reuses its
// exponents and parameters then needs neither the exponents compared nor the baps copied.
bool in_record[7];
const audblk_s *record_of_baps = nullptr;

// Copies the remembered baps of slot s when it was computed from the same inputs.
bool recall(int s, const alloc_inputs &in, const u16 *exp, bool exps_reused, u16 *bap)
{
    const remembered_allocation &m = last[s];
    const size_t n = size_t(in.end - in.start) * sizeof(u16);
    if (!reuse_enabled || !m.valid || memcmp(&m.in, &in, sizeof in) != 0)
        return false;
    if (exps_reused && in_record[s])
        return true;
    if (memcmp(m.exp + in.start, exp + in.start, n) != 0)
        return false;
    memcpy(bap + in.start, m.bap + in.start, n);
    in_record[s] = true;
    return true;
}

void remember(int s, const alloc_inputs &in, const u16 *exp, const u16 *bap)
{
    if (!reuse_enabled)
        return;
    remembered_allocation &m = last[s];
    const size_t n = size_t(in.end - in.start) * sizeof(u16);
    m.valid = true;
    m.in = in;
    memcpy(m.exp + in.start, exp + in.start, n);
    memcpy(m.bap + in.start, bap + in.start, n);
    in_record[s] = true;
}

// The steps after the psd, on the psd of psd slot c.
void allocate_channel(unsigned c, const alloc_inputs &in, u16 *bap)
{
    compute_excitation(in.start, in.end, in.fgain, in.fastleak, in.slowleak, in.is_lfe, bndpsd_of[c]);
    compute_mask(in, bndpsd_of[c]);
    compute_bap(in.start, in.end, in.snroffset, psd_of[c], bap);
}

// The psd of the full-bandwidth channels marked in todo, those with the same bandwidth together.
void compute_fbw_psd(u16 nfchans, const audblk_s *a, const bool *todo)
{
    bool done[5] = {false, false, false, false, false};
    for (unsigned first = 0; first < nfchans && first < 5; first++) {
        if (done[first] || !todo[first])
            continue;
        unsigned ch[5];
        const u16 *exp[5];
        int g = 0;
        for (unsigned c = first; c < nfchans && c < 5; c++) {
            if (!done[c] && todo[c] && a->endmant[c] == a->endmant[first]) {
                done[c] = true;
                ch[g] = c;
                exp[g++] = a->exp_fbw[c];
            }
        }
        const int end = a->endmant[first];
        switch (g) {
        case 1: compute_psd_together<1>(end, exp, ch); break;
        case 2: compute_psd_together<2>(end, exp, ch); break;
        case 3: compute_psd_together<3>(end, exp, ch); break;
        case 4: compute_psd_together<4>(end, exp, ch); break;
        default: compute_psd_together<5>(end, exp, ch); break;
        }
    }
}

}  // namespace

void bit_allocate_reuse(bool enabled) { reuse_enabled = enabled; }

void bit_allocate(u16 fscod, bsi_s *b, audblk_s *a, bool first_block)
{
    if (first_block || a != record_of_baps) {
        memset(in_record, 0, sizeof in_record);
        record_of_baps = a;
    }
    bool anything_new = a->cplexpstr || a->lfeexpstr || a->baie || a->snroffste || a->deltbaie;
    for (int ch = 0; ch < 5; ch++)
        anything_new = anything_new || a->chexpstr[ch];
    if (!anything_new)
        return;

    block.sdecay = slowdec[a->sdcycod & 3];
    block.fdecay = fastdec[a->fdcycod & 3];
    block.sgain = slowgain[a->sgaincod & 3];
    block.dbknee = dbpbtab[a->dbpbcod & 3];
    block.floor = floortab[a->floorcod & 7];

    bool all_zero = !a->csnroffst && !a->cplfsnroffst && !a->lfefsnroffst;
    for (int ch = 0; ch < 5; ch++)
        all_zero = all_zero && !a->fsnroffst[ch];
    if (all_zero) {
        memset(in_record, 0, sizeof in_record);
        memset(a->bap_fbw, 0, sizeof a->bap_fbw);
        memset(a->bap_cpl, 0, sizeof a->bap_cpl);
        memset(a->bap_lfe, 0, sizeof a->bap_lfe);
        return;
    }

    alloc_inputs fbw[5];
    bool todo[5] = {false, false, false, false, false};
    // The slots this block passes over may change in the record unseen.
    bool visited[7] = {false, false, false, false, false, false, false};
    for (u16 ch = 0; ch < b->nfchans && ch < 5; ch++) {
        if (a->endmant[ch] == 0)
            continue;
        visited[ch] = true;
        channel_inputs(fbw[ch], 0, a->endmant[ch], fscod, fastgain[a->fgaincod[ch] & 7],
                       snr_offset(a->csnroffst, a->fsnroffst[ch]), 0, 0, false, a->deltbae[ch],
                       a->deltnseg[ch], a->deltoffst[ch], a->deltba[ch], a->deltlen[ch]);
        todo[ch] = !recall(ch, fbw[ch], a->exp_fbw[ch], a->chexpstr[ch] == 0, a->bap_fbw[ch]);
    }
    compute_fbw_psd(b->nfchans, a, todo);
    for (u16 ch = 0; ch < b->nfchans && ch < 5; ch++) {
        if (!todo[ch])
            continue;
        allocate_channel(ch, fbw[ch], a->bap_fbw[ch]);
        remember(ch, fbw[ch], a->exp_fbw[ch], a->bap_fbw[ch]);
    }
    if (a->cplinu && a->cplstrtmant < a->cplendmant) {
        alloc_inputs in;
        channel_inputs(in, a->cplstrtmant, a->cplendmant, fscod, fastgain[a->cplfgaincod & 7],
                       snr_offset(a->csnroffst, a->cplfsnroffst), (a->cplfleak << 8) + 768,
                       (a->cplsleak << 8) + 768, false, a->cpldeltbae, a->cpldeltnseg, a->cpldeltoffst,
                       a->cpldeltba, a->cpldeltlen);
        visited[5] = true;
        if (!recall(5, in, a->exp_cpl, a->cplexpstr == 0, a->bap_cpl)) {
            compute_psd(in.start, in.end, a->exp_cpl, psd_of[5], bndpsd_of[5]);
            allocate_channel(5, in, a->bap_cpl);
            remember(5, in, a->exp_cpl, a->bap_cpl);
        }
    }
    if (b->lfeon) {
        alloc_inputs in;
        channel_inputs(in, 0, 7, fscod, fastgain[a->lfefgaincod & 7],
                       snr_offset(a->csnroffst, a->lfefsnroffst), 0, 0, true, 2, 0, kNoSegments, kNoSegments,
                       kNoSegments);
        visited[6] = true;
        if (!recall(6, in, a->exp_lfe, a->lfeexpstr == 0, a->bap_lfe)) {
            compute_psd(0, 7, a->exp_lfe, psd_of[5], bndpsd_of[5]);
            allocate_channel(5, in, a->bap_lfe);
            remember(6, in, a->exp_lfe, a->bap_lfe);
        }
    }
    for (int slot = 0; slot < 7; slot++)
        in_record[slot] = in_record[slot] && visited[slot];
}
