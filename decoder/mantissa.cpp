#include "decoder/mantissa.h"

#include <cstdlib>

namespace {

// Quantiser levels, value = level / 32768: trunc((2k - (L - 1)) / L * 32768).
constexpr int16_t q3[3] = {-21845, 0, 21845};
constexpr int16_t q5[5] = {-26214, -13107, 0, 13107, 26214};
constexpr int16_t q7[8] = {-28086, -18724, -9362, 0, 9362, 18724, 28086, 0};  // code 7 unassigned
constexpr int16_t q11[11] = {-29789, -23831, -17873, -11915, -5957, 0, 5957, 11915, 17873, 23831, 29789};
constexpr int16_t q15[16] = {-30583, -26214, -21845, -17476, -13107, -8738, -4369, 0,
                             4369,   8738,   13107,  17476,  21845,  26214,  30583, 0};  // code 15 unassigned

// Bits per mantissa for bap 6..15 (left-justified two's complement).
constexpr uint8_t qbits[16] = {0, 0, 0, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};

// Grouped codes decoded straight to their levels; codes the standard does not assign give 0.
struct group_tables {
    int16_t g3[32][3];   // bap 1: three 3-level values per 5-bit code
    int16_t g5[128][3];  // bap 2: three 5-level values per 7-bit code
    int16_t g11[128][2]; // bap 4: two 11-level values per 7-bit code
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

// Group buffers shared by all channels of one block: a group's remaining values go to the
// next bins of the same bap, whichever channel they belong to.
struct mantissa_state {
    const int16_t *g1;
    const int16_t *g2;
    const int16_t *g4;
    int pos1, pos2, pos4;
    bool dither;
};

inline u16 dither_value()
{
    // Zero mean, uniform over about +-0.707 of full scale.
    int r = (rand() & 0xFFFF) - 32768;
    return u16(int16_t((r * 181) >> 8));
}

inline u16 read_mantissa(bitstream_s *bs, mantissa_state &st, u16 bap)
{
    switch (bap) {
    case 0:
        return st.dither ? dither_value() : 0;
    case 1:
        if (st.pos1 > 2) {
            st.g1 = kGroups.g3[bitstream_get(bs, 5)];
            st.pos1 = 0;
        }
        return u16(st.g1[st.pos1++]);
    case 2:
        if (st.pos2 > 2) {
            st.g2 = kGroups.g5[bitstream_get(bs, 7)];
            st.pos2 = 0;
        }
        return u16(st.g2[st.pos2++]);
    case 3:
        return u16(q7[bitstream_get(bs, 3)]);
    case 4:
        if (st.pos4 > 1) {
            st.g4 = kGroups.g11[bitstream_get(bs, 7)];
            st.pos4 = 0;
        }
        return u16(st.g4[st.pos4++]);
    case 5:
        return u16(q15[bitstream_get(bs, 4)]);
    default: {
        const uint32_t n = qbits[bap & 15];
        return u16(bitstream_get(bs, n) << (16 - n));
    }
    }
}

inline void read_run(bitstream_s *bs, mantissa_state &st, const u16 *bap, u16 *mant, unsigned from, unsigned to)
{
    for (unsigned bin = from; bin < to; bin++)
        mant[bin] = read_mantissa(bs, st, bap[bin]);
}

}  // namespace

void mantissa_unpack(bsi_s *bsi, audblk_s *a, bitstream_s *bs)
{
    mantissa_state st{nullptr, nullptr, nullptr, 3, 3, 2, false};
    bool cpl_done = false;
    for (u16 ch = 0; ch < bsi->nfchans; ch++) {
        st.dither = a->dithflag[ch] != 0;
        read_run(bs, st, a->bap_fbw[ch], a->chmant[ch], 0, a->endmant[ch]);
        if (a->cplinu && a->chincpl[ch] && !cpl_done) {
            read_run(bs, st, a->bap_cpl, a->cplmant, a->cplstrtmant, a->cplendmant);
            cpl_done = true;
        }
    }
    if (bsi->lfeon)
        read_run(bs, st, a->bap_lfe, a->lfemant, 0, 7);
}
