// Frames that ffmpeg's encoder never writes, built by the test-side writer: short blocks,
// delta bit allocation, the 1+1 mode, 2/2 with LFE, skip fields, auxiliary data, additional
// bit stream information, coupling and exponent reuse between blocks.
//
// For every block the decoder's records must hold what the writer put there (fields, derived
// counts, exponents, bit allocation, mantissas), each block must end exactly on the writer's
// last mantissa bit, the frame on its last bit, and the next frame's sync word must follow at
// once. ffmpeg's decode of the same frames is the reference for the time samples; without
// ffmpeg the tests that compare with it are reported skipped.
#include <gtest/gtest.h>

#include "support/restore_prefs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoder/bit_allocate.h"
#include "decoder/bitstream.h"
#include "decoder/driver.h"
#include "decoder/records.h"
#include "decoder/sanity_check.h"
#include "settings/preferences.h"
#include "support/ac3_writer.h"
#include "support/ffmpeg.h"
#include "support/files.h"
#include "support/snr.h"

namespace {

using ac3w::Block;
using ac3w::Expected;
using ac3w::Frame;

[[maybe_unused]] const auto *g_restore_prefs = ::testing::AddGlobalTestEnvironment(new RestorePrefs);

// A first block that carries everything: new exponents (D15) for every channel, bit
// allocation parameters and SNR offsets. Later blocks default to reusing all of it.
Block first_block(int nfchans, int chbwcod)
{
    Block b;
    // Block 0 always carries the coupling strategy (here: no coupling), the leak values of
    // coupling when a test turns it on, and the rematrixing strategy of 2/0.
    b.cplstre = 1;
    b.cplleake = 1;
    b.rematstr = 1;
    for (int ch = 0; ch < nfchans; ch++) {
        b.chexpstr[ch] = 1;
        b.chbwcod[ch] = uint8_t(chbwcod);
        b.fgaincod[ch] = 4;
        b.gainrng[ch] = uint8_t(ch & 3);
    }
    b.lfeexpstr = 1;
    b.lfefgaincod = 4;
    b.baie = 1;
    b.sdcycod = 2;
    b.fdcycod = 1;
    b.sgaincod = 1;
    b.dbpbcod = 2;
    b.floorcod = 4;
    b.snroffste = 1;
    b.csnroffst = 15;
    return b;
}

Frame plain_frame(int acmod, int lfeon, int chbwcod = 30)
{
    Frame f;
    f.acmod = uint8_t(acmod);
    f.lfeon = uint8_t(lfeon);
    f.blocks[0] = first_block(ac3w::nfchans_of(acmod), chbwcod);
    // Block 3 brings new exponents of another strategy for the same bandwidth, the others
    // reuse.
    for (int ch = 0; ch < 5; ch++) {
        f.blocks[3].chexpstr[ch] = uint8_t(ch % 3 + 1);
        f.blocks[3].chbwcod[ch] = uint8_t(chbwcod);
    }
    f.blocks[3].lfeexpstr = 1;
    return f;
}

struct BlockSeen {
    audblk_s audblk;
    uint32_t total_bits;
    int stale[5];  // per channel, the first non-zero coefficient above its top bin, or -1
};

struct Decode {
    std::vector<BlockSeen> blocks;
    std::vector<bsi_s> bsi;             // per frame, as parsed
    std::vector<uint32_t> frame_bits;   // total_bits after each frame
    std::vector<uint16_t> frame_words;  // frame_size of each frame
    std::vector<unsigned> problems;     // sanity problems per frame
    std::vector<unsigned> exp_errors;
    int sync_after = -2;  // find_syncword right after the last decoded frame
    std::vector<float> rows[6];
};

void observe(const stream_samples_s *samples, const bsi_s *b, void *user)
{
    Decode &d = *static_cast<Decode *>(user);
    auto seen = std::make_unique<BlockSeen>();
    seen->audblk = audblk;
    seen->total_bits = bs->total_bits;
    for (int ch = 0; ch < 5; ch++) {
        seen->stale[ch] = -1;
        if (ch >= b->nfchans)
            continue;
        int top = audblk.cplinu && audblk.chincpl[ch] ? audblk.cplendmant : audblk.endmant[ch];
        for (int bin = top; bin < 256 && seen->stale[ch] < 0; bin++)
            if (stream_coeffs.fbw[ch][bin] != 0)
                seen->stale[ch] = bin;
    }
    d.blocks.push_back(*seen);
    d.problems.back() += cbErrors + decode_sanity_check();
    for (int ch = 0; ch < b->nfchans; ch++)
        d.rows[ch].insert(d.rows[ch].end(), samples->channel[ch], samples->channel[ch] + 256);
    if (b->lfeon)
        d.rows[5].insert(d.rows[5].end(), samples->channel[5], samples->channel[5] + 256);
}

struct Stream {
    std::vector<Frame> frames;
    std::vector<std::unique_ptr<Expected>> expected;
    std::vector<uint8_t> bytes;
    std::string path;
};

// Writes the frames, then a copy of the first one, so that the sync word after the last
// decoded frame can be looked for.
void build(Stream &s, const std::string &name)
{
    s.bytes.clear();
    s.expected.clear();
    for (const Frame &f : s.frames) {
        s.expected.push_back(std::make_unique<Expected>());
        std::string err;
        ASSERT_TRUE(ac3w::write_frame(f, s.bytes, s.expected.back().get(), &err)) << err;
    }
    std::string err;
    ASSERT_TRUE(ac3w::write_frame(s.frames[0], s.bytes, nullptr, &err)) << err;
    s.path = std::string(SORVIL_TEST_TMP) + "/synthetic_" + name + ".ac3";
    ASSERT_TRUE(sig::write_file(s.path, s.bytes.data(), s.bytes.size()));
}

void decode(const Stream &s, Decode &d)
{
    ThePrefs.gainlevel = 0;
    ThePrefs.gain2level = 0;
    ThePrefs.changed = true;
    ASSERT_TRUE(OpenAc3(s.path.c_str()));
    set_block_observer(observe, &d);
    std::vector<char> out(kFrameBytes);
    for (size_t i = 0; i < s.frames.size(); i++) {
        d.problems.push_back(0);
        int rc = DecodeAc3(out.data());
        d.bsi.push_back(bsi);
        d.frame_bits.push_back(bs ? bs->total_bits : 0);
        d.frame_words.push_back(syncinfo.frame_size);
        d.exp_errors.push_back(cbExpErrors);
        if (rc != 0)
            break;
    }
    if (bs)
        d.sync_after = find_syncword(bs);
    set_block_observer(nullptr, nullptr);
    CloseAc3();
}

// Compares n entries and reports the first difference only.
template <typename A, typename B>
void expect_same(const char *what, int frame, int blk, int ch, const A *got, const B *want, int from, int to)
{
    for (int i = from; i < to; i++) {
        if (got[i] != want[i]) {
            ADD_FAILURE() << what << " differs in frame " << frame << " block " << blk << " channel " << ch
                          << " bin " << i << ": decoder " << got[i] << ", writer " << want[i];
            return;
        }
    }
}

// Everything the decoder holds for each block against what the writer wrote.
void check_records(const Stream &s, const Decode &d)
{
    ASSERT_EQ(d.blocks.size(), 6 * s.frames.size()) << "a frame was abandoned";
    for (size_t fi = 0; fi < s.frames.size(); fi++) {
        const Frame &f = s.frames[fi];
        const Expected &ex = *s.expected[fi];
        const int nfchans = ac3w::nfchans_of(f.acmod);
        EXPECT_EQ(d.problems[fi], 0u) << "frame " << fi;
        EXPECT_EQ(d.exp_errors[fi], 0u) << "frame " << fi;
        EXPECT_EQ(d.frame_bits[fi], 16u * d.frame_words[fi]) << "frame " << fi << " end";
        for (int blk = 0; blk < 6; blk++) {
            const BlockSeen &seen = d.blocks[fi * 6 + blk];
            const audblk_s &a = seen.audblk;
            SCOPED_TRACE("frame " + std::to_string(fi) + " block " + std::to_string(blk));
            EXPECT_EQ(seen.total_bits, ex.end_bits[blk]) << "mantissas end";
            const Block &b = f.blocks[blk];
            for (int ch = 0; ch < nfchans; ch++) {
                EXPECT_EQ(seen.stale[ch], -1)
                    << "channel " << ch << " has a coefficient above its top bin ("
                    << (a.cplinu && a.chincpl[ch] ? a.cplendmant : a.endmant[ch]) << ")";
                EXPECT_EQ(a.blksw[ch], b.blksw[ch]);
                EXPECT_EQ(a.dithflag[ch], b.dithflag[ch]);
                EXPECT_EQ(a.endmant[ch], ex.endmant[blk][ch]) << "channel " << ch;
                EXPECT_EQ(a.nchgrps[ch], ex.nchgrps[blk][ch]) << "channel " << ch;
                int end = ex.endmant[blk][ch];
                expect_same("exp_fbw", int(fi), blk, ch, a.exp_fbw[ch], ex.exp_fbw[blk][ch], 0, end);
                expect_same("bap_fbw", int(fi), blk, ch, a.bap_fbw[ch], ex.bap_fbw[blk][ch], 0, end);
                if (!b.dithflag[ch])
                    expect_same("chmant", int(fi), blk, ch, a.chmant[ch], ex.chmant[blk][ch], 0, end);
            }
            if (a.cplinu) {
                EXPECT_EQ(a.cplstrtmant, ex.cplstrtmant[blk]);
                EXPECT_EQ(a.cplendmant, ex.cplendmant[blk]);
                EXPECT_EQ(a.ncplsubnd, ex.ncplsubnd[blk]);
                EXPECT_EQ(a.ncplbnd, ex.ncplbnd[blk]);
                EXPECT_EQ(a.ncplgrps, ex.ncplgrps[blk]);
                int from = ex.cplstrtmant[blk], to = ex.cplendmant[blk];
                expect_same("exp_cpl", int(fi), blk, -1, a.exp_cpl, ex.exp_cpl[blk], from, to);
                expect_same("bap_cpl", int(fi), blk, -1, a.bap_cpl, ex.bap_cpl[blk], from, to);
                expect_same("cplmant", int(fi), blk, -1, a.cplmant, ex.cplmant[blk], from, to);
            }
            if (f.lfeon) {
                expect_same("exp_lfe", int(fi), blk, 5, a.exp_lfe, ex.exp_lfe[blk], 0, 7);
                expect_same("bap_lfe", int(fi), blk, 5, a.bap_lfe, ex.bap_lfe[blk], 0, 7);
                expect_same("lfemant", int(fi), blk, 5, a.lfemant, ex.lfemant[blk], 0, 7);
            }
        }
    }
    EXPECT_EQ(d.sync_after, 0) << "the next frame's sync word does not follow at once";
}

// ffmpeg's decode of the same frames as the reference for the time samples.
void compare_with_ffmpeg(const Stream &s, const Decode &d, const std::string &label)
{
    // The records were checked; a skip says that the time samples were not. A failure seen
    // later in the same test still fails it.
    if (!sig::have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed: " << label
                     << " was checked against the writer's records only, not against ffmpeg's decode";
    sig::Pcm ff;
    std::string err;
    ASSERT_TRUE(sig::ffmpeg_decode(s.path, {}, ff, &err)) << err;
    const int acmod = s.frames[0].acmod, lfeon = s.frames[0].lfeon;
    ASSERT_EQ(ff.channels, ac3w::nfchans_of(acmod) + lfeon);
    ASSERT_GE(ff.frames(), 1536 * s.frames.size());
    std::vector<int> map = sig::ffmpeg_channel_of_row(acmod, lfeon);
    for (int r = 0; r < 6; r++) {
        if (map[r] < 0)
            continue;
        sig::SnrSum sum;
        double worst = 1e9;
        size_t worst_block = 0;
        // The first block overlaps with the tail of whatever stream was decoded before.
        for (size_t blk = 1; blk < d.rows[r].size() / 256; blk++) {
            sig::SnrSum one;
            for (size_t i = 256 * blk; i < 256 * blk + 256; i++) {
                sum.add(ff.at(i, map[r]), d.rows[r][i]);
                one.add(ff.at(i, map[r]), d.rows[r][i]);
            }
            if (one.db() < worst) {
                worst = one.db();
                worst_block = blk;
            }
        }
        printf("%s: row %d against ffmpeg %.2f dB\n", label.c_str(), r, sum.db());
        EXPECT_GE(sum.db(), 60) << label << " row " << r << "; worst: frame " << worst_block / 6 << " block "
                                << worst_block % 6 << ", " << worst << " dB";
    }
}

void run(Stream &s, const std::string &name, bool with_ffmpeg = true)
{
    build(s, name);
    if (::testing::Test::HasFatalFailure())
        return;
    Decode d;
    decode(s, d);
    if (::testing::Test::HasFatalFailure())
        return;
    check_records(s, d);
    if (with_ffmpeg)
        compare_with_ffmpeg(s, d, name);
}

// --- Channel modes and sample rates -------------------------------------------------------

TEST(SyntheticFrames, EveryModeWithAndWithoutLfe)
{
    for (int acmod = 0; acmod < 8; acmod++) {
        for (int lfeon = 0; lfeon < 2; lfeon++) {
            SCOPED_TRACE("acmod " + std::to_string(acmod) + " lfeon " + std::to_string(lfeon));
            Stream s;
            for (int i = 0; i < 2; i++) {
                Frame f = plain_frame(acmod, lfeon, 24);
                f.cmixlev = 1;
                f.surmixlev = 2;
                f.dsurmod = 2;
                f.seed = uint32_t(10 * acmod + lfeon + i);
                s.frames.push_back(f);
            }
            run(s, "mode" + std::to_string(acmod) + std::to_string(lfeon));
        }
    }
}

TEST(SyntheticFrames, SampleRatesAndFrameSizes)
{
    struct Case {
        int fscod, frmsizecod;
    };
    // 44.1 kHz: odd codes add one word, so frames of 348 and 349 words follow each other.
    const Case cases[] = {{0, 30}, {1, 26}, {1, 27}, {2, 24}, {1, 37}};
    for (const Case &c : cases) {
        SCOPED_TRACE("fscod " + std::to_string(c.fscod) + " frmsizecod " + std::to_string(c.frmsizecod));
        Stream s;
        for (int i = 0; i < 3; i++) {
            Frame f = plain_frame(2, 1, 24);
            f.fscod = uint8_t(c.fscod);
            f.frmsizecod = uint8_t(c.frmsizecod + (c.fscod == 1 && i == 1 ? -1 : 0));
            f.seed = uint32_t(100 + i);
            s.frames.push_back(f);
        }
        run(s, "rate" + std::to_string(c.fscod) + "_" + std::to_string(c.frmsizecod));
    }
}

// --- Short blocks -------------------------------------------------------------------------

TEST(SyntheticFrames, ShortBlocksSwitchPerChannelAndBlock)
{
    Stream s;
    for (int i = 0; i < 3; i++) {
        Frame f = plain_frame(7, 1, 24);
        f.seed = uint32_t(200 + i);
        for (int blk = 0; blk < 6; blk++)
            for (int ch = 0; ch < 5; ch++)
                f.blocks[blk].blksw[ch] = uint8_t(((blk + ch + i) % 3) == 0);
        s.frames.push_back(f);
    }
    run(s, "blksw");
}

// --- Delta bit allocation -----------------------------------------------------------------

TEST(SyntheticFrames, DeltaBitAllocationNewReusedAndOff)
{
    Stream s;
    Frame f = plain_frame(3, 0, 40);
    f.blocks[0].csnroffst = 20;
    for (int blk = 1; blk < 6; blk++)
        f.blocks[blk].csnroffst = 20;
    // Coupling for the left and right channels, so that the coupling channel has segments too.
    Block &b0 = f.blocks[0];
    b0.cplstre = 1;
    b0.cplinu = 1;
    b0.chincpl[0] = b0.chincpl[2] = 1;
    b0.cplbegf = 0;
    b0.cplendf = 10;
    b0.cplexpstr = 2;
    b0.cplfgaincod = 3;
    b0.cplfsnroffst = 2;
    b0.cplleake = 1;
    b0.cplfleak = 2;
    b0.cplsleak = 5;
    for (int ch : {0, 2}) {
        b0.cplcoe[ch] = 1;
        for (int bnd = 0; bnd < 18; bnd++) {
            b0.cplcoexp[ch][bnd] = uint8_t(bnd % 4);
            b0.cplcomant[ch][bnd] = uint8_t(5 + ch);
        }
    }
    // Block 0: new segments for every channel and the coupling channel, raising and lowering.
    b0.deltbaie = 1;
    b0.cpldeltbae = 1;
    b0.cpldelt.nseg = 1;
    b0.cpldelt.offst[0] = 31;  // the coupling channel covers bands 31 to 47
    b0.cpldelt.len[0] = 3;
    b0.cpldelt.ba[0] = 7;
    b0.cpldelt.offst[1] = 2;
    b0.cpldelt.len[1] = 2;
    b0.cpldelt.ba[1] = 0;
    for (int ch = 0; ch < 3; ch++) {
        b0.deltbae[ch] = 1;
        ac3w::Segments &d = b0.delt[ch];
        d.nseg = uint8_t(ch);
        for (int seg = 0; seg <= ch; seg++) {
            d.offst[seg] = uint8_t(seg == 0 ? 5 + ch : 2);
            d.len[seg] = uint8_t(3 + seg);
            d.ba[seg] = uint8_t(seg == 1 ? 3 : seg == 2 ? 4 : 6);
        }
    }
    // Block 1 carries no delta information: block 0's segments apply again, and so they
    // must whenever the allocation is computed anew.
    f.blocks[1].snroffste = 1;
    f.blocks[1].csnroffst = 21;
    f.blocks[1].cplfsnroffst = 2;
    // Block 2: reuse (0) for channel 0 and the coupling channel, none (2) for channel 1, new
    // segments for channel 2.
    Block &b2 = f.blocks[2];
    b2.deltbaie = 1;
    b2.cpldeltbae = 0;
    b2.deltbae[0] = 0;
    b2.deltbae[1] = 2;
    b2.deltbae[2] = 1;
    b2.delt[2].nseg = 0;
    b2.delt[2].offst[0] = 30;
    b2.delt[2].len[0] = 8;
    b2.delt[2].ba[0] = 1;
    // Block 4: reserved value 3 for channel 2 applies nothing, like 2.
    f.blocks[4].deltbaie = 1;
    f.blocks[4].cpldeltbae = 2;
    f.blocks[4].deltbae[0] = 2;
    f.blocks[4].deltbae[1] = 2;
    f.blocks[4].deltbae[2] = 3;
    s.frames.push_back(f);
    s.frames.push_back(f);
    s.frames.back().seed = 7;
    run(s, "delta", false);  // ffmpeg refuses the reserved value of block 4

    // The segments must change the allocation, or the checks above prove nothing.
    Frame plain = f;
    for (Block &b : plain.blocks) {
        b.deltbaie = 0;
    }
    Expected without;
    std::vector<uint8_t> bytes;
    std::string err;
    ASSERT_TRUE(ac3w::write_frame(plain, bytes, &without, &err)) << err;
    const Expected &with = *s.expected[0];
    EXPECT_NE(0, memcmp(with.bap_fbw[0], without.bap_fbw[0], sizeof with.bap_fbw[0]));
    EXPECT_NE(0, memcmp(with.bap_cpl[0], without.bap_cpl[0], sizeof with.bap_cpl[0]));
    EXPECT_NE(0, memcmp(with.bap_fbw[1], without.bap_fbw[1], sizeof with.bap_fbw[1]));
    EXPECT_EQ(0, memcmp(with.bap_fbw[4], without.bap_fbw[4], sizeof with.bap_fbw[4]));

    // The same without the reserved value and without the coupling channel's segments (see
    // below), against ffmpeg.
    Stream t;
    t.frames.push_back(f);
    t.frames[0].blocks[4].deltbae[2] = 2;
    t.frames[0].blocks[0].cpldeltbae = 2;
    run(t, "delta_ffmpeg");
}

// Delta segments of the coupling channel against ffmpeg. We count their bands from band 0,
// as for the full-bandwidth channels; ffmpeg counts them from the coupling channel's first
// band, so one of the two reads a different number of mantissa bits.
// Coupling delta segments count from band 0, like every other channel's. ffmpeg counts them
// from the coupling channel's first band instead, so the two decoders disagree on such frames
// (no encoder we have writes them); this pins our counting against the writer's records.
TEST(SyntheticFrames, CouplingDeltaSegmentsCountFromBandZero)
{
    Frame f = plain_frame(3, 1, 40);
    Block &b0 = f.blocks[0];
    b0.csnroffst = 20;
    b0.cplstre = 1;
    b0.cplinu = 1;
    b0.chincpl[0] = b0.chincpl[2] = 1;
    b0.cplbegf = 0;  // bands 31 to 47
    b0.cplendf = 10;
    b0.cplexpstr = 2;
    b0.cplfsnroffst = 2;
    b0.cplcoe[0] = b0.cplcoe[2] = 1;
    b0.deltbaie = 1;
    b0.deltbae[0] = b0.deltbae[1] = b0.deltbae[2] = 2;
    b0.cpldeltbae = 1;
    // An empty segment reaches band 31; then bands 33 to 35 raised by 4 steps and 37, 38
    // lowered by 4.
    b0.cpldelt.nseg = 2;
    b0.cpldelt.offst[0] = 31;
    b0.cpldelt.len[0] = 0;
    b0.cpldelt.ba[0] = 4;
    b0.cpldelt.offst[1] = 2;
    b0.cpldelt.len[1] = 3;
    b0.cpldelt.ba[1] = 7;
    b0.cpldelt.offst[2] = 1;
    b0.cpldelt.len[2] = 2;
    b0.cpldelt.ba[2] = 0;
    Stream s;
    s.frames.push_back(f);
    run(s, "cpl_delta", false);
}

// --- 1+1 ------------------------------------------------------------------------------------

TEST(SyntheticFrames, DualMonoReadsTheSecondSetOfFields)
{
    Stream s;
    Frame f = plain_frame(0, 1, 28);
    f.dialnorm = 20;
    f.compre = 1;
    f.compr = 0x93;
    f.langcode = 1;
    f.langcod = 0x45;
    f.audprodie = 1;
    f.mixlevel = 17;
    f.roomtyp = 2;
    f.dialnorm2 = 11;
    f.compr2e = 1;
    f.compr2 = 0x5C;
    f.langcod2e = 1;
    f.langcod2 = 0xA7;
    f.audprodi2e = 1;
    f.mixlevel2 = 29;
    f.roomtyp2 = 1;
    f.blocks[0].dynrnge = 1;
    f.blocks[0].dynrng = 0x40;
    f.blocks[0].dynrng2e = 1;
    f.blocks[0].dynrng2 = 0xC1;
    f.blocks[2].dynrng2e = 1;
    f.blocks[2].dynrng2 = 0x22;
    s.frames.push_back(f);
    run(s, "dualmono");
    Decode d;
    decode(s, d);
    ASSERT_EQ(d.bsi.size(), 1u);
    const bsi_s &b = d.bsi[0];
    EXPECT_EQ(b.acmod, 0);
    EXPECT_EQ(b.nfchans, 2);
    EXPECT_EQ(b.cmixlev, 0);
    EXPECT_EQ(b.surmixlev, 0);
    EXPECT_EQ(b.dsurmod, 0);
    EXPECT_EQ(b.dialnorm, 20);
    EXPECT_EQ(b.compr, 0x93);
    EXPECT_EQ(b.langcod, 0x45);
    EXPECT_EQ(b.mixlevel, 17);
    EXPECT_EQ(b.roomtyp, 2);
    EXPECT_EQ(b.dialnorm2, 11);
    EXPECT_EQ(b.compr2e, 1);
    EXPECT_EQ(b.compr2, 0x5C);
    EXPECT_EQ(b.langcod2e, 1);
    EXPECT_EQ(b.langcod2, 0xA7);
    EXPECT_EQ(b.audprodi2e, 1);
    EXPECT_EQ(b.mixlevel2, 29);
    EXPECT_EQ(b.roomtyp2, 1);
    ASSERT_EQ(d.blocks.size(), 6u);
    EXPECT_EQ(d.blocks[0].audblk.dynrng, 0x40);
    EXPECT_EQ(d.blocks[0].audblk.dynrng2, 0xC1);
    EXPECT_EQ(d.blocks[1].audblk.dynrng2, 0xC1) << "kept from block 0";
    EXPECT_EQ(d.blocks[2].audblk.dynrng2, 0x22);
}

// --- Skip fields, auxiliary data, additional bit stream information ------------------------

TEST(SyntheticFrames, SkipFieldsAuxDataAndAddbsiArePassedOver)
{
    Stream s;
    // Frame 0: 64 bytes of additional information, a skip field in several blocks (one of
    // length 0), time codes, and auxiliary data with its length.
    Frame f = plain_frame(6, 1, 14);
    f.addbsie = 1;
    f.addbsil = 63;
    for (int i = 0; i < 64; i++)
        f.addbsi[i] = uint8_t(0x0B + 3 * i);
    f.timecod1e = 1;
    f.timecod1 = 0x2ABC;
    f.timecod2e = 1;
    f.timecod2 = 0x1357;
    f.copyrightb = 1;
    f.blocks[0].skiple = 1;
    f.blocks[0].skipl = 100;
    f.blocks[2].skiple = 1;
    f.blocks[2].skipl = 0;
    f.blocks[5].skiple = 1;
    f.blocks[5].skipl = 511;
    f.auxdatae = 1;
    s.frames.push_back(f);
    // Frame 1: one byte of additional information.
    Frame g = plain_frame(6, 1, 14);
    g.addbsie = 1;
    g.addbsil = 0;
    g.addbsi[0] = 0x77;
    g.seed = 3;
    s.frames.push_back(g);
    run(s, "skip_aux");
    Decode d;
    decode(s, d);
    ASSERT_EQ(d.bsi.size(), 2u);
    EXPECT_EQ(d.bsi[0].addbsil, 63);
    EXPECT_EQ(0, memcmp(d.bsi[0].addbsi, f.addbsi, 64));
    EXPECT_EQ(d.bsi[0].timecod1, 0x2ABC);
    EXPECT_EQ(d.bsi[0].timecod2, 0x1357);
    EXPECT_EQ(d.bsi[0].copyrightb, 1);
    EXPECT_EQ(d.bsi[1].addbsil, 0);
    EXPECT_EQ(d.bsi[1].addbsi[0], 0x77);
    EXPECT_EQ(d.bsi[1].timecod1e, 0) << "the template clears frame 0's fields";
    EXPECT_GT(s.expected[0]->aux_bits, 1000u);
    ASSERT_EQ(d.blocks.size(), 12u);
    EXPECT_EQ(d.blocks[0].audblk.skipl, 100);
    EXPECT_EQ(d.blocks[2].audblk.skiple, 1);
    EXPECT_EQ(d.blocks[2].audblk.skipl, 0);
    EXPECT_EQ(d.blocks[5].audblk.skipl, 511);
}

// A frame whose blocks fill it to the last bit before the error check leaves no auxiliary
// data: the frame end skips nothing.
TEST(SyntheticFrames, FrameWithoutAuxData)
{
    Frame f = plain_frame(2, 0, 20);
    f.frmsizecod = 24;
    Expected probe;
    std::vector<uint8_t> bytes;
    std::string err;
    ASSERT_TRUE(ac3w::write_frame(f, bytes, &probe, &err)) << err;
    // Take up the spare bits with skip fields (9 bits each, plus whole bytes) and a time code
    // (14 bits): k skip fields and t time codes cover every remainder modulo 8.
    const uint32_t spare = probe.aux_bits;
    static const int k_for[8] = {2, 1, 2, 3, 4, 5, 6, 1}, t_for[8] = {1, 0, 0, 0, 0, 0, 0, 1};
    const int k = k_for[spare % 8], t = t_for[spare % 8];
    ASSERT_GE(spare, uint32_t(9 * k + 14 * t));
    uint32_t skip_bytes = (spare - 9 * k - 14 * t) / 8;
    ASSERT_LE(skip_bytes, uint32_t(511 * k)) << "pick a smaller frame";
    f.timecod1e = uint8_t(t);
    for (int i = 0; i < k; i++) {
        Block &b = f.blocks[i];
        b.skiple = 1;
        b.skipl = uint16_t(std::min<uint32_t>(511, skip_bytes));
        skip_bytes -= b.skipl;
    }
    bytes.clear();
    ASSERT_TRUE(ac3w::write_frame(f, bytes, &probe, &err)) << err;
    ASSERT_EQ(probe.aux_bits, 0u);
    Stream s;
    s.frames.push_back(f);
    s.frames.push_back(f);
    run(s, "no_aux");
}

// --- Coupling ---------------------------------------------------------------------------------

// Coupling coordinates that a block does not resend, and a coupling strategy that a block
// does not resend, are those of the block before; coupling can end and start within a frame.
TEST(SyntheticFrames, CouplingReuseBetweenBlocks)
{
    Frame f = plain_frame(7, 1, 34);
    // Block 0: the narrowest range, two subbands (97 to 121) in one band, for every channel
    // but Rs.
    Block &b0 = f.blocks[0];
    b0.cplstre = 1;
    b0.cplinu = 1;
    b0.chincpl[0] = b0.chincpl[1] = b0.chincpl[2] = b0.chincpl[3] = 1;
    b0.cplbegf = 5;
    b0.cplendf = 4;
    b0.cplbndstrc[1] = 1;
    b0.cplexpstr = 3;
    b0.cplfsnroffst = 3;
    b0.cplfgaincod = 2;
    for (int ch = 0; ch < 4; ch++) {
        b0.cplcoe[ch] = 1;
        b0.mstrcplco[ch] = uint8_t(ch % 3);
        b0.cplcoexp[ch][0] = uint8_t(ch + 1);
        b0.cplcomant[ch][0] = uint8_t(3 * ch + 1);
    }
    b0.cplcoexp[2][0] = 15;  // mantissa / 16, and 0: a coordinate of 0 for channel 2
    b0.cplcomant[2][0] = 0;
    // Block 1: no strategy; new coordinates for channel 1 only.
    Block &b1 = f.blocks[1];
    b1.cplcoe[1] = 1;
    b1.mstrcplco[1] = 2;
    b1.cplcoexp[1][0] = 14;
    b1.cplcomant[1][0] = 9;
    // Block 2: a new strategy with a wider range in 7 bands, for channels 0 and 2; channels 1
    // and 3 leave coupling with new exponents and bandwidths (above the old range).
    Block &b2 = f.blocks[2];
    b2.cplstre = 1;
    b2.cplinu = 1;
    b2.chincpl[0] = b2.chincpl[2] = 1;
    b2.cplbegf = 2;
    b2.cplendf = 12;
    // Subbands 1 to 12: band structure 0 1 1 0 1 0 0 1 1 1 0 0 -> 13 subbands in 7 bands.
    const uint8_t strc[13] = {0, 0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 0};
    memcpy(b2.cplbndstrc, strc, sizeof strc);
    b2.cplexpstr = 1;
    for (int ch : {0, 1, 2, 3})
        b2.chexpstr[ch] = uint8_t(ch == 1 || ch == 3 ? 1 : 2);
    b2.chbwcod[1] = 40;
    b2.chbwcod[3] = 22;
    for (int ch : {0, 2}) {
        b2.cplcoe[ch] = 1;
        for (int bnd = 0; bnd < 18; bnd++) {
            b2.cplcoexp[ch][bnd] = uint8_t((bnd + ch) % 6);
            b2.cplcomant[ch][bnd] = uint8_t((3 * bnd + ch) % 16);
        }
    }
    // Block 3: coupling off; the formerly coupled channels need a bandwidth.
    Block &b3 = f.blocks[3];
    b3.cplstre = 1;
    b3.cplinu = 0;
    b3.chexpstr[0] = 3;
    b3.chexpstr[2] = 3;
    b3.chbwcod[0] = 50;
    b3.chbwcod[2] = 60;
    // Block 4: coupling on again from subband 0 to the top, for the two surrounds.
    Block &b4 = f.blocks[4];
    b4.cplstre = 1;
    b4.cplinu = 1;
    b4.chincpl[3] = b4.chincpl[4] = 1;
    b4.cplbegf = 0;
    b4.cplendf = 15;
    b4.cplexpstr = 1;
    b4.chexpstr[3] = 1;
    b4.chexpstr[4] = 1;
    b4.cplcoe[3] = b4.cplcoe[4] = 1;
    b4.cplleake = 1;
    b4.cplfleak = 3;
    b4.cplsleak = 1;
    b4.snroffste = 1;
    b4.csnroffst = 12;
    b4.cplfsnroffst = 4;
    for (int ch = 0; ch < 5; ch++)
        b4.fgaincod[ch] = 4;
    b4.lfefgaincod = 4;
    Stream s;
    s.frames.push_back(f);
    run(s, "coupling");
    Decode d;
    decode(s, d);
    ASSERT_EQ(d.blocks.size(), 6u);
    const audblk_s &a0 = d.blocks[0].audblk, &a1 = d.blocks[1].audblk;
    const audblk_s &a2 = d.blocks[2].audblk, &a3 = d.blocks[3].audblk, &a4 = d.blocks[4].audblk;
    const audblk_s &a5 = d.blocks[5].audblk;
    EXPECT_EQ(a0.ncplsubnd, 2);
    EXPECT_EQ(a0.ncplbnd, 1);
    EXPECT_EQ(a0.cplstrtmant, 97);
    EXPECT_EQ(a0.cplendmant, 121);
    EXPECT_EQ(a0.ncplgrps, 2);
    EXPECT_EQ(a0.endmant[0], 97);
    // Block 1 keeps the strategy and channel 0's coordinates, and takes channel 1's new ones.
    EXPECT_EQ(a1.cplinu, 1);
    EXPECT_EQ(a1.cplstrtmant, 97);
    EXPECT_EQ(a1.cplcoe[0], 0);
    EXPECT_EQ(a1.cplcoexp[0][0], a0.cplcoexp[0][0]);
    EXPECT_EQ(a1.cplcomant[0][0], a0.cplcomant[0][0]);
    EXPECT_EQ(a1.mstrcplco[1], 2);
    EXPECT_EQ(a1.cplcoexp[1][0], 14);
    EXPECT_EQ(0, memcmp(a1.exp_cpl, a0.exp_cpl, sizeof a0.exp_cpl));
    // Block 2: the new range.
    EXPECT_EQ(a2.ncplsubnd, 13);
    EXPECT_EQ(a2.ncplbnd, 7);
    EXPECT_EQ(a2.cplstrtmant, 61);
    EXPECT_EQ(a2.cplendmant, 217);
    EXPECT_EQ(a2.ncplgrps, 52);
    EXPECT_EQ(a2.chincpl[1], 0);
    EXPECT_EQ(a2.endmant[1], 3 * 40 + 73);
    EXPECT_EQ(a2.endmant[0], 61);
    // Block 3: coupling off, bandwidths read.
    EXPECT_EQ(a3.cplinu, 0);
    EXPECT_EQ(a3.endmant[0], 3 * 50 + 73);
    EXPECT_EQ(a3.endmant[2], 253);
    EXPECT_EQ(a3.nchgrps[2], 21);
    // Block 4: the widest range, 72 groups; block 5 keeps it.
    EXPECT_EQ(a4.ncplsubnd, 18);
    EXPECT_EQ(a4.cplstrtmant, 37);
    EXPECT_EQ(a4.cplendmant, 253);
    EXPECT_EQ(a4.ncplgrps, 72);
    EXPECT_EQ(a5.cplinu, 1);
    EXPECT_EQ(a5.cplstrtmant, 37);
    EXPECT_EQ(a5.endmant[4], 37);
}

// A channel whose bandwidth shrinks within a frame, or whose coupling range ends lower than
// in the block before, has no coefficients above its new top: the bins the earlier block
// filled must not sound on.
TEST(SyntheticFrames, BandwidthShrinksWithinFrame)
{
    Stream s;
    Frame f = plain_frame(2, 0, 40);
    f.blocks[2].chexpstr[0] = f.blocks[2].chexpstr[1] = 1;
    f.blocks[2].chbwcod[0] = 20;  // 193 bins down to 133
    f.blocks[2].chbwcod[1] = 10;
    f.blocks[3] = Block();
    f.blocks[4].chexpstr[0] = f.blocks[4].chexpstr[1] = 2;
    f.blocks[4].chbwcod[0] = 45;  // and wider again
    f.blocks[4].chbwcod[1] = 45;
    s.frames.push_back(f);
    Frame g = plain_frame(2, 0, 40);
    Block &c0 = g.blocks[0];
    c0.cplstre = 1;
    c0.cplinu = 1;
    c0.chincpl[0] = c0.chincpl[1] = 1;
    c0.cplbegf = 4;
    c0.cplendf = 14;
    c0.cplexpstr = 1;
    c0.cplcoe[0] = c0.cplcoe[1] = 1;
    Block &c2 = g.blocks[2];
    c2.cplstre = 1;
    c2.cplinu = 1;
    c2.chincpl[0] = c2.chincpl[1] = 1;
    c2.cplbegf = 4;
    c2.cplendf = 8;  // the range now ends at bin 169 instead of 241
    c2.cplexpstr = 1;
    c2.chexpstr[0] = c2.chexpstr[1] = 1;
    c2.cplcoe[0] = c2.cplcoe[1] = 1;
    g.blocks[3] = Block();
    g.seed = 5;
    s.frames.push_back(g);
    run(s, "bandwidth");
}

// 2/0 with coupling: phase flags, and the number of rematrixing flags by where coupling
// begins.
TEST(SyntheticFrames, StereoCouplingPhaseFlagsAndRematrixing)
{
    const int begins[] = {0, 1, 2, 3, 7};
    for (int cplbegf : begins) {
        SCOPED_TRACE("cplbegf " + std::to_string(cplbegf));
        Frame f = plain_frame(2, 0, 36);
        Block &b0 = f.blocks[0];
        b0.cplstre = 1;
        b0.cplinu = 1;
        b0.chincpl[0] = b0.chincpl[1] = 1;
        b0.phsflginu = 1;
        b0.cplbegf = uint8_t(cplbegf);
        b0.cplendf = 13;
        b0.cplbndstrc[2] = b0.cplbndstrc[5] = 1;
        b0.cplexpstr = 2;
        b0.cplfsnroffst = 1;
        b0.cplfgaincod = 1;
        for (int ch = 0; ch < 2; ch++) {
            b0.cplcoe[ch] = 1;
            for (int bnd = 0; bnd < 18; bnd++) {
                b0.cplcoexp[ch][bnd] = uint8_t(1 + bnd % 3);
                b0.cplcomant[ch][bnd] = uint8_t(9 - ch);
            }
        }
        for (int bnd = 0; bnd < 18; bnd++)
            b0.phsflg[bnd] = uint8_t(bnd & 1);
        b0.rematstr = 1;
        b0.rematflg[0] = b0.rematflg[1] = b0.rematflg[2] = b0.rematflg[3] = 1;
        // Block 1: new coordinates for channel 1 only, with new phase flags; rematrixing
        // kept. Block 2: new rematrixing flags.
        f.blocks[1].cplcoe[1] = 1;
        for (int bnd = 0; bnd < 18; bnd++) {
            f.blocks[1].cplcoexp[1][bnd] = 2;
            f.blocks[1].cplcomant[1][bnd] = 3;
            f.blocks[1].phsflg[bnd] = 1;
        }
        f.blocks[2].rematstr = 1;
        f.blocks[2].rematflg[1] = 1;
        Stream s;
        s.frames.push_back(f);
        run(s, "stereo_cpl" + std::to_string(cplbegf));
        Decode d;
        decode(s, d);
        ASSERT_EQ(d.blocks.size(), 6u);
        const audblk_s &a0 = d.blocks[0].audblk;
        int flags = cplbegf > 2 ? 4 : cplbegf > 0 ? 3 : 2;
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(a0.rematflg[i], i < flags ? 1 : 0) << "flag " << i;
        EXPECT_EQ(d.blocks[1].audblk.rematflg[0], 1) << "kept";
        EXPECT_EQ(d.blocks[2].audblk.rematflg[0], 0);
        EXPECT_EQ(d.blocks[2].audblk.rematflg[1], 1);
        EXPECT_EQ(a0.phsflg[1], 1);
        EXPECT_EQ(d.blocks[1].audblk.phsflg[0], 1);
    }
}

// A coupling range given backwards is reported, exchanged, and decoded as the exchanged range.
TEST(SyntheticFrames, BackwardsCouplingRangeIsExchanged)
{
    Frame f = plain_frame(2, 0, 36);
    Block &b0 = f.blocks[0];
    b0.cplstre = 1;
    b0.cplinu = 1;
    b0.chincpl[0] = b0.chincpl[1] = 1;
    b0.cplbegf = 9;
    b0.cplendf = 2;
    b0.cplexpstr = 1;
    b0.cplcoe[0] = b0.cplcoe[1] = 1;
    Stream s;
    s.frames.push_back(f);
    testing::internal::CaptureStderr();
    run(s, "cpl_backwards", false);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" hmm, cplendf=2 < cplbegf=9\n"), std::string::npos) << err;
    Decode d;
    decode(s, d);
    ASSERT_EQ(d.blocks.size(), 6u);
    EXPECT_EQ(d.blocks[0].audblk.cplbegf, 2);
    EXPECT_EQ(d.blocks[0].audblk.cplendf, 9);
    EXPECT_EQ(d.blocks[0].audblk.ncplsubnd, 10);
    EXPECT_EQ(d.blocks[0].audblk.cplstrtmant, 61);
    EXPECT_EQ(d.blocks[0].audblk.cplendmant, 181);
}

// --- Exponent reuse -------------------------------------------------------------------------

TEST(SyntheticFrames, ExponentReuseKeepsExponentsAndBandwidth)
{
    Frame f = plain_frame(5, 1, 24);
    // Each channel gets new exponents in a different block and strategy, reusing otherwise.
    for (int blk = 1; blk < 6; blk++) {
        Block &b = f.blocks[blk];
        for (int ch = 0; ch < 4; ch++) {
            b.chexpstr[ch] = uint8_t((blk + ch) % 4);
            b.chbwcod[ch] = uint8_t(24);
        }
        b.lfeexpstr = uint8_t(blk & 1);
    }
    f.blocks[2].baie = 1;  // new parameters with exponents reused
    f.blocks[2].sdcycod = 3;
    f.blocks[2].fdcycod = 3;
    f.blocks[2].sgaincod = 2;
    f.blocks[2].dbpbcod = 1;
    f.blocks[2].floorcod = 7;
    Stream s;
    s.frames.push_back(f);
    f.seed = 99;
    s.frames.push_back(f);
    run(s, "exp_reuse");
    Decode d;
    decode(s, d);
    ASSERT_EQ(d.blocks.size(), 12u);
    for (int blk = 1; blk < 6; blk++) {
        for (int ch = 0; ch < 4; ch++) {
            if (f.blocks[blk].chexpstr[ch])
                continue;
            const audblk_s &now = d.blocks[blk].audblk, &before = d.blocks[blk - 1].audblk;
            EXPECT_EQ(now.endmant[ch], before.endmant[ch]) << "block " << blk << " ch " << ch;
            EXPECT_EQ(now.nchgrps[ch], before.nchgrps[ch]) << "block " << blk << " ch " << ch;
            EXPECT_EQ(0, memcmp(now.exp_fbw[ch], before.exp_fbw[ch], sizeof now.exp_fbw[ch]))
                << "block " << blk << " ch " << ch;
        }
    }
}

// All-zero SNR offsets: every bap is 0, no mantissa is sent, and the frame is mostly
// auxiliary data.
TEST(SyntheticFrames, ZeroSnrOffsetsSendNoMantissas)
{
    Frame f = plain_frame(7, 1, 60);
    f.blocks[0].csnroffst = 0;
    for (Block &b : f.blocks)
        for (int ch = 0; ch < 5; ch++)
            b.dithflag[ch] = 0;
    Stream s;
    s.frames.push_back(f);
    run(s, "zero_snr");
    const Expected &ex = *s.expected[0];
    EXPECT_EQ(ex.end_bits[5] - ex.end_bits[4], ex.end_bits[4] - ex.end_bits[3])
        << "reuse blocks carry only their side information";
    for (int ch = 0; ch < 5; ch++)
        for (int bin = 0; bin < 256; bin++)
            ASSERT_EQ(ex.bap_fbw[0][ch][bin], 0);
}

// --- Remembered bit allocations -----------------------------------------------------------

// Digests of what a decode produced: the baps of every block that reached the output, and
// the output itself.
struct Trace {
    std::vector<uint64_t> baps;
    uint64_t pcm = 1469598103934665603ull;
};

uint64_t fnv(uint64_t h, const void *data, size_t size)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < size; i++)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

void trace_block(const stream_samples_s *, const bsi_s *, void *user)
{
    uint64_t h = fnv(1469598103934665603ull, audblk.bap_fbw, sizeof audblk.bap_fbw);
    h = fnv(h, audblk.bap_cpl, sizeof audblk.bap_cpl);
    h = fnv(h, audblk.bap_lfe, sizeof audblk.bap_lfe);
    static_cast<Trace *>(user)->baps.push_back(h);
}

// Decodes up to max_frames frames of the file, with or without remembered allocations.
Trace trace_decode(const std::string &path, bool reuse, int max_frames = 2000)
{
    Trace t;
    std::vector<char> out(kFrameBytes);
    testing::internal::CaptureStderr();
    // One frame of all six channels first (the dither starts again with each stream): the
    // transform's overlap with the stream before is then the same for both decodes.
    if (OpenAc3((std::string(SORVIL_FIXTURES) + "/a3_2_lfe_48k_448.ac3").c_str()))
        DecodeAc3(out.data());
    CloseAc3();
    bit_allocate_reuse(reuse);
    if (OpenAc3(path.c_str())) {
        set_block_observer(trace_block, &t);
        for (int i = 0; i < max_frames; i++) {
            if (DecodeAc3(out.data()) != 0)
                break;  // no buffer
            t.pcm = fnv(t.pcm, out.data(), out.size());
        }
        set_block_observer(nullptr, nullptr);
        CloseAc3();
    }
    testing::internal::GetCapturedStderr();
    bit_allocate_reuse(true);
    return t;
}

// A channel's baps are copied from its last allocation only when every input is the same;
// the decode must then equal one that computes every allocation afresh.
void expect_same_as_fresh(const std::string &path)
{
    SCOPED_TRACE(path);
    const Trace fresh = trace_decode(path, false);
    const Trace reused = trace_decode(path, true);
    ASSERT_EQ(fresh.baps.size(), reused.baps.size()) << "a different number of blocks decoded";
    for (size_t i = 0; i < fresh.baps.size(); i++)
        ASSERT_EQ(fresh.baps[i], reused.baps[i]) << "baps differ in frame " << i / 6 << " block " << i % 6;
    EXPECT_EQ(fresh.pcm, reused.pcm);
}

// One input of the allocation changes at a time while the exponents stay, so that the
// remembered allocations are right for some channels and wrong for others.
TEST(SyntheticFrames, RememberedAllocationsFollowEveryInput)
{
    Frame f = plain_frame(7, 1, 20);
    f.frmsizecod = 37;
    Block &b0 = f.blocks[0];
    // Coupling for the two surrounds.
    b0.cplinu = 1;
    b0.chincpl[3] = b0.chincpl[4] = 1;
    b0.cplbegf = 6;
    b0.cplendf = 11;
    b0.cplexpstr = 1;
    b0.cplfsnroffst = 3;
    b0.cplfgaincod = 2;
    b0.cplfleak = 2;
    b0.cplsleak = 3;
    for (int ch : {3, 4}) {
        b0.cplcoe[ch] = 1;
        for (int bnd = 0; bnd < 18; bnd++) {
            b0.cplcoexp[ch][bnd] = uint8_t(bnd % 3);
            b0.cplcomant[ch][bnd] = uint8_t(4 + ch);
        }
    }
    for (int ch = 0; ch < 5; ch++) {
        b0.fsnroffst[ch] = uint8_t(ch);
        for (int i = 0; i < 256; i++)
            b0.exps[ch].push_back(4 + (i / 10 + 3 * ch) % 9);
    }
    b0.lfefsnroffst = 2;
    for (Block &b : f.blocks) {
        b.chexpstr[0] = b.chexpstr[1] = b.chexpstr[2] = b.chexpstr[3] = b.chexpstr[4] = 0;
        b.lfeexpstr = 0;
    }
    for (int ch = 0; ch < 5; ch++)
        b0.chexpstr[ch] = 1;
    b0.lfeexpstr = 1;
    // Sets every offset and gain of block b to block 0's.
    auto same_offsets = [&](Block &b) {
        b.snroffste = 1;
        b.csnroffst = b0.csnroffst;
        b.cplfsnroffst = b0.cplfsnroffst;
        b.cplfgaincod = b0.cplfgaincod;
        memcpy(b.fsnroffst, b0.fsnroffst, sizeof b.fsnroffst);
        memcpy(b.fgaincod, b0.fgaincod, sizeof b.fgaincod);
        b.lfefsnroffst = b0.lfefsnroffst;
        b.lfefgaincod = b0.lfefgaincod;
    };
    auto same_parameters = [&](Block &b) {
        b.baie = 1;
        b.sdcycod = b0.sdcycod;
        b.fdcycod = b0.fdcycod;
        b.sgaincod = b0.sgaincod;
        b.dbpbcod = b0.dbpbcod;
        b.floorcod = b0.floorcod;
    };
    // Block 1: one channel's fine offset and the LFE's fast gain.
    same_offsets(f.blocks[1]);
    f.blocks[1].fsnroffst[1] = 9;
    f.blocks[1].lfefgaincod = 6;
    // Block 2: the masking floor, and the coupling leaks.
    same_parameters(f.blocks[2]);
    f.blocks[2].floorcod = 6;
    f.blocks[2].cplleake = 1;
    f.blocks[2].cplfleak = 5;
    f.blocks[2].cplsleak = 1;
    // Block 3: new exponents equal to the old ones (every input the same as block 2) for
    // channels 0 and 1, a narrower coupling range and so a new bandwidth for the surrounds.
    Block &b3 = f.blocks[3];
    b3.chexpstr[0] = b3.chexpstr[1] = 1;
    b3.exps[0] = b0.exps[0];
    b3.exps[1] = b0.exps[1];
    b3.chbwcod[0] = b3.chbwcod[1] = 20;
    b3.cplstre = 1;
    b3.cplinu = 1;
    b3.chincpl[3] = b3.chincpl[4] = 1;
    b3.cplbegf = 7;
    b3.cplendf = 10;
    b3.cplexpstr = 2;
    b3.chexpstr[3] = b3.chexpstr[4] = 1;
    b3.cplcoe[3] = b3.cplcoe[4] = 1;
    // Block 4: everything back to block 0's, and a channel's fast gain.
    same_offsets(f.blocks[4]);
    same_parameters(f.blocks[4]);
    f.blocks[4].fgaincod[2] = 1;
    // Block 5: delta segments for channel 0 and the coupling channel.
    Block &b5 = f.blocks[5];
    b5.deltbaie = 1;
    b5.deltbae[0] = 1;
    b5.delt[0].nseg = 1;
    b5.delt[0].offst[0] = 10;
    b5.delt[0].len[0] = 4;
    b5.delt[0].ba[0] = 6;
    b5.delt[0].offst[1] = 3;
    b5.delt[0].len[1] = 5;
    b5.delt[0].ba[1] = 1;
    b5.cpldeltbae = 1;
    b5.cpldelt.nseg = 1;
    b5.cpldelt.offst[0] = 31;
    b5.cpldelt.offst[1] = 7;  // bands 38 to 40
    b5.cpldelt.len[1] = 3;
    b5.cpldelt.ba[1] = 0;
    for (int ch = 1; ch < 5; ch++)
        b5.deltbae[ch] = 2;
    Stream s;
    s.frames.push_back(f);
    // The same frame again: it starts from blank baps, and its first block has the inputs
    // the last block left remembered for most channels.
    s.frames.push_back(f);
    s.frames.back().seed = 5;
    // And with other exponents for one channel, all else the same.
    s.frames.push_back(f);
    for (int i = 40; i < 80; i++)
        s.frames.back().blocks[0].exps[1][i] += 2;
    // Then one delta segment whose offset, length or step alone changes from block to block.
    Frame g = f;
    for (int blk = 1; blk < 6; blk++) {
        Block &b = g.blocks[blk];
        b = Block();
        b.deltbaie = 1;
        b.cpldeltbae = 2;
        for (int ch = 1; ch < 5; ch++)
            b.deltbae[ch] = 2;
        b.deltbae[0] = 1;
        b.delt[0].offst[0] = uint8_t(blk == 4 ? 11 : 10);
        b.delt[0].len[0] = uint8_t(blk == 3 ? 5 : 4);
        b.delt[0].ba[0] = uint8_t(blk == 2 ? 5 : 6);
    }
    s.frames.push_back(g);
    run(s, "remembered", false);  // ffmpeg counts coupling delta bands differently
    expect_same_as_fresh(s.path);
}

// The same on real streams and on damaged copies of them, whose blocks reach the allocation
// with whatever parameters and exponents the damage gives (a damaged first block may reuse
// the blank record's exponents).
TEST(SyntheticFrames, RememberedAllocationsOnRealAndDamagedStreams)
{
    const char *names[] = {"a3_2_lfe_48k_448.ac3", "a3_2_lfe_cpl_32k_192.ac3",
                           "a2_0_cpl_44k_96.ac3",  "a3_1_lfe_cpl_44k_160.ac3",
                           "a1_0_lfe_44k_96.ac3",  "a2_2_side_cpl_48k_128.ac3",
                           "sample_5_1.ac3"};
    for (const char *name : names) {
        const std::string path = std::string(SORVIL_FIXTURES) + "/" + name;
        expect_same_as_fresh(path);
        std::vector<uint8_t> bytes;
        FILE *in = fopen(path.c_str(), "rb");
        ASSERT_TRUE(in) << path;
        for (int c; (c = fgetc(in)) != EOF;)
            bytes.push_back(uint8_t(c));
        fclose(in);
        for (uint32_t seed : {1u, 2u, 3u}) {
            std::vector<uint8_t> damaged = bytes;
            uint32_t x = seed;
            // About one byte in 40 changed, after the first frame's header.
            for (size_t i = 16; i < damaged.size(); i++) {
                x = x * 1664525u + 1013904223u;
                if ((x >> 24) < 256 / 40)
                    damaged[i] ^= uint8_t(1 + (x >> 8) % 255);
            }
            const std::string copy =
                std::string(SORVIL_TEST_TMP) + "/damaged_" + std::to_string(seed) + "_" + name;
            ASSERT_TRUE(sig::write_file(copy, damaged.data(), damaged.size()));
            expect_same_as_fresh(copy);
        }
    }
}

}  // namespace
