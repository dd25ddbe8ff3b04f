// The listening controls against ffmpeg's decoder: dynamic range (line and heavy), dialogue
// level and the standard's Lo/Ro on streams whose words our test-side writer sets, and
// models of the standard's Lt/Rt and of a stream's own fold-down over ffmpeg's multichannel
// decode of streams its encoder marked so. Each comparison is held to the limit ffmpeg's two
// dither generators set against each other, as the other comparisons are.
#include <gtest/gtest.h>

#include "support/restore_prefs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "decoder/driver.h"
#include "decoder/level_control.h"
#include "decoder/parse.h"
#include "output/listening.h"
#include "settings/preferences.h"
#include "support/ac3_writer.h"
#include "support/decode_capture.h"
#include "support/ffmpeg.h"
#include "support/files.h"
#include "support/snr.h"

namespace {

using ac3w::Block;
using ac3w::Frame;

[[maybe_unused]] const auto *g_restore_prefs = ::testing::AddGlobalTestEnvironment(new RestorePrefs);

// Every test starts from the plain decode and leaves it so.
class Listening : public ::testing::Test {
protected:
    void SetUp() override
    {
        ThePrefs.gainlevel = ThePrefs.gain2level = ThePrefs.gaincenter = ThePrefs.gainrear =
            ThePrefs.gainlfe = 0;
        ThePrefs.changed = true;
        set_listening(listening_s());
    }
    void TearDown() override { set_listening(listening_s()); }
};

std::string fixture(const std::string &name) { return std::string(SORVIL_FIXTURES) + "/" + name + ".ac3"; }
std::string tmp(const std::string &name) { return std::string(SORVIL_TEST_TMP) + "/listening_" + name; }

// --- Streams from the writer --------------------------------------------------------------

Block first_block(int nfchans, int exponent)
{
    Block b;
    b.cplstre = 1;
    b.rematstr = 1;
    for (int ch = 0; ch < nfchans; ch++) {
        b.chexpstr[ch] = 1;
        b.chbwcod[ch] = 12;
        b.fgaincod[ch] = 4;
        b.exps[ch].assign(109, exponent);
    }
    b.lfeexpstr = 1;
    b.lfefgaincod = 4;
    b.lfeexps.assign(7, exponent);
    b.baie = 1;
    b.sdcycod = 2;
    b.fdcycod = 1;
    b.sgaincod = 1;
    b.dbpbcod = 2;
    b.floorcod = 4;
    b.snroffste = 1;
    b.csnroffst = 8;
    return b;
}

// A frame of noise-like content at a level set by its exponents (each step 6 dB down).
Frame level_frame(int acmod, int lfeon, int exponent, uint32_t seed)
{
    Frame f;
    f.acmod = uint8_t(acmod);
    f.lfeon = uint8_t(lfeon);
    f.blocks[0] = first_block(ac3w::nfchans_of(acmod), exponent);
    f.seed = seed;
    return f;
}

bool write_stream(const std::vector<Frame> &frames, const std::string &path)
{
    std::vector<uint8_t> bytes;
    std::string err;
    for (const Frame &f : frames)
        if (!ac3w::write_frame(f, bytes, nullptr, &err)) {
            ADD_FAILURE() << err;
            return false;
        }
    return sig::write_file(path, bytes.data(), bytes.size());
}

// --- Comparisons --------------------------------------------------------------------------

// The first block overlaps with the previous stream's tail.
constexpr size_t kSkip = 256;

// The dither limit: ours against ffmpeg is as good as ffmpeg against itself, or plainly good.
bool within_dither(double ours, double self) { return ours >= 60 || (self < 63 && ours >= self - 3); }

// Per channel, our time samples (after the transform, where the gains of the level control
// already are) against ffmpeg's decode with the same controls.
// ref_scale: a factor on ffmpeg's samples of each row.
// ref_path: the stream ffmpeg decodes, when not path.
void expect_channels_match(const std::string &path, const std::vector<std::string> &ffmpeg_options,
                           const std::string &label, const double ref_scale[6] = nullptr,
                           const std::string &ref_path = "")
{
    sig::Decoded ours;
    ASSERT_TRUE(sig::decode_file(path, ours)) << path;
    sig::Pcm ff, ff_cons;
    std::string err;
    const std::string &ref = ref_path.empty() ? path : ref_path;
    ASSERT_TRUE(sig::ffmpeg_decode(ref, ffmpeg_options, ff, &err)) << err;
    std::vector<std::string> cons = ffmpeg_options;
    cons.insert(cons.end(), {"-cons_noisegen", "1"});
    ASSERT_TRUE(sig::ffmpeg_decode(ref, cons, ff_cons, &err)) << err;
    ASSERT_EQ(ours.frames * 1536, ff.frames()) << label;
    const std::vector<int> map = sig::ffmpeg_channel_of_row(ours.acmod, ours.lfeon);
    for (int r = 0; r < 6; r++) {
        if (map[r] < 0)
            continue;
        sig::SnrSum mine, self;
        const size_t n = std::min(ours.rows[r].size(), ff.frames());
        for (size_t i = kSkip; i < n; i++) {
            const double k = ref_scale ? ref_scale[r] : 1.0;
            mine.add(k * ff.at(i, map[r]), ours.rows[r][i]);
            self.add(k * ff.at(i, map[r]), k * ff_cons.at(i, map[r]));
        }
        printf("%-34s row %d: %7.2f dB against ffmpeg, ffmpeg against itself %7.2f dB\n", label.c_str(), r,
               mine.db(), self.db());
        EXPECT_TRUE(within_dither(mine.db(), self.db()))
            << label << " row " << r << ": " << mine.db() << " dB, ffmpeg against itself " << self.db();
    }
}

// Our stereo output against a reference in ffmpeg's float scale (1.0 is our 32000).
double stereo_snr(const std::vector<int16_t> &ours, const std::vector<float> &ref)
{
    sig::SnrSum s;
    const size_t n = std::min(ours.size(), ref.size());
    for (size_t i = 2 * kSkip; i < n; i++)
        s.add(32000.0 * ref[i], ours[i]);
    return s.db();
}

// --- Word gains ---------------------------------------------------------------------------

TEST(LevelWords, GainsOfTheWords)
{
    struct Case {
        float (*fn)(u16);
        u16 word;
        double db;
    };
    const Case cases[] = {
        {dynrng_gain, 0x00, 0.0},   {dynrng_gain, 0x1F, 5.88},   {dynrng_gain, 0x20, 6.02},
        {dynrng_gain, 0x7F, 23.95}, {dynrng_gain, 0x80, -24.08}, {dynrng_gain, 0xE0, -6.02},
        {dynrng_gain, 0xFF, -0.14}, {compr_gain, 0x00, 0.0},     {compr_gain, 0x10, 6.02},
        {compr_gain, 0x7F, 47.89},  {compr_gain, 0x80, -48.16},  {compr_gain, 0xE0, -12.04},
        {compr_gain, 0xFF, -0.28},
    };
    for (const Case &c : cases)
        EXPECT_NEAR(20 * std::log10(c.fn(c.word)), c.db, 0.01) << std::hex << c.word;
    // Dialogue at dialnorm's level brought to the target; the reserved 0 reads as 31.
    EXPECT_NEAR(20 * std::log10(dialogue_gain(31, -31)), 0.0, 1e-4);
    EXPECT_NEAR(20 * std::log10(dialogue_gain(20, -31)), -11.0, 1e-4);
    EXPECT_NEAR(20 * std::log10(dialogue_gain(27, -20)), 7.0, 1e-4);
    EXPECT_NEAR(20 * std::log10(dialogue_gain(0, -31)), 0.0, 1e-4);
}

TEST(LevelWords, SettingsOutOfRangeReadAsTheNearest)
{
    listening_s l;
    l.drc = drc_mode(7);
    l.drc_cut = -5;
    l.drc_boost = 400;
    l.dialogue_level = -90;
    l.fold = fold_down(-1);
    l.dual = dual_mono(3);
    const listening_s r = listening_in_range(l);
    EXPECT_EQ(r.drc, drc_mode::off);
    EXPECT_EQ(r.drc_cut, 0);
    EXPECT_EQ(r.drc_boost, 100);
    EXPECT_EQ(r.dialogue_level, -31);
    EXPECT_EQ(r.fold, fold_down::design);
    EXPECT_EQ(r.dual, dual_mono::both);
    l.dialogue_level = 0;
    EXPECT_EQ(listening_in_range(l).dialogue_level, 0);
    l.dialogue_level = 6;
    EXPECT_EQ(listening_in_range(l).dialogue_level, 0);
}

// --- Dynamic range and dialogue level against ffmpeg -------------------------------------

// Words that change from block to block (some blocks repeat the last), boosts and cuts; a
// compr word in most frames; the second programme of 1+1 with words of its own.
std::vector<Frame> worded_frames(int acmod, int lfeon, int dialnorm, int dialnorm2)
{
    static const uint8_t kDynrng[] = {0x00, 0x10, 0xF0, 0xE8, 0x3F, 0x9A, 0x22, 0xC4, 0x05};
    static const uint8_t kCompr[] = {0x00, 0xE0, 0x14, 0xD6, 0x08, 0xF4};
    std::vector<Frame> frames;
    for (int fi = 0; fi < 10; fi++) {
        Frame f = level_frame(acmod, lfeon, fi % 3 == 0 ? 3 : 5, 17 + fi);
        f.dialnorm = uint8_t(dialnorm);
        f.dialnorm2 = uint8_t(dialnorm2);
        f.compre = fi % 4 != 3;
        f.compr = kCompr[fi % 6];
        f.compr2e = fi % 3 != 2;
        f.compr2 = kCompr[(fi + 3) % 6];
        for (int blk = 0; blk < 6; blk++) {
            Block &b = f.blocks[blk];
            const int k = fi * 6 + blk;
            b.dynrnge = k % 5 != 4;
            b.dynrng = kDynrng[k % 9];
            b.dynrng2e = k % 4 != 1;
            b.dynrng2 = kDynrng[(k + 4) % 9];
        }
        frames.push_back(f);
    }
    return frames;
}

TEST_F(Listening, DynamicRangeAndDialogueLevelMatchFfmpeg)
{
    if (!sig::have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    struct Mode {
        const char *name;
        listening_s set;
        std::vector<std::string> ffmpeg;
    };
    auto with = [](drc_mode m, int cut, int boost, int level) {
        listening_s l;
        l.drc = m;
        l.drc_cut = cut;
        l.drc_boost = boost;
        l.dialogue_level = level;
        return l;
    };
    const Mode modes[] = {
        {"line 0%", with(drc_mode::line, 0, 0, 0), {"-drc_scale", "0"}},
        {"line 50%", with(drc_mode::line, 50, 50, 0), {"-drc_scale", "0.5"}},
        {"line 100%", with(drc_mode::line, 100, 100, 0), {"-drc_scale", "1"}},
        {"heavy", with(drc_mode::heavy, 100, 100, 0), {"-drc_scale", "1", "-heavy_compr", "1"}},
        {"dialogue -31", with(drc_mode::off, 100, 100, -31), {"-target_level", "-31"}},
        {"dialogue -20", with(drc_mode::off, 100, 100, -20), {"-target_level", "-20"}},
        {"line 100% dialogue -24",
         with(drc_mode::line, 100, 100, -24),
         {"-drc_scale", "1", "-target_level", "-24"}},
    };
    struct Stream {
        const char *name;
        int acmod, lfeon, dialnorm, dialnorm2;
    };
    const Stream streams[] = {{"3_2_lfe", 7, 1, 20, 20}, {"1+1", 0, 0, 27, 14}, {"2_0", 2, 0, 31, 31}};
    for (const Stream &st : streams) {
        const std::string path = tmp(std::string("words_") + st.name + ".ac3");
        std::vector<Frame> frames = worded_frames(st.acmod, st.lfeon, st.dialnorm, st.dialnorm2);
        ASSERT_TRUE(write_stream(frames, path));
        // ffmpeg applies the second programme's dialnorm and compr to the first channel of
        // 1+1 and the first's to the second (its dynrng words it applies each to its own
        // channel). Its reference for those is the stream with the two sets exchanged.
        std::string crossed = path;
        if (st.acmod == 0) {
            for (Frame &f : frames) {
                std::swap(f.dialnorm, f.dialnorm2);
                std::swap(f.compre, f.compr2e);
                std::swap(f.compr, f.compr2);
            }
            crossed = tmp(std::string("words_crossed_") + st.name + ".ac3");
            ASSERT_TRUE(write_stream(frames, crossed));
        }
        for (const Mode &m : modes) {
            SCOPED_TRACE(std::string(st.name) + ", " + m.name);
            set_listening(m.set);
            // ffmpeg takes 6 dB where the standard has 6.02 (a factor of 2 per 6 dB): 0.04 dB
            // at 11 dB, out of hearing but not out of these comparisons, so it is taken out.
            double scale[6] = {1, 1, 1, 1, 1, 1};
            if (m.set.dialogue_level != 0)
                for (int r = 0; r < 6; r++) {
                    const double db =
                        m.set.dialogue_level + (st.acmod == 0 && r == 1 ? st.dialnorm2 : st.dialnorm);
                    scale[r] = std::pow(10.0, db / 20) / std::pow(2.0, db / 6);
                }
            const bool frame_words = m.set.dialogue_level != 0 || m.set.drc == drc_mode::heavy;
            expect_channels_match(path, m.ffmpeg, std::string(st.name) + ", " + m.name, scale,
                                  frame_words ? crossed : path);
        }
    }
}

}  // namespace
