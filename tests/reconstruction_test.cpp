// The reconstruction stages on hand-made records: exponents, bit allocation, mantissas,
// decoupling, rematrixing, the transform, downmix and gains.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "decoder/bit_allocate.h"
#include "decoder/bitstream.h"
#include "decoder/dither.h"
#include "decoder/exponent.h"
#include "decoder/imdct.h"
#include "decoder/mantissa.h"
#include "decoder/records.h"
#include "decoder/rematrix.h"
#include "decoder/tables.h"
#include "decoder/coefficients.h"
#include "output/downmix.h"
#include "output/gain.h"
#include "settings/preferences.h"
#include "support/byte_stream.h"

namespace {

// Records big enough to keep off the stack, cleared per test.
struct Records {
    // The four stages' records sit together so that one copy of the whole struct captures a
    // block's complete input and output. The mantissa tests rely on this when they decode the same
    // block twice and compare.
    bsi_s bsi;
    audblk_s blk;
    stream_coeffs_s coeffs;
    stream_samples_s samples;
};

// Base fixture for the stage tests. The record is static, so it lives outside the test object and
// outlasts it. What one test writes would still be there for the next if SetUp did not clear it.
class Stage : public testing::Test {
protected:
    // An all-zero record is the common starting point: no channels, no coupling, exponent strategy
    // 0 (reuse) and no change flags. Tests set just the fields they need, and many expect
    // untouched bins to read 0 because of this clear. A derived fixture that overrides SetUp has
    // to call this one first.
    void SetUp() override { memset(&r, 0, sizeof r); }
    static Records r;
};
Records Stage::r;

// ---- exponents

TEST_F(Stage, ExponentGroupsExpandByStrategy)
{
    // A group holds three base-5 digits and each digit less 2 is a step from the previous
    // exponent: 62 = 2*25 + 2*5 + 2 gives steps 0, 0, 0. Strategy 1 spends one digit per bin, so
    // one group fills bins 1 to 3. Strategy 3 spends one digit on four bins and fills bins 1 to
    // 12. Bin 0 takes the absolute exponent.
    r.bsi.nfchans = 2;
    r.blk.chexpstr[0] = 1;  // D15
    r.blk.chexpstr[1] = 3;  // D45
    r.blk.nchgrps[0] = r.blk.nchgrps[1] = 1;
    r.blk.exps[0][0] = r.blk.exps[1][0] = 10;
    r.blk.exps[0][1] = r.blk.exps[1][1] = 62;  // digits 2, 2, 2: no change
    EXPECT_EQ(exponent_unpack(&r.bsi, &r.blk), 0u);
    for (int bin = 0; bin < 4; bin++)
        EXPECT_EQ(r.blk.exp_fbw[0][bin], 10) << bin;
    // One past the last bin the group covers: it must still hold the 0 from SetUp, which shows
    // that the expansion stops where the groups do.
    EXPECT_EQ(r.blk.exp_fbw[0][4], 0);
    for (int bin = 0; bin < 13; bin++)
        EXPECT_EQ(r.blk.exp_fbw[1][bin], 10) << bin;
    EXPECT_EQ(r.blk.exp_fbw[1][13], 0);

    r.blk.exps[0][1] = 0;   // -2 three times
    r.blk.chexpstr[1] = 0;  // reuse: untouched even with an invalid code
    // 127 is above the largest valid group, 124, so reading this group would raise the error
    // count. The count of 0 and the old exponent 10 in bin 12 together show that a reused channel
    // is not read at all.
    r.blk.exps[1][1] = 127;
    EXPECT_EQ(exponent_unpack(&r.bsi, &r.blk), 0u);
    EXPECT_EQ(r.blk.exp_fbw[0][1], 8);
    EXPECT_EQ(r.blk.exp_fbw[0][3], 4);
    EXPECT_EQ(r.blk.exp_fbw[1][12], 10);
}

TEST_F(Stage, InvalidExponentGroupsAreCountedAndSkipped)
{
    // With 125 and 200 refused, just 124 = 4*25 + 4*5 + 4 is expanded: from 5 the exponents run 7,
    // 9, 11 in bins 1 to 3. A refused group does not advance the output position, so bin 4 stays 0
    // although three groups were sent.
    r.bsi.nfchans = 1;
    r.blk.chexpstr[0] = 1;
    r.blk.nchgrps[0] = 3;
    r.blk.exps[0][0] = 5;
    r.blk.exps[0][1] = 125;  // invalid
    r.blk.exps[0][2] = 124;  // +2 three times
    r.blk.exps[0][3] = 200;  // invalid
    testing::internal::CaptureStderr();
    EXPECT_EQ(exponent_unpack(&r.bsi, &r.blk), 2u);
    // The errors are reported in one message per call with the total, and the text is compared
    // exactly, leading spaces and line end included.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "  exponent_unpack() : 2 errors decoding exponents!\n");
    // The valid group's exponents go where the invalid group's would have gone.
    EXPECT_EQ(r.blk.exp_fbw[0][1], 7);
    EXPECT_EQ(r.blk.exp_fbw[0][3], 11);
    EXPECT_EQ(r.blk.exp_fbw[0][4], 0);
}

TEST_F(Stage, CouplingExponentsStartAtTheFirstCoupledBin)
{
    // The coupling range is 253 - 37 = 216 bins, which is 72 groups of three. The absolute value 3
    // is doubled to 6 as the starting point, and the first stored exponent is the one after the
    // first step, at bin 37. The LFE does store its absolute exponent, in bin 0, and two groups
    // fill bins 1 to 6.
    r.bsi.nfchans = 2;
    r.bsi.lfeon = 1;
    r.blk.cplinu = 1;
    r.blk.cplexpstr = 1;
    r.blk.cplstrtmant = 37;
    r.blk.cplendmant = 253;
    r.blk.ncplgrps = 72;
    r.blk.cplabsexp = 3;  // starting value 6, stored nowhere
    for (int g = 0; g < 72; g++)
        r.blk.cplexps[g] = 62;
    // A marker just below the range: writing the starting value to the bin before the first
    // coupled one would overwrite it.
    r.blk.exp_cpl[36] = 99;
    r.blk.lfeexpstr = 1;
    r.blk.lfeexps[0] = 4;
    r.blk.lfeexps[1] = r.blk.lfeexps[2] = 62;
    r.blk.exp_lfe[6] = 0;
    EXPECT_EQ(exponent_unpack(&r.bsi, &r.blk), 0u);
    EXPECT_EQ(r.blk.exp_cpl[36], 99);
    EXPECT_EQ(r.blk.exp_cpl[37], 6);
    EXPECT_EQ(r.blk.exp_cpl[252], 6);
    EXPECT_EQ(r.blk.exp_cpl[253], 0);
    for (int bin = 0; bin < 7; bin++)
        EXPECT_EQ(r.blk.exp_lfe[bin], 4);
}

// ---- bit allocation

void typical_allocation(audblk_s &b, int nfchans)
{
    // Gives the block plausible allocation parameters with non-zero SNR offsets, since zero
    // offsets would clear all the baps and leave nothing to compare.
    b.sdcycod = 2;
    b.fdcycod = 1;
    b.sgaincod = 1;
    b.dbpbcod = 2;
    b.floorcod = 4;
    b.csnroffst = 15;
    for (int ch = 0; ch < nfchans; ch++) {
        b.fsnroffst[ch] = 2;
        b.fgaincod[ch] = 4;
        b.endmant[ch] = 253;
        // Mode 2 means no delta allocation, so the result is the plain one until a test changes
        // the mode.
        b.deltbae[ch] = 2;
        b.chexpstr[ch] = 1;
        // Steps of 7 modulo 13 visit each remainder once in 13 bins, so the exponents spread
        // evenly over 2 to 14: channel 0 begins 2, 9, 3.
        for (int bin = 0; bin < 253; bin++)
            b.exp_fbw[ch][bin] = u16(2 + (bin * 7 + ch) % 13);
    }
    // Marks the parameters as changed. Without a change flag bit_allocate leaves the old baps in
    // place.
    b.baie = b.snroffste = 1;
}

TEST_F(Stage, BitAllocationIsSkippedWhenNothingChanged)
{
    // The SNR offsets are zero here too, and with a change flag set they would clear the baps.
    // That the patterns survive shows that the change flags are tested before the offsets are
    // looked at.
    r.bsi.nfchans = 2;
    for (int ch = 0; ch < 5; ch++)
        for (int bin = 0; bin < 256; bin++)
            r.blk.bap_fbw[ch][bin] = u16((ch + bin) % 16);
    r.blk.bap_cpl[100] = 9;
    r.blk.bap_lfe[3] = 4;
    audblk_s before = r.blk;
    bit_allocate(0, &r.bsi, &r.blk);
    EXPECT_EQ(0, memcmp(&before, &r.blk, sizeof before));
}

TEST_F(Stage, ZeroSnrOffsetsClearEveryBap)
{
    // One channel is active, yet the baps of all five channels, of the coupling channel and of the
    // LFE are filled and must be cleared. Stale values in an unused row would otherwise come back
    // when a later block uses that row.
    r.bsi.nfchans = 1;
    for (int ch = 0; ch < 5; ch++)
        for (int bin = 0; bin < 256; bin++)
            r.blk.bap_fbw[ch][bin] = 7;
    for (int bin = 0; bin < 256; bin++)
        r.blk.bap_cpl[bin] = 7;
    for (int bin = 0; bin < 7; bin++)
        r.blk.bap_lfe[bin] = 7;
    r.blk.baie = 1;
    bit_allocate(0, &r.bsi, &r.blk);
    for (int ch = 0; ch < 5; ch++)
        for (int bin = 0; bin < 256; bin++)
            ASSERT_EQ(r.blk.bap_fbw[ch][bin], 0);
    for (int bin = 0; bin < 256; bin++)
        ASSERT_EQ(r.blk.bap_cpl[bin], 0);
    for (int bin = 0; bin < 7; bin++)
        ASSERT_EQ(r.blk.bap_lfe[bin], 0);
}

TEST_F(Stage, DeltaBitAllocationRaisesOrLowersTheMask)
{
    typical_allocation(r.blk, 1);
    r.bsi.nfchans = 1;
    bit_allocate(0, &r.bsi, &r.blk);
    u16 plain[256];
    memcpy(plain, r.blk.bap_fbw[0], sizeof plain);

    // One segment over bands 30..39: deltba 4 raises the mask (fewer bits), 3 lowers it.
    r.blk.deltnseg[0] = 0;
    // The stored segment count is one less than the number of segments, so 0 means one segment.
    // Offset 30 and length 10 give bands 30 to 39.
    r.blk.deltoffst[0][0] = 30;
    r.blk.deltlen[0][0] = 10;
    int sum_plain = 0, sum_up = 0, sum_down = 0, outside_changed = 0;
    for (u16 ba : {u16(4), u16(3)}) {
        r.blk.deltba[0][0] = ba;
        // Mode 1 brings new segments and mode 0 reuses those stored. The sum is overwritten on the
        // second pass, so the comparisons below judge the reuse pass, while outside_changed adds
        // up over both modes and both values.
        for (u16 mode : {u16(1), u16(0)}) {
            r.blk.deltbae[0] = mode;
            bit_allocate(0, &r.bsi, &r.blk);
            int sum = 0;
            for (int bin = 0; bin < 253; bin++) {
                // The segment is given in bands but baps are stored per bin, so masktab sorts the
                // bins into those inside the segment and those that must not move.
                if (masktab[bin] >= 30 && masktab[bin] < 40)
                    sum += r.blk.bap_fbw[0][bin];
                else
                    outside_changed += r.blk.bap_fbw[0][bin] != plain[bin];
            }
            (ba == 4 ? sum_up : sum_down) = sum;
        }
    }
    for (int bin = 0; bin < 253; bin++)
        if (masktab[bin] >= 30 && masktab[bin] < 40)
            sum_plain += plain[bin];
    EXPECT_LT(sum_up, sum_plain);
    EXPECT_GT(sum_down, sum_plain);
    EXPECT_EQ(outside_changed, 0);

    // The segment is still stored in the block. Modes 2 and 3 must both ignore it and give the
    // plain allocation again.
    for (u16 mode : {u16(2), u16(3)}) {
        r.blk.deltbae[0] = mode;
        bit_allocate(0, &r.bsi, &r.blk);
        EXPECT_EQ(0, memcmp(plain, r.blk.bap_fbw[0], sizeof plain)) << "mode " << mode;
    }
}

TEST_F(Stage, DeltaSegmentsPastTheLastBandStayInsideTheArrays)
{
    // Each of the eight segments uses offset 31 and length 15. Offsets count on from the end of
    // the previous segment, so the first ends at band 46 and the second would begin at band 77,
    // beyond the 50 bands there are. Bin 253 lies just above the channel's last bin and must stay
    // 0.
    typical_allocation(r.blk, 1);
    r.bsi.nfchans = 1;
    r.blk.deltbae[0] = 1;
    r.blk.deltnseg[0] = 7;
    for (int seg = 0; seg < 8; seg++) {
        r.blk.deltoffst[0][seg] = 31;
        r.blk.deltlen[0][seg] = 15;
        r.blk.deltba[0][seg] = 7;
    }
    bit_allocate(2, &r.bsi, &r.blk);  // must not write outside the arrays (sanitizer build)
    EXPECT_EQ(r.blk.bap_fbw[0][253], 0);
}

TEST_F(Stage, LfeIgnoresDeltaBitAllocation)
{
    typical_allocation(r.blk, 1);
    r.bsi.nfchans = 1;
    r.bsi.lfeon = 1;
    r.blk.lfeexpstr = 1;
    r.blk.lfefsnroffst = 3;
    r.blk.lfefgaincod = 2;
    for (int bin = 0; bin < 7; bin++)
        r.blk.exp_lfe[bin] = u16(3 + bin);
    bit_allocate(0, &r.bsi, &r.blk);
    u16 plain[7];
    memcpy(plain, r.blk.bap_lfe, sizeof plain);
    // Channel 0 gets the strongest raise, value 7, over the seven lowest bands, which are the ones
    // the LFE occupies. If the LFE took over a full channel's segments, its baps would drop here.
    r.blk.deltbaie = 1;
    r.blk.deltbae[0] = 1;
    r.blk.deltnseg[0] = 0;
    r.blk.deltoffst[0][0] = 0;
    r.blk.deltlen[0][0] = 7;
    r.blk.deltba[0][0] = 7;
    bit_allocate(0, &r.bsi, &r.blk);
    EXPECT_EQ(0, memcmp(plain, r.blk.bap_lfe, sizeof plain));
    // Guards against an empty comparison: if all the LFE baps were 0 from the start, the two runs
    // would match whatever the delta did.
    bool some_nonzero = false;
    for (u16 b : plain)
        some_nonzero |= b != 0;
    EXPECT_TRUE(some_nonzero);
}

// ---- mantissas

class Mantissas : public Stage {
protected:
    // Reads one block's mantissas from packed bits.
    void read(const BitPacker &bits)
    {
        // The padding gives the bit reader bytes to load beyond the last code, and gives an empty
        // BitPacker something to open. The count of bits is taken before the stream is closed. The
        // ASSERT ends just this helper, so after a failed open the test itself goes on.
        std::vector<uint8_t> bytes = bits.bytes();
        bytes.resize(bytes.size() + 16, 0);
        bitstream_s *bs = open_bits(bytes);
        ASSERT_TRUE(bs);
        mantissa_unpack(&r.bsi, &r.blk, bs);
        consumed = bs->total_bits;
        close_bits(bs);
    }
    uint32_t consumed = 0;
};

// The records keep mantissas as unsigned 16-bit words; this reads one as the two's complement
// value it stands for.
int16_t m(u16 v) { return int16_t(v); }

TEST_F(Mantissas, GroupsShareTheirValuesAcrossChannels)
{
    // Code 5 = 0*9 + 1*3 + 2 gives digits 0, 1, 2, and level k of three is (2k - 2) * 32768 / 3,
    // so -21845, 0 and 21845. Code 120 = 10*11 + 10, and level 10 of eleven is 10 * 32768 / 11 =
    // 29789. Channel 1's first bin reads no bits because it takes the last digit of code 26, so
    // the total is 5 + 5 + 7 = 17 bits.
    r.bsi.nfchans = 2;
    r.blk.endmant[0] = 5;
    r.blk.endmant[1] = 2;
    // ch0: bap1 x3 (code 5: digits 0,1,2), then bap1 x2 (code 26), ch1: bap1 (the third of code 26), bap4
    for (int bin = 0; bin < 5; bin++)
        r.blk.bap_fbw[0][bin] = 1;
    r.blk.bap_fbw[1][0] = 1;
    r.blk.bap_fbw[1][1] = 4;
    BitPacker bits;
    bits.put(5, 5);
    bits.put(26, 5);
    bits.put(120, 7);  // bap-4 group: digits 10, 10
    read(bits);
    EXPECT_EQ(m(r.blk.chmant[0][0]), -21845);
    EXPECT_EQ(m(r.blk.chmant[0][1]), 0);
    EXPECT_EQ(m(r.blk.chmant[0][2]), 21845);
    EXPECT_EQ(m(r.blk.chmant[0][3]), 21845);
    EXPECT_EQ(m(r.blk.chmant[0][4]), 21845);
    EXPECT_EQ(m(r.blk.chmant[1][0]), 21845);
    EXPECT_EQ(m(r.blk.chmant[1][1]), 29789);
    EXPECT_EQ(consumed, 17u);
}

TEST_F(Mantissas, LeftJustifiedAndUnassignedCodes)
{
    r.bsi.nfchans = 1;
    // Each grouped bap occurs once, so its bin takes the first digit of a freshly read group. The
    // remaining five bins have codes of their own.
    const u16 baps[] = {6, 6, 15, 3, 5, 2, 1, 4};
    r.blk.endmant[0] = sizeof baps / sizeof baps[0];
    for (size_t i = 0; i < sizeof baps / sizeof baps[0]; i++)
        r.blk.bap_fbw[0][i] = baps[i];
    BitPacker bits;
    bits.put(16, 5);       // bap 6: -32768
    bits.put(15, 5);       // bap 6: 15 << 11
    bits.put(0xBEEF, 16);  // bap 15: unchanged
    bits.put(7, 3);        // bap 3 code 7: unassigned
    bits.put(15, 4);       // bap 5 code 15: unassigned
    bits.put(125, 7);      // bap 2 group above 124
    bits.put(27, 5);       // bap 1 group above 26
    bits.put(121, 7);      // bap 4 group above 120
    read(bits);
    EXPECT_EQ(r.blk.chmant[0][0], 0x8000);
    EXPECT_EQ(r.blk.chmant[0][1], 15 << 11);
    EXPECT_EQ(r.blk.chmant[0][2], 0xBEEF);
    // An unassigned code must give silence and still use up its full width. If it did not, the
    // codes after it would be read from the wrong bit position.
    for (int i = 3; i < 8; i++)
        EXPECT_EQ(r.blk.chmant[0][i], 0) << i;
}

TEST_F(Mantissas, CouplingChannelFollowsTheFirstCoupledChannelOnce)
{
    // The codes count up from 1, so the value in a bin tells its place in the stream. Channel 0 is
    // not coupled. The coupling bins follow channel 1, the first coupled one, and are not repeated
    // after channel 2. The LFE comes last with codes 6 to 12. Six-bit codes are stored
    // left-justified, so a shift by 10 recovers them.
    r.bsi.nfchans = 3;
    r.bsi.lfeon = 1;
    r.blk.cplinu = 1;
    r.blk.chincpl[1] = r.blk.chincpl[2] = 1;
    r.blk.cplstrtmant = 37;
    r.blk.cplendmant = 39;
    for (int ch = 0; ch < 3; ch++) {
        r.blk.endmant[ch] = 1;
        r.blk.bap_fbw[ch][0] = 7;  // 6 bits
    }
    r.blk.bap_cpl[37] = r.blk.bap_cpl[38] = 7;
    for (int bin = 0; bin < 7; bin++)
        r.blk.bap_lfe[bin] = 7;
    BitPacker bits;
    for (unsigned v = 1; v <= 12; v++)
        bits.put(v, 6);
    read(bits);
    EXPECT_EQ(r.blk.chmant[0][0] >> 10, 1);
    EXPECT_EQ(r.blk.chmant[1][0] >> 10, 2);
    EXPECT_EQ(r.blk.cplmant[37] >> 10, 3);
    EXPECT_EQ(r.blk.cplmant[38] >> 10, 4);
    EXPECT_EQ(r.blk.chmant[2][0] >> 10, 5);
    for (int bin = 0; bin < 7; bin++)
        EXPECT_EQ(r.blk.lfemant[bin] >> 10, 6 + bin);
    EXPECT_EQ(consumed, 12u * 6);
}

TEST_F(Mantissas, DitherIsZeroMeanAndOnlyWithTheFlag)
{
    // All baps are 0, so no bits are read and dither is the one source of values. Channel 0 has no
    // dither flag and must give exact zeros, while channel 1 is dithered.
    r.bsi.nfchans = 2;
    r.blk.endmant[0] = r.blk.endmant[1] = 253;
    r.blk.dithflag[1] = 1;
    double sum = 0, sum_sq = 0;
    int negative = 0;
    for (int rep = 0; rep < 20; rep++) {
        read(BitPacker());
        for (int bin = 0; bin < 253; bin++) {
            ASSERT_EQ(r.blk.chmant[0][bin], 0);
            double v = m(r.blk.chmant[1][bin]) / 32768.0;
            sum += v;
            sum_sq += v * v;
            negative += v < 0;
            ASSERT_LE(std::fabs(v), 0.71);
        }
    }
    // A uniform spread over +-0.707 has an RMS of 0.408. With 5060 samples the mean varies by
    // about 0.408 / 71 = 0.006, so the limit of 0.02 is more than three times the expected
    // scatter.
    const int n = 20 * 253;
    EXPECT_EQ(consumed, 0u);
    EXPECT_NEAR(sum / n, 0.0, 0.02);
    EXPECT_NEAR(std::sqrt(sum_sq / n), 0.707 / std::sqrt(3.0), 0.03);  // uniform over +-0.707
    EXPECT_GT(negative, n / 3);
}

// A host that shuffles with rand() must get the same order whatever the plug-in decodes, and
// a stream must decode the same every time: the dither draws from the decoder's own sequence.
TEST_F(Mantissas, DitherLeavesTheHostsRandAloneAndRestartsWithTheStream)
{
    r.bsi.nfchans = 1;
    r.blk.endmant[0] = 253;
    r.blk.dithflag[0] = 1;
    srand(99);
    // The value rand() gives first after this seed. After the same seed and one decoded block,
    // rand() must still give it, which fails if the decoder draws from or reseeds the C library's
    // generator.
    const int host_next = rand();
    srand(99);
    dither_restart();
    read(BitPacker());
    const std::vector<u16> first(r.blk.chmant[0], r.blk.chmant[0] + 253);
    EXPECT_EQ(rand(), host_next);
    dither_restart();
    read(BitPacker());
    EXPECT_EQ(std::vector<u16>(r.blk.chmant[0], r.blk.chmant[0] + 253), first);
    // No restart before this read: the draws continue where the last block stopped. Without this
    // check a decoder that restarted the sequence for each block would pass.
    read(BitPacker());
    EXPECT_NE(std::vector<u16>(r.blk.chmant[0], r.blk.chmant[0] + 253), first) << "the sequence goes on";
}

// The block's mantissas read bin by bin, the plain way: the reference for the decoder's lists.
class BinByBin {
public:
    // Keeps a reference, so the byte vector must outlive the reader. Bit position, draw count and
    // open groups begin fresh with each object, so one object stands for one block: groups run
    // across channels but not across blocks.
    explicit BinByBin(const std::vector<uint8_t> &bytes) : bytes_(bytes) {}

    void unpack(const bsi_s &bsi, audblk_s &a)
    {
        // The dither flag is declared outside the loop on purpose. The coupling channel uses the
        // flag of the channel it follows, and the LFE uses that of the last channel.
        bool cpl_done = false, dither = false;
        for (int ch = 0; ch < bsi.nfchans; ch++) {
            dither = a.dithflag[ch] != 0;
            for (int bin = 0; bin < a.endmant[ch]; bin++)
                a.chmant[ch][bin] = read(a.bap_fbw[ch][bin], dither);
            if (a.cplinu && a.chincpl[ch] && !cpl_done) {
                for (int bin = a.cplstrtmant; bin < a.cplendmant; bin++)
                    a.cplmant[bin] = read(a.bap_cpl[bin], dither);
                cpl_done = true;
            }
        }
        if (bsi.lfeon)
            for (int bin = 0; bin < 7; bin++)
                a.lfemant[bin] = read(a.bap_lfe[bin], dither);
    }
    size_t consumed() const { return pos_; }
    uint32_t draws() const { return draws_; }

private:
    uint32_t bits(unsigned n)
    {
        // Reads the highest bit of each byte first: at position 10 it takes byte 1 shifted right
        // by 5. There is no check for the end of the data, so callers supply more bytes than a
        // block can use.
        uint32_t v = 0;
        for (unsigned i = 0; i < n; i++, pos_++)
            v = (v << 1) | ((bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
        return v;
    }
    // Level k of an L-level quantiser; codes beyond the levels give 0.
    static u16 level(uint32_t k, int levels)
    {
        // The levels are symmetric about 0 and the division truncates toward zero. For seven
        // levels, code 6 gives 6 * 32768 / 7 = 28086 and code 3 gives 0; code 7 has no level.
        return k < uint32_t(levels) ? u16(int16_t((2 * int(k) - (levels - 1)) * 32768 / levels)) : 0;
    }
    u16 grouped(int g, unsigned code_bits, int levels, int digits, uint32_t max_code)
    {
        // All digits of the group are used, so the next code is read. The start value 3 in next_
        // is at least the digit count of each kind of group, so the first use always reads.
        if (next_[g] >= digits) {
            code_[g] = bits(code_bits);
            next_[g] = 0;
        }
        // A code above the largest still hands out all its digits, as zeros. The next group then
        // starts at the same bin as it would after a valid code.
        if (code_[g] > max_code)
            return next_[g]++, 0;
        // The first digit is the most significant. For code 5 with three levels, digit 0 divides
        // by 3 twice and gives 0, digit 1 divides once and gives 1, and digit 2 takes 5 % 3 = 2.
        int d = next_[g]++, c = int(code_[g]);
        for (int i = d + 1; i < digits; i++)
            c /= levels;
        return level(uint32_t(c % levels), levels);
    }
    // A dithered channel draws once for each of its bins, the bins with bits as well.
    u16 read(u16 bap, bool dither)
    {
        // Widths for baps 6 to 15. The zeros belong to baps that the switch handles itself.
        static const unsigned kWidth[16] = {0, 0, 0, 0, 0, 0, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};
        // Drawn before the bap is looked at, so the position in the sequence depends on the number
        // of dithered bins alone and not on their baps.
        const u16 drawn = dither ? u16(dither_at(draws_++)) : 0;
        switch (bap) {
        case 0: return dither ? drawn : 0;
        case 1: return grouped(0, 5, 3, 3, 26);
        case 2: return grouped(1, 7, 5, 3, 124);
        case 3: return level(bits(3), 7);
        case 4: return grouped(2, 7, 11, 2, 120);
        case 5: return level(bits(4), 15);
        default: return u16(bits(kWidth[bap]) << (16 - kWidth[bap]));
        }
    }

    const std::vector<uint8_t> &bytes_;
    size_t pos_ = 0;
    uint32_t draws_ = 0;
    int next_[3] = {3, 3, 3};
    uint32_t code_[3] = {0, 0, 0};
};

// Blocks one after another, as the driver runs them: each block's baps are a change to the
// last block's, and every block is checked against the bin-by-bin reader, dither included.
TEST_F(Mantissas, MatchBinByBinOverBlocksThatReuseOrChangeTheirBaps)
{
    std::mt19937 gen(7);
    // Mostly the grouped baps, so that groups run across the ends of channels.
    auto random_bap = [&gen]() -> u16 {
        // Nine of the sixteen picks are grouped in threes and one in twos; ungrouped codes and bap
        // 0 fall in between and must leave open groups alone.
        static const u16 kPick[16] = {0, 1, 1, 1, 1, 1, 2, 2, 2, 3, 3, 4, 5, 6, 9, 15};
        return kPick[gen() % 16];
    };
    r.bsi.nfchans = 5;
    r.bsi.lfeon = 1;
    r.blk.cplinu = 1;
    r.blk.chincpl[1] = r.blk.chincpl[2] = r.blk.chincpl[4] = 1;
    // Twelve sub-bands of twelve bins, 37 to 180. The coupled channels 1, 2 and 4 end at 37, where
    // the coupling range begins, while channels 0 and 3 carry on above it.
    r.blk.cplstrtmant = 37;
    r.blk.cplendmant = 181;
    const u16 endmant[5] = {253, 37, 37, 160, 37};
    for (int ch = 0; ch < 5; ch++) {
        r.blk.endmant[ch] = endmant[ch];
        r.blk.dithflag[ch] = ch % 2;
        // The rows are filled beyond each channel's present end, so that a channel that grows in a
        // later change finds baps there.
        for (int bin = 0; bin < 256; bin++)
            r.blk.bap_fbw[ch][bin] = random_bap();
    }
    for (int bin = 0; bin < 256; bin++)
        r.blk.bap_cpl[bin] = random_bap();
    for (int bin = 0; bin < 7; bin++)
        r.blk.bap_lfe[bin] = random_bap();

    struct Change {
        const char *what;
        std::function<void(audblk_s &, bsi_s &)> apply;
    };
    // Changes the bin whatever it held: bap 1 becomes 3 and anything else becomes 1. Either way
    // the number of bap-1 bins shifts by one, which moves the bap-1 group phase for the runs that
    // follow.
    auto one_more_bap1 = [](u16 *bap, int bin) { bap[bin] = bap[bin] == 1 ? 3 : 1; };
    // The changes build on each other, since the record is not reset between them, so their order
    // matters. Each targets something a kept layout could get wrong: an earlier run's phases, a
    // run's own baps, its length, the dither flags, or which runs there are.
    const Change changes[] = {
        {"first block", [](audblk_s &, bsi_s &) {}},
        {"same baps, new bits", [](audblk_s &, bsi_s &) {}},
        {"the first channel's group phases change",
         [&](audblk_s &a, bsi_s &) { one_more_bap1(a.bap_fbw[0], 100); }},
        {"the coupling channel changes", [&](audblk_s &a, bsi_s &) { one_more_bap1(a.bap_cpl, 90); }},
        {"a bap-2 bin of a later channel",
         [](audblk_s &a, bsi_s &) { a.bap_fbw[3][10] = a.bap_fbw[3][10] == 2 ? 0 : 2; }},
        {"a bap-4 bin of the coupling channel",
         [](audblk_s &a, bsi_s &) { a.bap_cpl[40] = a.bap_cpl[40] == 4 ? 6 : 4; }},
        {"the LFE", [&](audblk_s &a, bsi_s &) { one_more_bap1(a.bap_lfe, 3); }},
        {"a channel grows by a bin", [](audblk_s &a, bsi_s &) { a.endmant[0] = 254; }},
        {"dither flags swap",
         [](audblk_s &a, bsi_s &) {
             for (int ch = 0; ch < 5; ch++)
                 a.dithflag[ch] ^= 1;
         }},
        {"coupling off: the runs move up",
         [](audblk_s &a, bsi_s &) {
             // The channels' coupling flags stay set, so it is cplinu alone that must keep the
             // coupling bins from being read.
             a.cplinu = 0;
             for (int ch = 0; ch < 5; ch++)
                 a.endmant[ch] = 200;
         }},
        {"coupling on again",
         [](audblk_s &a, bsi_s &) {
             a.cplinu = 1;
             a.endmant[1] = a.endmant[2] = a.endmant[4] = 37;
         }},
        {"two channels, no LFE",
         [](audblk_s &a, bsi_s &b) {
             b.nfchans = 2;
             b.lfeon = 0;
             a.bap_fbw[1][5] = a.bap_fbw[1][5] == 1 ? 2 : 1;
         }},
        {"and back: earlier layouts with new neighbours",
         [](audblk_s &, bsi_s &b) {
             b.nfchans = 5;
             b.lfeon = 1;
         }},
    };
    Records want;
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        c.apply(r.blk, r.bsi);
        // More than the largest block needs: with coupling off there are 5 * 200 + 7 = 1007 bins,
        // at most 16 bits each, which is 2014 bytes.
        std::vector<uint8_t> bytes(4000);
        for (auto &b : bytes)
            b = uint8_t(gen());
        // Copied after the change and before the decode, so that the reference works from the same
        // baps, lengths and flags without touching the decoder's record.
        want = r;
        BinByBin ref(bytes);
        ref.unpack(want.bsi, want.blk);
        // The reference numbers its draws from 0 for each block, so the decoder's sequence has to
        // be put back to its start as well.
        dither_restart();
        bitstream_s *bs = open_bits(bytes);
        ASSERT_TRUE(bs);
        mantissa_unpack(&r.bsi, &r.blk, bs);
        EXPECT_EQ(dither_drawn(), ref.draws()) << "as many dither draws";
        // Equal values are not enough: a block that used too many or too few bits would put
        // whatever follows it out of step.
        EXPECT_EQ(bs->total_bits, ref.consumed());
        close_bits(bs);
        for (int ch = 0; ch < r.bsi.nfchans; ch++)
            for (int bin = 0; bin < r.blk.endmant[ch]; bin++)
                ASSERT_EQ(r.blk.chmant[ch][bin], want.blk.chmant[ch][bin])
                    << "channel " << ch << " bin " << bin;
        if (r.blk.cplinu) {
            for (int bin = r.blk.cplstrtmant; bin < r.blk.cplendmant; bin++)
                ASSERT_EQ(r.blk.cplmant[bin], want.blk.cplmant[bin]) << "coupling bin " << bin;
        }
        if (r.bsi.lfeon) {
            for (int bin = 0; bin < 7; bin++)
                ASSERT_EQ(r.blk.lfemant[bin], want.blk.lfemant[bin]) << "LFE bin " << bin;
        }
    }
}

// A run whose baps stay the same is decoded from the layout it was given when they last changed,
// whatever the group phases the runs before leave: every one of the 18 phase combinations at
// its start, in turn, over one kept layout.
TEST_F(Mantissas, KeptLayoutMatchesBinByBinAfterEveryGroupPhase)
{
    std::mt19937 gen(11);
    static const u16 kPick[8] = {0, 1, 1, 2, 2, 3, 4, 9};
    r.bsi.nfchans = 2;
    // Channel 1's baps are set once and stay the same through all 18 rounds. Just channel 0 in
    // front of it changes, so the open groups that channel 1 inherits are the one thing that
    // varies.
    r.blk.endmant[1] = 200;
    for (int bin = 0; bin < 200; bin++)
        r.blk.bap_fbw[1][bin] = kPick[gen() % 8];
    for (int p3 = 0; p3 < 3; p3++)
        for (int p5 = 0; p5 < 3; p5++)
            for (int p11 = 0; p11 < 2; p11++) {
                SCOPED_TRACE(testing::Message() << "phases " << p3 << " " << p5 << " " << p11);
                // Channel 0 leaves p3 bap-1, p5 bap-2 and p11 bap-4 digits of open groups.
                int n = 0;
                // An ungrouped bin first, so that channel 0 has at least one bin even when all
                // three counts are 0. Counts up to 2, 2 and 1 stop short of completing a group of
                // three, three and two.
                r.blk.bap_fbw[0][n++] = 3;
                for (int i = 0; i < p3; i++)
                    r.blk.bap_fbw[0][n++] = 1;
                for (int i = 0; i < p5; i++)
                    r.blk.bap_fbw[0][n++] = 2;
                for (int i = 0; i < p11; i++)
                    r.blk.bap_fbw[0][n++] = 4;
                r.blk.endmant[0] = u16(n);
                std::vector<uint8_t> bytes(1000);
                for (auto &b : bytes)
                    b = uint8_t(gen());
                Records want = r;
                BinByBin ref(bytes);
                ref.unpack(want.bsi, want.blk);
                bitstream_s *bs = open_bits(bytes);
                ASSERT_TRUE(bs);
                mantissa_unpack(&r.bsi, &r.blk, bs);
                EXPECT_EQ(bs->total_bits, ref.consumed());
                close_bits(bs);
                for (int ch = 0; ch < 2; ch++)
                    for (int bin = 0; bin < r.blk.endmant[ch]; bin++)
                        ASSERT_EQ(r.blk.chmant[ch][bin], want.blk.chmant[ch][bin])
                            << "channel " << ch << " bin " << bin;
            }
}

// Every bap, each in runs of every length up to 16 bins and mixed with every other, against the
// bin-by-bin reader: each bap with a code of its own has a decode loop of its own.
TEST_F(Mantissas, EveryBapMatchesBinByBin)
{
    std::mt19937 gen(5);
    r.bsi.nfchans = 2;
    r.blk.dithflag[0] = 1;
    r.blk.endmant[0] = r.blk.endmant[1] = 253;
    int bin = 0;
    // Run lengths go 1, 2, up to 16 and start again. The bin / 16 term pairs lengths with
    // different baps, and a run that crosses a multiple of 16 moves to the next bap there: the run
    // of 6 at bins 15 to 20 is bap 6 for one bin and bap 7 for five.
    for (int run = 1; bin < 253; run = run % 16 + 1)
        for (int i = 0; i < run && bin < 253; i++, bin++)
            r.blk.bap_fbw[0][bin] = u16((bin / 16 + run) % 16);
    for (bin = 0; bin < 253; bin++)
        r.blk.bap_fbw[1][bin] = u16(gen() % 16);
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        std::vector<uint8_t> bytes(2000);
        for (auto &b : bytes)
            b = uint8_t(gen());
        Records want = r;
        BinByBin ref(bytes);
        ref.unpack(want.bsi, want.blk);
        dither_restart();
        bitstream_s *bs = open_bits(bytes);
        ASSERT_TRUE(bs);
        mantissa_unpack(&r.bsi, &r.blk, bs);
        EXPECT_EQ(bs->total_bits, ref.consumed());
        close_bits(bs);
        for (int ch = 0; ch < 2; ch++)
            for (bin = 0; bin < 253; bin++)
                ASSERT_EQ(r.blk.chmant[ch][bin], want.blk.chmant[ch][bin])
                    << "channel " << ch << " bin " << bin;
        // Channel 0 is dithered and channel 1 is not, so trading the rows decodes both patterns
        // with and without dither. The trade also makes both channels' baps differ from the block
        // before.
        std::swap(r.blk.bap_fbw[0], r.blk.bap_fbw[1]);
    }
}

// ---- decoupling and rematrixing

TEST(ConvertToFloat, IsExactAndMapsTheMostNegativeMantissaSymmetrically)
{
    float f;
    // A zero mantissa must give positive zero whatever the exponent. The sign is tested separately
    // because -0.0 compares equal to 0.0.
    convert_to_float(17, 0, &f);
    EXPECT_EQ(f, 0.0f);
    EXPECT_FALSE(std::signbit(f));
    convert_to_float(0, 0x4000, &f);
    EXPECT_EQ(f, 0.5f);
    convert_to_float(3, 0x4000, &f);
    EXPECT_EQ(f, 1.0f / 16);
    // The word 0x8000 would be -1.0 as a plain fraction. It is converted as -32767 / 32768, the
    // mirror of the largest positive mantissa, and then scaled by 2^-2.
    convert_to_float(2, 0x8000, &f);
    EXPECT_EQ(f, float(-32767.0 / 32768 / 4));
    for (int e = 0; e <= 24; e++)
        for (int mant : {1, -1, 3, 12345, -23456, 32767, -7}) {
            convert_to_float(u16(e), u16(int16_t(mant)), &f);
            // The value is mantissa / 32768 * 2^-exponent. A 16-bit mantissa fits a float's 24
            // significant bits and the scale is a power of two, so the result has no rounding and
            // can be compared for equality.
            ASSERT_EQ(f, float(std::ldexp(double(mant), -(15 + e)))) << mant << " e" << e;
        }
}

// Rows of every length class (below eight bins, whole eights, eights and a remainder) come out
// exactly as the bin-by-bin conversion, and nothing lands above the row; one oversized exponent
// anywhere in the row, the remainder included, takes the row to the exact conversion.
TEST_F(Stage, CoefficientRowsMatchTheExactConversionAtEveryLength)
{
    r.bsi.nfchans = 1;
    std::mt19937 rng(7);
    for (unsigned n : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 37u, 73u, 100u, 253u}) {
        // -1 damages nothing; the other two put the oversized exponent in the first and the last
        // bin of the row.
        for (int damaged : {-1, 0, int(n) - 1}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " damaged bin " << damaged);
            r.blk.endmant[0] = u16(n);
            for (unsigned bin = 0; bin < 256; bin++) {
                r.blk.exp_fbw[0][bin] = u16(rng() % 25);
                // One word in eight is the most negative mantissa and one in eight is zero, the
                // two values a fast conversion is most likely to treat differently.
                const int pick = int(rng() % 8);
                r.blk.chmant[0][bin] = pick == 0 ? 0x8000 : pick == 1 ? 0 : u16(rng());
                // A non-zero filler, so that the bins above the row read 0 afterwards only if
                // uncouple clears them.
                r.coeffs.fbw[0][bin] = 99.0f;
            }
            if (damaged >= 0)
                r.blk.exp_fbw[0][damaged] = 120;
            uncouple(&r.bsi, &r.blk, &r.coeffs);
            for (unsigned bin = 0; bin < 256; bin++) {
                float want = 0.0f;
                if (bin < n)
                    convert_to_float(r.blk.exp_fbw[0][bin], r.blk.chmant[0][bin], &want);
                // Compared as bit patterns, because a float comparison would let -0.0 pass for
                // 0.0.
                uint32_t got_bits, want_bits;
                memcpy(&got_bits, &r.coeffs.fbw[0][bin], 4);
                memcpy(&want_bits, &want, 4);
                ASSERT_EQ(got_bits, want_bits) << "bin " << bin;
            }
        }
    }
}

class Decoupling : public Stage {
protected:
    void SetUp() override
    {
        // The base class clears the record first; calling it later would wipe the coupling setup
        // below.
        Stage::SetUp();
        r.bsi.nfchans = 2;
        r.bsi.acmod = 2;
        r.blk.cplinu = 1;
        r.blk.chincpl[0] = r.blk.chincpl[1] = 1;
        r.blk.cplbegf = 0;
        r.blk.cplstrtmant = 37;
        r.blk.cplendmant = 37 + 4 * 12;
        r.blk.endmant[0] = r.blk.endmant[1] = 37;
        for (int bin = 37; bin < 85; bin++) {
            r.blk.exp_cpl[bin] = 1;
            // The word is 0.5 as a fraction, and the exponent 1 set above halves it, so the
            // coupling coefficient is 0.25.
            r.blk.cplmant[bin] = 0x4000;  // 0.25
        }
        // Four sub-bands in two bands: {0, 1} and {2, 3}.
        r.blk.cplbndstrc[1] = 1;
        r.blk.cplbndstrc[3] = 1;
    }
};

TEST_F(Decoupling, OneCoordinatePerBandNotPerSubband)
{
    r.blk.cplcoexp[0][0] = 0;  // 0.5: a coupled bin is 4 times the coupling coefficient
    r.blk.cplcomant[0][0] = 0;
    r.blk.cplcoexp[0][1] = 15;  // 0 with mantissa 0
    r.blk.cplcomant[0][1] = 0;
    r.blk.cplcoexp[1][0] = 1;
    r.blk.cplcomant[1][0] = 8;  // (8 + 16) / 32 * 2^-1 * 2^-3 (mstrcplco 1)
    r.blk.mstrcplco[1] = 1;
    r.blk.cplcoexp[1][1] = 15;
    r.blk.cplcomant[1][1] = 8;  // 8 / 16 * 2^-(15 + 3)
    uncouple(&r.bsi, &r.blk, &r.coeffs);
    // The coordinate is multiplied by a further 8, so channel 0 gives 0.25 * 0.5 * 8 = 1. Bins 37
    // to 60 are sub-bands 0 and 1, which share coordinate 0. An index by sub-band would change the
    // result from bin 49 on.
    for (int bin = 37; bin < 61; bin++) {
        EXPECT_EQ(r.coeffs.fbw[0][bin], 1.0f) << bin;
        EXPECT_EQ(r.coeffs.fbw[1][bin], 0.25f * 0.75f / 16 * 8) << bin;
    }
    for (int bin = 61; bin < 85; bin++) {
        // At exponent 15 the mantissa has no implied leading bit, so mantissa 0 is a true zero and
        // silences the band. At lower exponents mantissa 0 means 16 / 32.
        EXPECT_EQ(r.coeffs.fbw[0][bin], 0.0f) << bin;
        EXPECT_EQ(r.coeffs.fbw[1][bin], 0.25f * 0.5f / 262144 * 8) << bin;
    }
    EXPECT_EQ(r.coeffs.fbw[0][85], 0.0f);
}

TEST_F(Decoupling, PhaseFlagsTurnOnlyTheRightChannelIn20)
{
    // The coordinates are all zero fields, which mean 0.5, so each coupled bin is 1.0 apart from
    // its sign. Bin 40 is in band 0, whose phase flag is set, and bin 70 is in band 1, whose flag
    // is not.
    r.blk.phsflginu = 1;
    r.blk.phsflg[0] = 1;
    uncouple(&r.bsi, &r.blk, &r.coeffs);
    EXPECT_EQ(r.coeffs.fbw[0][40], 1.0f);
    EXPECT_EQ(r.coeffs.fbw[1][40], -1.0f);
    EXPECT_EQ(r.coeffs.fbw[1][70], 1.0f);
    r.bsi.acmod = 3;  // 3/0: ignored
    r.bsi.nfchans = 3;
    uncouple(&r.bsi, &r.blk, &r.coeffs);
    EXPECT_EQ(r.coeffs.fbw[1][40], 1.0f);
}

TEST_F(Stage, RematrixingStopsBelowTheCouplingRange)
{
    // Rematrixing replaces the pair by sum and difference: 3 and 1 become 4 and 2. The constant
    // rows make it plain which bins were processed.
    for (int bin = 0; bin < 256; bin++) {
        r.coeffs.fbw[0][bin] = 3.0f;
        r.coeffs.fbw[1][bin] = 1.0f;
    }
    // Coupling from sub-band 0 starts at bin 37, which leaves two rematrixing bands, bins 13 to 24
    // and 25 to 36. The other two flags are set but must have no effect.
    r.blk.cplinu = 1;
    r.blk.cplbegf = 0;
    r.blk.rematflg[0] = r.blk.rematflg[1] = r.blk.rematflg[2] = r.blk.rematflg[3] = 1;
    rematrix(&r.blk, &r.coeffs);
    EXPECT_EQ(r.coeffs.fbw[0][12], 3.0f);
    EXPECT_EQ(r.coeffs.fbw[0][13], 4.0f);
    EXPECT_EQ(r.coeffs.fbw[1][36], 2.0f);
    EXPECT_EQ(r.coeffs.fbw[0][37], 3.0f) << "bands beyond the count are ignored";

    for (int bin = 0; bin < 256; bin++) {
        r.coeffs.fbw[0][bin] = 3.0f;
        r.coeffs.fbw[1][bin] = 1.0f;
    }
    // Coupling now starts at 37 + 3 * 12 = 73, so all four bands exist and the last is cut short
    // to bins 61 to 72. Its flag is still set from above; the other three are cleared.
    r.blk.cplbegf = 3;
    r.blk.rematflg[0] = r.blk.rematflg[1] = r.blk.rematflg[2] = 0;
    rematrix(&r.blk, &r.coeffs);
    EXPECT_EQ(r.coeffs.fbw[0][60], 3.0f);
    EXPECT_EQ(r.coeffs.fbw[0][61], 4.0f);
    EXPECT_EQ(r.coeffs.fbw[1][72], 2.0f);
    EXPECT_EQ(r.coeffs.fbw[0][73], 3.0f);
}

// ---- transform

double window(int n) { return n < 256 ? imdct_window[n] : imdct_window[511 - n]; }

class Transform : public testing::Test {
protected:
    // The transforms need their tables first. Doing this for each test lets any of them run alone.
    // The buffers are not cleared here; each test fills the ones it reads.
    void SetUp() override { imdct_init(); }
    float X[256], out[512], dly[256];
};

TEST_F(Transform, LongBlockMatchesTheDirectSum)
{
    for (int trial = 0; trial < 3; trial++) {
        // Trial 0 is a single coefficient, which checks the basis function by itself. The others
        // use all the bins with a falling spectrum.
        for (int k = 0; k < 256; k++)
            X[k] = trial == 0 ? (k == 0) : float(std::sin(k * 0.37 + trial) * std::exp(-k / 80.0));
        for (int n = 0; n < 256; n++)
            dly[n] = float(std::cos(n * 0.1));
        float old_dly[256];
        // The transform replaces the delay line with the second half of this block, so the old
        // contents are kept to be taken off the output.
        memcpy(old_dly, dly, sizeof dly);
        imdct_do_512(X, out, dly);
        double err = 0, sig = 0;
        for (int n = 0; n < 512; n++) {
            double s = 0;
            for (int k = 0; k < 256; k++)
                s += X[k] * std::cos(2 * M_PI * (2 * n + 1 + 256) * (2 * k + 1) / 2048);
            double ref = -window(n) * s;
            // The first 256 outputs are twice the sum of the windowed first half and the old
            // delay, so halving and subtracting leaves the first half. The second half is stored
            // in the delay line unscaled.
            double got = n < 256 ? out[n] / 2.0 - old_dly[n] : dly[n - 256];
            err += (got - ref) * (got - ref);
            sig += ref * ref;
        }
        // 110 dB means that the error energy is below one part in 10^11 of the signal's, which
        // leaves room for float rounding but not for a wrong coefficient.
        EXPECT_GT(10 * std::log10(sig / err), 110.0) << "trial " << trial;
    }
}

TEST_F(Transform, LowBinsTransformGivesTheLongTransformsSamples)
{
    // The LFE's seven bins, and every bin the shortcut may carry; zeros and full scale too.
    const int tops[] = {7, 16};
    for (int top : tops) {
        for (int trial = 0; trial < 4; trial++) {
            for (int k = 0; k < 256; k++)
                X[k] =
                    k < top ? float(std::sin(k * 1.3 + trial) * (trial == 3 ? 1.0 : 0.01 * (k + 1))) : 0.0f;
            if (trial == 2)
                X[top / 2] = 0.0f;
            float dly_low[256], out_low[512];
            for (int n = 0; n < 256; n++)
                dly[n] = dly_low[n] = float(std::cos(n * 0.21 + trial)) * 0.5f;
            // Each version gets its own copy of the same delay line, since both overwrite it. The
            // results must be equal, not just close, so that using the short version never alters
            // the decoded output.
            imdct_do_512(X, out, dly);
            imdct_do_512_low(X, out_low, dly_low);
            for (int n = 0; n < 512; n++)
                ASSERT_EQ(out_low[n], out[n]) << "top " << top << " trial " << trial << " sample " << n;
            for (int n = 0; n < 256; n++)
                ASSERT_EQ(dly_low[n], dly[n]) << "top " << top << " trial " << trial << " delay " << n;
        }
    }
}

TEST_F(Transform, ShortBlockPairMatchesTheDirectSums)
{
    for (int k = 0; k < 256; k++)
        X[k] = float(std::cos(k * 0.71) * (1 + k % 5));
    // With an empty delay line the output is twice the first short block alone, and the second is
    // left in the delay line, so both can be checked apart.
    memset(dly, 0, sizeof dly);
    imdct_do_256(X, out, dly);
    double err = 0, sig = 0;
    for (int n = 0; n < 256; n++) {
        double s1 = 0, s2 = 0;
        for (int k = 0; k < 128; k++) {
            // The coefficients are interleaved: even bins belong to the first short block and odd
            // bins to the second. The second sum has an extra phase of pi * (2k + 1) / 2 and is
            // weighted by the falling half of the window.
            s1 += X[2 * k] * std::cos(2 * M_PI * (2 * n + 1) * (2 * k + 1) / 1024);
            s2 +=
                X[2 * k + 1] * std::cos(2 * M_PI * (2 * n + 1) * (2 * k + 1) / 1024 + M_PI * (2 * k + 1) / 2);
        }
        double ref1 = -window(n) * s1, ref2 = -window(256 + n) * s2;
        double got1 = out[n] / 2.0, got2 = dly[n];
        err += (got1 - ref1) * (got1 - ref1) + (got2 - ref2) * (got2 - ref2);
        sig += ref1 * ref1 + ref2 * ref2;
    }
    EXPECT_GT(10 * std::log10(sig / err), 110.0);
}

TEST_F(Transform, SilenceDoublesTheOverlapAndClearsTheDelay)
{
    memset(X, 0, sizeof X);
    for (int n = 0; n < 256; n++)
        dly[n] = float(n) / 256;
    imdct_do_512(X, out, dly);
    for (int n = 0; n < 256; n++) {
        ASSERT_EQ(out[n], 2.0f * n / 256);
        ASSERT_EQ(dly[n], 0.0f);
    }
}

// ---- downmix and gains

class Output : public Stage {
protected:
    void SetUp() override
    {
        Stage::SetUp();
        // The gains are global settings, not part of the record, so they need a reset of their
        // own.
        m_gainlevel = m_gain2level = m_gaincenter = m_gainrear = m_gainlfe = 0;
    }
    // Reset again afterwards, so that a gain set here does not reach a later test that uses
    // another fixture.
    void TearDown() override { m_gainlevel = m_gain2level = m_gaincenter = m_gainrear = m_gainlfe = 0; }
    // Every row's first sample set, the rest silent; returns the first stereo frame.
    std::pair<int, int> mix_one(u16 acmod, u16 lfeon, std::initializer_list<float> rows, float lfe = 0.0f,
                                u16 cmixlev = 0, u16 surmixlev = 0)
    {
        // The same values in every frame of the block: every frame must mix alike.
        memset(r.samples.channel, 0, sizeof r.samples.channel);
        for (int i = 0; i < 256; i++) {
            int row = 0;
            for (float v : rows)
                r.samples.channel[row++][i] = v;
            // The LFE is always row 5, however few full channels the mode has.
            r.samples.channel[5][i] = lfe;
        }
        r.bsi.acmod = acmod;
        r.bsi.lfeon = lfeon;
        r.bsi.cmixlev = cmixlev;
        r.bsi.surmixlev = surmixlev;
        downmix(&r.samples, out, &r.bsi);
        // Output is interleaved left and right. Comparing each frame with the first catches a loop
        // that treats part of the block differently.
        for (int i = 1; i < 256; i++) {
            EXPECT_EQ(out[2 * i], out[0]) << "frame " << i;
            EXPECT_EQ(out[2 * i + 1], out[1]) << "frame " << i;
        }
        return {out[0], out[1]};
    }
    int16_t out[512];
};

TEST_F(Output, DownmixPerMode)
{
    struct Case {
        u16 acmod, lfeon;
        std::initializer_list<float> rows;
        float lfe;
        u16 cmixlev, surmixlev;
        int left, right;
    };
    // The modes that sum several channels add 2 and shift right by 2, which rounds toward minus
    // infinity for negative sums. Surround is subtracted on the left and added on the right: s = 5
    // gives (-5 + 2) >> 2 = -1 and (5 + 2) >> 2 = 1.
    const Case cases[] = {
        {2, 0, {0.5f, 0.5f}, 0, 0, 0, 16000, 16000},                     // 2/0: plain, no division
        {2, 1, {0.5f, 0.5f}, 0, 0, 0, 4000, 4000},                       // with LFE: (16000 + 0 + 2) >> 2
        {3, 0, {0.0f, 1.0f, 0.0f}, 0, 2, 0, 4000, 4000},                 // 3/0 centre at -6 dB
        {1, 0, {1.0f}, 0, 0, 0, 15999, 15999},                           // 1/0: T(15999.999)
        {0, 0, {0.5f, -0.25f}, 0, 0, 0, 11313, -5656},                   // 1+1 at clev -3 dB
        {4, 0, {0.0f, 0.0f, 5.5f / 16000.0f}, 0, 0, 0, -1, 1},           // 2/1 surround only: s = 5, floor
        {4, 0, {0.0f, 0.0f, 1.0f}, 0, 0, 2, -5657, 5657},                // surmixlev 2: slev 1.0 * 0.707
        {6, 0, {0.0f, 0.0f, 0.25f, 0.25f}, 0, 0, 3, -4000, 4000},        // 2/2: (s2 + s3) * 32000
        {7, 1, {0.5f, 0.5f, 0.5f, 0.0f, 0.0f}, 0.1f, 1, 1, 8171, 8171},  // 3/2 + LFE
        {5, 0, {0.0f, 0.0f, 0.0f, -1.0f}, 0, 0, 1, 2828, -2828},         // 3/1, surmixlev 1
    };
    for (const Case &c : cases) {
        auto lr = mix_one(c.acmod, c.lfeon, c.rows, c.lfe, c.cmixlev, c.surmixlev);
        EXPECT_EQ(lr.first, c.left) << "acmod " << c.acmod << " lfe " << c.lfeon;
        EXPECT_EQ(lr.second, c.right) << "acmod " << c.acmod << " lfe " << c.lfeon;
    }
}

TEST_F(Output, ProductsAreTruncatedTowardZeroAndOverloadSaturates)
{
    // The products are -0.9 and -1.9. Truncation gives 0 and -1, where rounding down would give -1
    // and -2.
    EXPECT_EQ(mix_one(2, 0, {-0.9f / 32000, -1.9f / 32000}).first, 0);
    EXPECT_EQ(mix_one(2, 0, {-0.9f / 32000, -1.9f / 32000}).second, -1);
    auto lr = mix_one(2, 0, {1.024f, -1.5f});
    EXPECT_EQ(lr.first, 32767);
    EXPECT_EQ(lr.second, -32768);
    // The NaN in the LFE must count as 0 and not spoil both sides. Full-scale results also show
    // that the 16-bit limit is applied after the division: limiting the products first would give
    // (32767 + 2) >> 2 = 8192.
    lr = mix_one(7, 1, {1e30f, 0, -1e30f, 0, 0}, std::nanf(""));
    EXPECT_EQ(lr.first, 32767);
    EXPECT_EQ(lr.second, -32768);
    // The modes with one product per side, a damaged block's values at both ends.
    const float inf = std::numeric_limits<float>::infinity();
    // In mode 1 both sides come from row 0, so the second value is never used and the right side
    // repeats the left.
    for (u16 acmod : {0, 1, 2}) {
        lr = mix_one(acmod, 0, {std::nanf(""), -inf});
        EXPECT_EQ(lr.first, 0) << "acmod " << acmod;
        EXPECT_EQ(lr.second, acmod == 1 ? 0 : -32768) << "acmod " << acmod;
        lr = mix_one(acmod, 0, {inf, -1e30f});
        EXPECT_EQ(lr.first, 32767) << "acmod " << acmod;
        EXPECT_EQ(lr.second, acmod == 1 ? 32767 : -32768) << "acmod " << acmod;
    }
}

TEST_F(Output, GlobalGainCurves)
{
    // Setting 100 is a factor of 2, and the curve is (32000 - |s|) / 32000: 16000 gives 2 * 0.5 *
    // 16000 = 16000, and 8000 gives 2 * 0.75 * 8000 = 12000.
    int16_t v[512] = {16000, 8000, 32000, 32767, -16000, 0};
    m_gainlevel = 100;
    PerformGlobalGain(v);
    EXPECT_EQ(v[0], 16000);
    EXPECT_EQ(v[1], 12000);
    EXPECT_EQ(v[2], 0);
    EXPECT_EQ(v[3], 0) << "above 32000 the curve stops at 0 instead of flipping the sign";
    EXPECT_EQ(v[4], -16000);

    // This curve is the square of the other: 16000 gives 2 * 0.25 * 16000 = 8000, and 100 gives
    // 198.75, cut to 198.
    int16_t w[512] = {16000, -16000, 100};
    m_gainlevel = 0;
    m_gain2level = 100;
    PerformCurvedGlobalGain(w);
    EXPECT_EQ(w[0], 8000);
    EXPECT_EQ(w[1], -8000);
    EXPECT_EQ(w[2], 198);

    int16_t x[512] = {20000};
    m_gainlevel = 1000000;  // any stored value: saturates, never wraps
    PerformGlobalGain(x);
    EXPECT_EQ(x[0], 32767);
}

// Every 16-bit sample through both curves, for every setting the window offers and some that
// only a stored file can hold, against the formula computed here with its division.
TEST_F(Output, GlobalGainsGiveTheFormulasSampleForEverySample)
{
    std::vector<int32_t> settings;
    for (int32_t s = 1; s <= 500; s++)
        settings.push_back(s);
    for (int32_t s : {501, 666, 999, 1000, 4096, 12345, 100000, 2147483647})
        settings.push_back(s);
    for (int power = 1; power <= 2; power++) {
        for (int32_t setting : settings) {
            const double f = 1.0 + setting / 100.0;
            m_gainlevel = power == 1 ? setting : 0;
            m_gain2level = power == 2 ? setting : 0;
            int mismatches = 0;
            // 128 blocks of 512 consecutive values cover all 65536 samples.
            for (int first = -32768; first < 32768; first += 512) {
                int16_t v[512];
                for (int i = 0; i < 512; i++)
                    v[i] = int16_t(first + i);
                power == 1 ? PerformGlobalGain(v) : PerformCurvedGlobalGain(v);
                for (int i = 0; i < 512; i++) {
                    const int32_t s = first + i;
                    double curve = (32000 - std::abs(s)) / 32000.0;
                    // Clamped before the squaring below. A negative curve, for |s| above 32000,
                    // would turn positive when squared and let those samples through.
                    curve = curve < 0.0 ? 0.0 : curve;
                    if (power == 2)
                        curve *= curve;
                    double x = f * curve * s;
                    // Limited while still a double, because converting an out-of-range value to
                    // int16_t would not saturate.
                    x = x > 32767.0 ? 32767.0 : (x < -32768.0 ? -32768.0 : x);
                    mismatches += v[i] != int16_t(x);
                }
            }
            // Mismatches are counted and reported once per setting, so a wrong formula gives one
            // line and not thousands.
            EXPECT_EQ(mismatches, 0) << "power " << power << ", setting " << setting;
        }
    }
}

TEST_F(Output, AllGainsOffPassSamplesThrough)
{
    for (int i = 0; i < 256; i++)
        for (int row = 0; row < 6; row++)
            r.samples.channel[row][i] = float(std::sin(i * 0.1 + row)) * 0.3f;
    stream_samples_s before = r.samples;
    r.bsi.acmod = 7;
    r.bsi.lfeon = 1;
    // All gains are 0 from SetUp. The whole struct is compared, so rows the mode does not use are
    // covered too.
    PerformPreSampleGain(&r.samples, &r.bsi);
    EXPECT_EQ(0, memcmp(&before, &r.samples, sizeof before));
}

TEST_F(Output, ChannelGainsFollowTheChannelsTheyAreNamedFor)
{
    struct Case {
        u16 acmod;
        int centre_row;
        int rear_rows[2];
    };
    // Which row holds the centre and which the surrounds depends on the mode; -1 stands for none.
    // In mode 1 the single channel counts as the centre, in row 0.
    const Case cases[] = {{7, 1, {3, 4}},   {5, 1, {3, -1}},  {6, -1, {2, 3}},  {4, -1, {2, -1}},
                          {3, 1, {-1, -1}}, {1, 0, {-1, -1}}, {2, -1, {-1, -1}}};
    for (const Case &c : cases) {
        // The gain works in place, so the samples are set again for each mode.
        for (int row = 0; row < 6; row++)
            r.samples.channel[row][0] = 0.5f;
        r.bsi.acmod = c.acmod;
        r.bsi.lfeon = 0;
        m_gaincenter = 100;  // G = 2: 0.5 * 0.25 * 2 = 0.25
        m_gainrear = 500;    // G = 6: 0.75
        m_gainlfe = 100;     // no LFE channel: nothing
        PerformPreSampleGain(&r.samples, &r.bsi);
        for (int row = 0; row < 6; row++) {
            float want = 0.5f;
            if (row == c.centre_row)
                want = 0.25f;
            if (row == c.rear_rows[0] || row == c.rear_rows[1])
                want = 0.75f;
            EXPECT_EQ(r.samples.channel[row][0], want) << "acmod " << c.acmod << " row " << row;
        }
    }
    // The last mode above was 2, which has neither centre nor surround, so only the LFE gain acts
    // here. Full scale falls to 0 on the curve, and 0.5 gives 0.5 * 0.25 * 2 = 0.25.
    r.bsi.lfeon = 1;
    r.samples.channel[5][0] = 1.0f;
    r.samples.channel[5][1] = 0.5f;
    PerformPreSampleGain(&r.samples, &r.bsi);
    EXPECT_EQ(r.samples.channel[5][0], 0.0f);
    EXPECT_EQ(r.samples.channel[5][1], 0.25f);

    m_gaincenter = 1;  // 1 or less: untouched
    r.bsi.acmod = 3;
    r.samples.channel[1][0] = 0.5f;
    PerformPreSampleGain(&r.samples, &r.bsi);
    EXPECT_EQ(r.samples.channel[1][0], 0.5f);
    // The sample is still 0.5 from the untouched pass, so the 0 that follows comes from the
    // setting and not from the curve.
    m_gaincenter = 1000;  // 1000 or more silences the row
    PerformPreSampleGain(&r.samples, &r.bsi);
    EXPECT_EQ(r.samples.channel[1][0], 0.0f);
}

}  // namespace
