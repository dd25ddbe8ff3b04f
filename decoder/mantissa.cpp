#include "decoder/mantissa.h"

#include <cstdlib>
#include <cstring>

// A block's baps change from one bin to the next too often for a branch on them to be
// predicted, so the mantissas are not read bin by bin. Instead the bins of the block, in stream
// order, are sorted by kind: one list per group buffer (bap 1, 2 and 4), one for the other
// table-coded baps (3 and 5), one for the plain two's complement codes (bap 6 and up) and one
// for bap 0. From the baps alone follows where every code lies in the block's mantissa bits: a
// group's code is taken at its first bin, the others of the group take none. The block's bits
// are then taken from the reader in one go, exactly as many as the codes use, and each list is
// decoded by a loop of its own. Dither comes last, bin by bin in stream order, so that rand is
// called as often and in the same order as a bin-by-bin reader would call it.

namespace {

// Quantiser levels, value = level / 32768: trunc((2k - (L - 1)) / L * 32768).
constexpr int16_t q3[3] = {-21845, 0, 21845};
constexpr int16_t q5[5] = {-26214, -13107, 0, 13107, 26214};
constexpr int16_t q7[8] = {-28086, -18724, -9362, 0, 9362, 18724, 28086, 0};  // code 7 unassigned
constexpr int16_t q11[11] = {-29789, -23831, -17873, -11915, -5957, 0, 5957, 11915, 17873, 23831, 29789};
constexpr int16_t q15[16] = {-30583, -26214, -21845, -17476, -13107, -8738, -4369, 0,
                             4369,   8738,   13107,  17476,  21845,  26214,  30583, 0};  // code 15 unassigned

// Grouped codes decoded straight to their levels; codes the standard does not assign give 0.
struct group_tables {
    int16_t g3[32][3];    // bap 1: three 3-level values per 5-bit code
    int16_t g5[128][3];   // bap 2: three 5-level values per 7-bit code
    int16_t g11[128][2];  // bap 4: two 11-level values per 7-bit code
    constexpr group_tables() : g3(), g5(), g11()
    {
        for (int c = 0; c < 27; c++) {
            g3[c][0] = q3[c / 9];
            g3[c][1] = q3[(c % 9) / 3];
            g3[c][2] = q3[c % 3];
        }
        for (int c = 0; c < 125; c++) {
            g5[c][0] = q5[c / 25];
            g5[c][1] = q5[(c % 25) / 5];
            g5[c][2] = q5[c % 5];
        }
        for (int c = 0; c < 121; c++) {
            g11[c][0] = q11[c / 11];
            g11[c][1] = q11[c % 11];
        }
    }
};
constexpr group_tables kGroups;

// The levels of the baps that code one value per bin in a table (3 and 5), and a zero for the
// others; per bap the first of its entries. Bap 6 and up: two's complement codes,
// left-justified by kJustify, the only ones that kPlainMask lets through.
struct single_table {
    int16_t v[25];
    constexpr single_table() : v()
    {
        for (int c = 0; c < 8; c++)
            v[c] = q7[c];
        for (int c = 0; c < 16; c++)
            v[8 + c] = q15[c];
    }
};
constexpr single_table kSingle;
constexpr uint8_t kSingleBase[16] = {24, 24, 24, 0, 24, 8, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24};
constexpr uint8_t kSingleMask[16] = {0, 0, 0, 7, 0, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kJustify[16] = {0, 0, 0, 0, 0, 0, 11, 10, 9, 8, 7, 6, 5, 4, 2, 0};
constexpr uint32_t kPlainMask[16] = {0, 0, 0, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
                                     0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};

// Lists: bap 0 bins (for dither), the bins of each group buffer, and the bins with a code of
// their own (bap 3, 5 and 6 up).
enum kind { ZERO, GROUP3, GROUP5, GROUP11, SINGLE, KINDS };
// Bits of a bin's own code: bap 3 and 5 and bap 6 and up. (Grouped codes: 5, 7 and 7 bits.)
constexpr uint8_t kOwnBits[16] = {0, 0, 0, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};

// At most five channels of 253 bins, the coupling channel and the LFE, and a spare entry
// that takes the values of the missing members of a block's last group.
constexpr unsigned kMaxBins = 5 * 253 + 253 + 7;
constexpr unsigned kSpare = kMaxBins;

// Per bap: its list, the 12-bit field of the running counts that counts its bins, and where
// the bits it takes lie in kTakes: a bin of a grouped bap takes its group's code when its count
// is a multiple of the group size, and nothing otherwise; the others always take their own.
struct bap_kind {
    uint64_t count;
    uint8_t field;
    uint8_t list;
    uint16_t takes;       // first entry in kTakes
    uint32_t count_mask;  // 0 when the bits taken do not depend on the count
};
constexpr unsigned kTakes3 = 0, kTakes5 = kMaxBins, kTakes11 = 2 * kMaxBins, kTakesOwn = 3 * kMaxBins;
constexpr bap_kind single_kind(unsigned b) { return {uint64_t(1) << 48, 48, SINGLE, uint16_t(kTakesOwn + b), 0}; }
constexpr bap_kind kBapKind[16] = {
    {1, 0, ZERO, kTakesOwn, 0},
    {uint64_t(1) << 12, 12, GROUP3, kTakes3, 0xFFF},
    {uint64_t(1) << 24, 24, GROUP5, kTakes5, 0xFFF},
    single_kind(3),
    {uint64_t(1) << 36, 36, GROUP11, kTakes11, 0xFFF},
    single_kind(5),  single_kind(6),  single_kind(7),  single_kind(8),  single_kind(9),  single_kind(10),
    single_kind(11), single_kind(12), single_kind(13), single_kind(14), single_kind(15),
};
struct takes_table {
    uint8_t t[3 * kMaxBins + 16];
    constexpr takes_table() : t()
    {
        for (unsigned c = 0; c < kMaxBins; c++) {
            t[kTakes3 + c] = c % 3 == 0 ? 5 : 0;
            t[kTakes5 + c] = c % 3 == 0 ? 7 : 0;
            t[kTakes11 + c] = c % 2 == 0 ? 7 : 0;
        }
        for (unsigned b = 0; b < 16; b++)
            t[kTakesOwn + b] = kOwnBits[b];
    }
};
constexpr takes_table kTakes;

constexpr unsigned kMaxWords = (kMaxBins * 16 + 31) / 32 + 2;

uint8_t bap_at[kMaxBins + 1];       // the block's baps in stream order
uint16_t bits_at[kMaxBins + 1];     // where each bin's code starts in the block's bits
uint16_t mant_at[kMaxBins + 1];     // the decoded mantissas
uint16_t lists[KINDS][kMaxBins + 3];
uint32_t words[kMaxWords];          // the block's mantissa bits

inline int16_t dither_value()
{
    // Zero mean, uniform over about +-0.707 of full scale.
    int r = (rand() & 0xFFFF) - 32768;
    return int16_t((r * 181) >> 8);
}

// The n (0..16) bits at bit offset at of the block's bits.
inline uint32_t code_at(uint32_t at, uint32_t n)
{
    const uint64_t pair = (uint64_t(words[at / 32]) << 32) | words[at / 32 + 1];
    return uint32_t(((pair << (at % 32)) >> 1) >> (63 - n));
}

// One run of consecutive bins of one channel, in stream order.
struct mantissa_run {
    const u16 *bap;
    u16 *mant;
    unsigned from, to;
    bool dither;
};

}  // namespace

void mantissa_unpack(bsi_s *bsi, audblk_s *a, bitstream_s *bs)
{
    // The block's mantissas in stream order: each full-bandwidth channel, the coupling channel
    // right after the first coupled one (with that channel's dither flag), then the LFE (with
    // the dither flag of the last full-bandwidth channel).
    mantissa_run runs[7];
    unsigned nruns = 0;
    bool cpl_done = false;
    bool dither = false;
    for (u16 ch = 0; ch < bsi->nfchans && ch < 5; ch++) {
        dither = a->dithflag[ch] != 0;
        runs[nruns++] = {a->bap_fbw[ch], a->chmant[ch], 0, a->endmant[ch], dither};
        if (a->cplinu && a->chincpl[ch] && !cpl_done) {
            runs[nruns++] = {a->bap_cpl, a->cplmant, a->cplstrtmant, a->cplendmant, dither};
            cpl_done = true;
        }
    }
    if (bsi->lfeon)
        runs[nruns++] = {a->bap_lfe, a->lfemant, 0, 7, dither};

    // The block's bins in stream order. (Counts clamped so that nothing can overrun.)
    unsigned first[7], len[7];
    unsigned n = 0;
    for (unsigned r = 0; r < nruns; r++) {
        const unsigned from = runs[r].from, to = runs[r].to < 256 ? runs[r].to : 256;
        const unsigned bins = to > from ? to - from : 0;
        first[r] = n;
        len[r] = bins < kMaxBins - n ? bins : kMaxBins - n;
        const u16 *bap = runs[r].bap + from;
        uint8_t *dst = bap_at + n;
        for (unsigned i = 0; i < len[r]; i++)
            dst[i] = uint8_t(bap[i] & 15);
        n += len[r];
    }

    // One pass in stream order, with no branch on the baps: list each grouped bin and each
    // bap 0 bin by kind, and work out where each bin's code lies (a group's code lies at its
    // first bin, the others of the group take no bits). The counts of the kinds are 12-bit
    // fields of one register, so that the pass carries no dependence through memory.
    uint64_t counts = 0;
    uint32_t total = 0;
    for (unsigned i = 0; i < n; i++) {
        const bap_kind &q = kBapKind[bap_at[i]];
        const uint32_t c = uint32_t(counts >> q.field) & 0xFFF;
        counts += q.count;
        lists[q.list][c] = uint16_t(i);
        bits_at[i] = uint16_t(total);
        total += kTakes.t[q.takes + (c & q.count_mask)];
    }
    unsigned count[KINDS] = {0, 0, 0, 0, 0};
    for (unsigned k = ZERO; k <= SINGLE; k++)
        count[k] = unsigned(counts >> (12 * k)) & 0xFFF;
    // A last group that is not full gets the spare entry for its missing members.
    for (unsigned k = GROUP3; k <= GROUP11; k++)
        for (unsigned i = 0; i < 2; i++)
            lists[k][count[k] + i] = uint16_t(kSpare);

    const uint32_t whole = total / 32, rest = total % 32;
    bitstream_get_words(bs, words, whole);
    words[whole] = rest ? bitstream_get(bs, rest) << (32 - rest) : 0;
    words[whole + 1] = 0;

    for (unsigned j = 0; j < count[ZERO]; j++)
        mant_at[lists[ZERO][j]] = 0;
    for (unsigned j = 0; j < count[SINGLE]; j++) {
        const unsigned i = lists[SINGLE][j];
        const unsigned b = bap_at[i];
        const uint32_t code = code_at(bits_at[i], kOwnBits[b]);
        const uint32_t level = uint16_t(kSingle.v[kSingleBase[b] + (code & kSingleMask[b])]);
        mant_at[i] = u16(level | ((code << kJustify[b]) & kPlainMask[b]));
    }
    for (unsigned g = 0; g < count[GROUP3]; g += 3) {
        const uint16_t *l = &lists[GROUP3][g];
        const int16_t *v = kGroups.g3[code_at(bits_at[l[0]], 5)];
        mant_at[l[0]] = u16(v[0]);
        mant_at[l[1]] = u16(v[1]);
        mant_at[l[2]] = u16(v[2]);
    }
    for (unsigned g = 0; g < count[GROUP5]; g += 3) {
        const uint16_t *l = &lists[GROUP5][g];
        const int16_t *v = kGroups.g5[code_at(bits_at[l[0]], 7)];
        mant_at[l[0]] = u16(v[0]);
        mant_at[l[1]] = u16(v[1]);
        mant_at[l[2]] = u16(v[2]);
    }
    for (unsigned g = 0; g < count[GROUP11]; g += 2) {
        const uint16_t *l = &lists[GROUP11][g];
        const int16_t *v = kGroups.g11[code_at(bits_at[l[0]], 7)];
        mant_at[l[0]] = u16(v[0]);
        mant_at[l[1]] = u16(v[1]);
    }

    // Back to the channels, with dither for the bap 0 bins of the channels that ask for it.
    unsigned z = 0;
    for (unsigned r = 0; r < nruns; r++) {
        u16 *mant = runs[r].mant + runs[r].from;
        memcpy(mant, mant_at + first[r], len[r] * sizeof(u16));
        const unsigned end = first[r] + len[r];
        if (runs[r].dither)
            for (; z < count[ZERO] && lists[ZERO][z] < end; z++)
                mant[lists[ZERO][z] - first[r]] = u16(dither_value());
        else
            while (z < count[ZERO] && lists[ZERO][z] < end)
                z++;
    }
}
