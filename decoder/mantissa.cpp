#include "decoder/mantissa.h"

#include <cstdlib>
#include <cstring>

#include "decoder/vector_clones.h"

// A block's baps change from one bin to the next too often for a branch on them to be
// predicted, so the mantissas are not read bin by bin. Each run of bins (a channel, the coupling
// channel, the LFE) is laid out by kind: one list per group buffer (bap 1, 2 and 4), one for the
// baps with a code of their own (3, 5, 6 and up) and one for bap 0. From the baps follows where
// every code lies in the block's mantissa bits (a group's code at its first bin; the others of
// the group take none), so the block's bits are taken from the reader in one go and each list
// is decoded by a loop of its own. Dither is drawn bin by bin in stream order, so that rand is
// called as often and in the same order as a bin-by-bin reader would call it.
//
// A channel's baps mostly stay the same over the blocks of a frame (reused exponents and
// parameters), so the layout of a run is kept and reused while its baps are the same. The layout
// does not depend on where the groups shared with the runs before stand: it keeps, for each
// coded bin, the bits of the own codes and the grouped bins of each kind that come before it in
// the run, and where its code lies follows from those and the group phases at the run's start.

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

constexpr unsigned kRunBins = 256;  // a run's bins: at most the 256 of a channel
constexpr unsigned kMaxRuns = 7;    // five channels, the coupling channel and the LFE
// At most five channels of 253 bins, the coupling channel and the LFE (counts are clamped to
// this, so that nothing can overrun).
constexpr unsigned kMaxBins = 5 * 253 + 253 + 7;
constexpr unsigned kMaxWords = (kMaxBins * 16 + 31) / 32 + 2;

// The bins with a code of their own (bap 3, 5 and 6 up), those of each group buffer, bap 0.
enum kind { SINGLE, GROUP3, GROUP5, GROUP11, ZERO, KINDS };
constexpr uint8_t kKind[16] = {ZERO,   GROUP3, GROUP5, SINGLE, GROUP11, SINGLE, SINGLE, SINGLE,
                               SINGLE, SINGLE, SINGLE, SINGLE, SINGLE,  SINGLE, SINGLE, SINGLE};
// Bits of a bin's own code: bap 3 and 5 and bap 6 and up. (Grouped codes: 5, 7 and 7 bits.)
constexpr uint8_t kOwnBits[16] = {0, 0, 0, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};

// What a run's baps alone say about its bins. Per kind, in stream order: the bins, and for each
// what comes before it in the run: the bits of own codes and the bins of each group kind.
struct run_layout {
    unsigned len;  // ~0 until the first layout
    u16 bap[kRunBins];
    unsigned count[KINDS];
    unsigned own_bits;  // of the whole run
    uint8_t bin[KINDS][kRunBins];
    uint8_t bap_of[KINDS][kRunBins];
    u16 own_before[KINDS][kRunBins];
    u16 before3[KINDS][kRunBins], before5[KINDS][kRunBins], before11[KINDS][kRunBins];
};

run_layout layouts[kMaxRuns];
bool layouts_blank = true;
uint32_t words[kMaxWords];  // the block's mantissa bits
u16 code_at_of[kRunBins];   // where the codes of one kind's bins lie in the block's bits

void lay_out(run_layout &L, const u16 *bap, unsigned len)
{
    L.len = len;
    memcpy(L.bap, bap, len * sizeof(u16));
    // The counts of the kinds are 12-bit fields of one register, so that the pass carries no
    // dependence through memory and needs no branch on the baps.
    uint64_t counts = 0;
    unsigned own = 0;
    for (unsigned i = 0; i < len; i++) {
        const unsigned b = bap[i] & 15, k = kKind[b];
        const unsigned e = unsigned(counts >> (12 * k)) & 0xFFF;
        L.bin[k][e] = uint8_t(i);
        L.bap_of[k][e] = uint8_t(b);
        L.own_before[k][e] = u16(own);
        L.before3[k][e] = u16(counts >> (12 * GROUP3)) & 0xFFF;
        L.before5[k][e] = u16(counts >> (12 * GROUP5)) & 0xFFF;
        L.before11[k][e] = u16(counts >> (12 * GROUP11)) & 0xFFF;
        counts += uint64_t(1) << (12 * k);
        own += kOwnBits[b];
    }
    for (unsigned k = 0; k < KINDS; k++)
        L.count[k] = unsigned(counts >> (12 * k)) & 0xFFF;
    L.own_bits = own;
}

// Groups of g digits whose code is read among the next c bins of their kind, when p digits of
// the current group have been used already (p = 0: none pending): the bins j with (j + p) % g
// == 0.
constexpr unsigned groups_in(unsigned c, unsigned p, unsigned g)
{
    return (c + p + g - 1) / g - (p + g - 1) / g;
}

// Group phases: the digits of the current group used so far, per group buffer.
struct phases {
    unsigned p3, p5, p11;
};

unsigned run_bits(const run_layout &L, phases ph)
{
    return L.own_bits + 5 * groups_in(L.count[GROUP3], ph.p3, 3) + 7 * groups_in(L.count[GROUP5], ph.p5, 3) +
           7 * groups_in(L.count[GROUP11], ph.p11, 2);
}

// Where the code of each bin of kind k would lie, for a run that starts at bit at with the
// group phases ph (for a grouped bin: where its group's code lies if the group starts there).
SORVIL_VECTOR_CLONES void place_codes(const run_layout &L, unsigned k, unsigned at, phases ph)
{
    const u16 base = u16(at - 5 * ((ph.p3 + 2) / 3) - 7 * ((ph.p5 + 2) / 3) - 7 * ((ph.p11 + 1) / 2));
    const u16 a3 = u16(ph.p3 + 2), a5 = u16(ph.p5 + 2), a11 = u16(ph.p11 + 1);
    const u16 *own = L.own_before[k], *b3 = L.before3[k], *b5 = L.before5[k], *b11 = L.before11[k];
    const unsigned n = L.count[k];
    for (unsigned e = 0; e < n; e++)
        code_at_of[e] = u16(base + own[e] + 5 * u16(u16(b3[e] + a3) / 3) + 7 * u16(u16(b5[e] + a5) / 3) +
                            7 * u16(u16(b11[e] + a11) >> 1));
}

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

// A group buffer: the values of the last group code read, and the next to hand out (g: none).
struct group_buffer {
    const int16_t *v;
    unsigned next;
};

// The run's bins of one group kind: first the rest of a group begun in the runs before, then
// whole groups, then a group that the runs after (or nobody) finish.
template <unsigned g>
void decode_groups(const int16_t (*rows)[g], unsigned code_bits, const uint8_t *bin, unsigned n, u16 *mant,
                   group_buffer &buf)
{
    unsigned j = 0;
    for (; buf.next < g && j < n; j++)
        mant[bin[j]] = u16(buf.v[buf.next++]);
    for (; j + g <= n; j += g) {
        const int16_t *v = rows[code_at(code_at_of[j], code_bits)];
        for (unsigned d = 0; d < g; d++)
            mant[bin[j + d]] = u16(v[d]);
    }
    if (j < n) {
        buf.v = rows[code_at(code_at_of[j], code_bits)];
        buf.next = 0;
        for (; j < n; j++)
            mant[bin[j]] = u16(buf.v[buf.next++]);
    }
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
    mantissa_run runs[kMaxRuns];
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

    if (layouts_blank) {
        for (run_layout &L : layouts)
            L.len = ~0u;
        layouts_blank = false;
    }

    // Each run's layout (kept from an earlier block when its baps are the same), where its bits
    // start and the group phases it starts with. (Counts clamped so that nothing can overrun.)
    unsigned len[kMaxRuns], start[kMaxRuns];
    phases ph[kMaxRuns];
    unsigned n = 0, total = 0;
    phases p = {0, 0, 0};
    for (unsigned r = 0; r < nruns; r++) {
        const unsigned from = runs[r].from, to = runs[r].to < kRunBins ? runs[r].to : kRunBins;
        const unsigned bins = to > from ? to - from : 0;
        len[r] = bins < kMaxBins - n ? bins : kMaxBins - n;
        n += len[r];
        run_layout &L = layouts[r];
        const u16 *bap = runs[r].bap + from;
        if (L.len != len[r] || memcmp(L.bap, bap, len[r] * sizeof(u16)) != 0)
            lay_out(L, bap, len[r]);
        start[r] = total;
        ph[r] = p;
        total += run_bits(L, p);
        p = {(p.p3 + L.count[GROUP3]) % 3, (p.p5 + L.count[GROUP5]) % 3, (p.p11 + L.count[GROUP11]) % 2};
    }

    const uint32_t whole = total / 32, rest = total % 32;
    bitstream_get_words(bs, words, whole);
    words[whole] = rest ? bitstream_get(bs, rest) << (32 - rest) : 0;
    words[whole + 1] = 0;

    // Groups never carry over from one block to the next; digits left at its end are dropped.
    group_buffer g3 = {nullptr, 3}, g5 = {nullptr, 3}, g11 = {nullptr, 2};
    for (unsigned r = 0; r < nruns; r++) {
        const run_layout &L = layouts[r];
        u16 *mant = runs[r].mant + runs[r].from;

        place_codes(L, SINGLE, start[r], ph[r]);
        for (unsigned e = 0; e < L.count[SINGLE]; e++) {
            const unsigned b = L.bap_of[SINGLE][e];
            const uint32_t code = code_at(code_at_of[e], kOwnBits[b]);
            const uint32_t level = uint16_t(kSingle.v[kSingleBase[b] + (code & kSingleMask[b])]);
            mant[L.bin[SINGLE][e]] = u16(level | ((code << kJustify[b]) & kPlainMask[b]));
        }
        place_codes(L, GROUP3, start[r], ph[r]);
        decode_groups<3>(kGroups.g3, 5, L.bin[GROUP3], L.count[GROUP3], mant, g3);
        place_codes(L, GROUP5, start[r], ph[r]);
        decode_groups<3>(kGroups.g5, 7, L.bin[GROUP5], L.count[GROUP5], mant, g5);
        place_codes(L, GROUP11, start[r], ph[r]);
        decode_groups<2>(kGroups.g11, 7, L.bin[GROUP11], L.count[GROUP11], mant, g11);

        const uint8_t *zero = L.bin[ZERO];
        if (runs[r].dither)
            for (unsigned e = 0; e < L.count[ZERO]; e++)
                mant[zero[e]] = u16(dither_value());
        else
            for (unsigned e = 0; e < L.count[ZERO]; e++)
                mant[zero[e]] = 0;
    }
}
