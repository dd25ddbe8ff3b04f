// The listening controls against ffmpeg's decoder: dynamic range (line and heavy), dialogue
// level and the standard's Lo/Ro on streams whose words our test-side writer sets, and
// models of the standard's Lt/Rt and of a stream's own fold-down over ffmpeg's multichannel
// decode of streams its encoder marked so. Each comparison is held to the limit ffmpeg's two
// dither generators set against each other, as the other comparisons are.
#include <gtest/gtest.h>

#include "support/restore_prefs.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "decoder/driver.h"
#include "decoder/level_control.h"
#include "decoder/parse.h"
#include "output/listening.h"
#include "plugin/my_plugin.h"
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

TEST(LevelWords, ModeNamesRoundTrip)
{
    for (int i = 0; i < 3; i++) {
        drc_mode m = drc_mode::off;
        EXPECT_TRUE(parse_mode(mode_name(drc_mode(i)), &m));
        EXPECT_EQ(m, drc_mode(i));
        dual_mono d = dual_mono::both;
        EXPECT_TRUE(parse_mode(mode_name(dual_mono(i)), &d));
        EXPECT_EQ(d, dual_mono(i));
    }
    for (int i = 0; i < 4; i++) {
        fold_down f = fold_down::design;
        EXPECT_TRUE(parse_mode(mode_name(fold_down(i)), &f));
        EXPECT_EQ(f, fold_down(i));
    }
    EXPECT_STREQ(mode_name(drc_mode::heavy), "heavy");
    EXPECT_STREQ(mode_name(fold_down::ltrt), "ltrt");
    EXPECT_STREQ(mode_name(fold_down(9)), "design");
    fold_down f = fold_down::loro;
    for (const char *bad : {"", "LoRo", "lt", "ltrt ", "stream2"})
        EXPECT_FALSE(parse_mode(bad, &f)) << bad;
    EXPECT_FALSE(parse_mode(nullptr, &f));
    EXPECT_EQ(f, fold_down::loro);
}

// The plug-in takes the controls and gives back what it took, in range.
TEST_F(Listening, PluginTakesAndGivesTheControls)
{
    MyPlugin plugin;
    listening_s l;
    l.drc = drc_mode::heavy;
    l.dialogue_level = -40;
    l.fold = fold_down::stream;
    plugin.SetListening(l);
    listening_s now;
    ASSERT_TRUE(plugin.GetListening(&now));
    EXPECT_EQ(now.drc, drc_mode::heavy);
    EXPECT_EQ(now.dialogue_level, -31);
    EXPECT_EQ(now.fold, fold_down::stream);
    EXPECT_EQ(now.dual, dual_mono::both);
    PlayerStreamLevels levels;
    EXPECT_FALSE(plugin.GetStreamLevels(&levels)) << "nothing plays";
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
        Frame f = ac3w::level_frame(acmod, lfeon, fi % 3 == 0 ? 3 : 5, 17 + fi);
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
        ASSERT_TRUE(ac3w::write_stream(frames, path));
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
            ASSERT_TRUE(ac3w::write_stream(frames, crossed));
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

// --- Fold-downs ---------------------------------------------------------------------------

// ffmpeg's float decode of a stream as it comes out with the given options, channels known.
bool ffmpeg_raw(const std::string &path, const std::vector<std::string> &options, int channels, sig::Pcm &out)
{
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -drc_scale 0";
    for (const std::string &o : options)
        cmd += " " + sig::shell_quote(o);
    cmd += " -f ac3 -i " + sig::shell_quote(path) + " -f f32le -c:a pcm_f32le - 2>/dev/null";
    std::string raw;
    if (!sig::run_capture(cmd, raw) || raw.size() % (4 * channels) != 0)
        return false;
    out.channels = channels;
    out.samples.resize(raw.size() / 4);
    memcpy(out.samples.data(), raw.data(), raw.size());
    return true;
}

// The standard's fold-downs, written from its equations: a side is the front channel of its
// side, the centre at clev, the surrounds at slev (Lo/Ro: each surround to its own side, a
// single one 3 dB down to both; Lt/Rt: the surrounds' sum out of phase, minus on the left),
// every weight divided by the larger sum of weights of the two sides when that exceeds 1.
// A mono centre goes 3 dB down to both sides; the LFE to neither.
struct Fold {
    double left[5] = {}, right[5] = {};
};

Fold standard_fold(int acmod, bool ltrt, double clev, double slev, dual_mono dual = dual_mono::both)
{
    static const char *const kRoles[8] = {"12", "M", "LR", "LCR", "LRS", "LCRS", "LRlr", "LCRlr"};
    const double m3 = std::sqrt(0.5);
    Fold f;
    const char *roles = kRoles[acmod];
    for (int row = 0; roles[row]; row++) {
        double l = 0, r = 0;
        switch (roles[row]) {
        case '1':
            l = dual == dual_mono::both ? 1 : (dual == dual_mono::first ? m3 : 0);
            r = dual == dual_mono::first ? m3 : 0;
            break;
        case '2':
            l = dual == dual_mono::second ? m3 : 0;
            r = dual == dual_mono::both ? 1 : (dual == dual_mono::second ? m3 : 0);
            break;
        case 'L': l = 1; break;
        case 'R': r = 1; break;
        case 'M': l = r = m3; break;
        case 'C': l = r = clev; break;
        case 'S':
            if (ltrt)
                l = -slev, r = slev;
            else
                l = r = slev * m3;
            break;
        case 'l': l = ltrt ? -slev : slev, r = ltrt ? slev : 0; break;
        case 'r': l = ltrt ? -slev : 0, r = slev; break;
        }
        f.left[row] = l;
        f.right[row] = r;
    }
    double sl = 0, sr = 0;
    for (int row = 0; row < 5; row++)
        sl += std::fabs(f.left[row]), sr += std::fabs(f.right[row]);
    const double most = std::max(sl, sr);
    if (most > 1)
        for (int row = 0; row < 5; row++)
            f.left[row] /= most, f.right[row] /= most;
    return f;
}

// The fold applied to ffmpeg's channels: interleaved stereo in ffmpeg's float scale.
std::vector<float> fold_of(const sig::Pcm &ff, int acmod, int lfeon, const Fold &f)
{
    const std::vector<int> map = sig::ffmpeg_channel_of_row(acmod, lfeon);
    std::vector<float> out(2 * ff.frames());
    for (size_t i = 0; i < ff.frames(); i++) {
        double l = 0, r = 0;
        for (int row = 0; row < 5; row++) {
            if (map[row] < 0)
                continue;
            l += f.left[row] * ff.at(i, map[row]);
            r += f.right[row] * ff.at(i, map[row]);
        }
        out[2 * i] = float(l);
        out[2 * i + 1] = float(r);
    }
    return out;
}

// Ours against a reference made from ffmpeg's decode and from its other noise generator's.
void expect_stereo_match(const std::vector<int16_t> &ours, const std::vector<float> &ref,
                         const std::vector<float> &ref_cons, const std::string &label)
{
    std::vector<int16_t> cons16(ref_cons.size());
    for (size_t i = 0; i < ref_cons.size(); i++)
        cons16[i] = int16_t(std::lrint(std::clamp(32000.0 * ref_cons[i], -32768.0, 32767.0)));
    const double db = stereo_snr(ours, ref), self = stereo_snr(cons16, ref);
    printf("%-44s %7.2f dB, ffmpeg against itself %7.2f dB\n", label.c_str(), db, self);
    EXPECT_TRUE(within_dither(db, self)) << label << ": " << db << " dB, ffmpeg against itself " << self;
    EXPECT_GE(ours.size(), ref.size() - 2 * 1536) << label;
}

listening_s folding(fold_down kind, dual_mono dual = dual_mono::both)
{
    listening_s l;
    l.fold = kind;
    l.dual = dual;
    return l;
}

// The standard's Lo/Ro against ffmpeg's own fold-down to stereo.
TEST_F(Listening, LoRoMatchesFfmpegsDownmix)
{
    if (!sig::have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    const char *const fixtures[] = {"a3_2_lfe_48k_448", "a3_2_cpl_44k_192", "a3_1_lfe_cpl_44k_160",
                                    "a2_2_44k_384",     "a2_1_48k_256",     "a3_0_44k_256",
                                    "a2_0_lfe_32k_224", "sample_5_1"};
    set_listening(folding(fold_down::loro));
    for (const char *name : fixtures) {
        SCOPED_TRACE(name);
        sig::Decoded ours;
        ASSERT_TRUE(sig::decode_file(fixture(name), ours));
        sig::Pcm ff, ff_cons;
        ASSERT_TRUE(ffmpeg_raw(fixture(name), {"-downmix", "stereo"}, 2, ff));
        ASSERT_TRUE(ffmpeg_raw(fixture(name), {"-downmix", "stereo", "-cons_noisegen", "1"}, 2, ff_cons));
        expect_stereo_match(ours.stereo, ff.samples, ff_cons.samples,
                            std::string(name) + " Lo/Ro, cmixlev " + std::to_string(ours.cmixlev) +
                                " surmixlev " + std::to_string(ours.surmixlev));
    }
}

// ffmpeg's encoder, from a fixture's own decode, writing the alternate bit stream syntax.
bool encode_bsid6(const std::string &source, const std::vector<std::string> &options, const std::string &out)
{
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -drc_scale 0 -f ac3 -i " +
                      sig::shell_quote(source) + " -c:a ac3 -b:a 384k";
    for (const std::string &o : options)
        cmd += " " + sig::shell_quote(o);
    std::string ignored;
    return sig::run_capture(cmd + " -f ac3 " + sig::shell_quote(out) + " 2>&1", ignored);
}

// Lt/Rt and the stream's own fold-down: a model of the standard's equations over ffmpeg's
// multichannel decode of streams ffmpeg's encoder marked with a preferred fold-down and
// levels of their own.
TEST_F(Listening, LtRtAndTheStreamsOwnFoldDownMatchTheStandard)
{
    if (!sig::have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    const double m3 = std::sqrt(0.5);
    struct Case {
        const char *label, *source;
        std::vector<std::string> encode;  // empty: the fixture itself (bsid 8)
        fold_down kind;
        bool expect_ltrt;
        double clev, slev;
        int bsid;
    };
    const std::vector<std::string> ltrt_marked = {"-dmix_mode",      "ltrt",  "-ltrt_cmixlev", "0.5",
                                                  "-ltrt_surmixlev", "0.841", "-loro_cmixlev", "1.0",
                                                  "-loro_surmixlev", "0.595"};
    const std::vector<std::string> loro_marked = {"-dmix_mode",      "loro", "-ltrt_cmixlev", "1.414",
                                                  "-ltrt_surmixlev", "0.5",  "-loro_cmixlev", "0.841",
                                                  "-loro_surmixlev", "0.0"};
    const Case cases[] = {
        {"3/2 bsid 8, Lt/Rt", "a3_2_lfe_48k_448", {}, fold_down::ltrt, true, m3, m3, 8},
        {"2/1 bsid 8, Lt/Rt", "a2_1_48k_256", {}, fold_down::ltrt, true, m3, m3, 8},
        {"3/1 bsid 8, Lt/Rt", "a3_1_32k_384", {}, fold_down::ltrt, true, m3, m3, 8},
        {"2/2 bsid 8, Lt/Rt", "a2_2_44k_384", {}, fold_down::ltrt, true, m3, m3, 8},
        {"3/2 bsid 8, as the stream asks", "a3_2_lfe_48k_448", {}, fold_down::stream, false, 0.5946, 0.5, 8},
        {"3/2 Lt/Rt marked, as it asks", "a3_2_lfe_48k_448", ltrt_marked, fold_down::stream, true, 0.5,
         0.8409, 6},
        {"3/2 Lt/Rt marked, Lo/Ro", "a3_2_lfe_48k_448", ltrt_marked, fold_down::loro, false, 1.0, 0.5946, 6},
        {"3/2 Lo/Ro marked, as it asks", "a3_2_lfe_48k_448", loro_marked, fold_down::stream, false, 0.8409, 0,
         6},
        {"3/2 Lo/Ro marked, Lt/Rt", "a3_2_lfe_48k_448", loro_marked, fold_down::ltrt, true, 1.4142, 0.5, 6},
        {"3/1 Lt/Rt marked, as it asks", "a3_1_32k_384", ltrt_marked, fold_down::stream, true, 0.5, 0.8409,
         6},
    };
    int made = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = fixture(c.source);
        if (!c.encode.empty()) {
            path = tmp("bsid6_" + std::to_string(made++) + ".ac3");
            ASSERT_TRUE(encode_bsid6(fixture(c.source), c.encode, path));
        }
        set_listening(folding(c.kind));
        sig::Decoded ours;
        ASSERT_TRUE(sig::decode_file(path, ours));
        EXPECT_EQ(bsi.bsid, c.bsid);
        sig::Pcm ff, ff_cons;
        std::string err;
        ASSERT_TRUE(sig::ffmpeg_decode(path, {}, ff, &err)) << err;
        ASSERT_TRUE(sig::ffmpeg_decode(path, {"-cons_noisegen", "1"}, ff_cons, &err)) << err;
        // The levels ffmpeg's encoder writes are the nearest codes, given here to 4 places.
        const Fold f = standard_fold(ours.acmod, c.expect_ltrt, c.clev, c.slev);
        expect_stereo_match(ours.stereo, fold_of(ff, ours.acmod, ours.lfeon, f),
                            fold_of(ff_cons, ours.acmod, ours.lfeon, f), c.label);
    }
}

// 1+1: both programmes, or one on both sides, in the decoder's own fold-down and the
// standard's.
TEST_F(Listening, DualMonoPlaysEitherProgramme)
{
    if (!sig::have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    std::vector<Frame> frames;
    for (int i = 0; i < 6; i++)
        frames.push_back(ac3w::level_frame(0, 0, 6, 40 + i));
    const std::string path = tmp("dual_mono.ac3");
    ASSERT_TRUE(ac3w::write_stream(frames, path));
    sig::Pcm ff, ff_cons;
    std::string err;
    ASSERT_TRUE(sig::ffmpeg_decode(path, {}, ff, &err)) << err;
    ASSERT_TRUE(sig::ffmpeg_decode(path, {"-cons_noisegen", "1"}, ff_cons, &err)) << err;
    const double design = 0.70710677 * 0.5;  // the decoder's own: both at the centre level of code 0
    const dual_mono duals[] = {dual_mono::both, dual_mono::first, dual_mono::second};
    for (fold_down kind : {fold_down::design, fold_down::loro, fold_down::stream}) {
        for (dual_mono dual : duals) {
            const std::string label = std::string(kind == fold_down::design ? "design" : "standard") +
                                      " fold-down, dual mono " + std::to_string(int(dual));
            SCOPED_TRACE(label);
            set_listening(folding(kind, dual));
            sig::Decoded ours;
            ASSERT_TRUE(sig::decode_file(path, ours));
            Fold f = standard_fold(0, false, 0, 0, dual);
            if (kind == fold_down::design) {
                f = Fold();
                f.left[dual == dual_mono::second ? 1 : 0] = 2 * design;
                f.right[dual == dual_mono::first ? 0 : 1] = 2 * design;
            }
            expect_stereo_match(ours.stereo, fold_of(ff, 0, 0, f), fold_of(ff_cons, 0, 0, f), label);
        }
    }
}

// --- The goal: a film's explosions and its dialogue ---------------------------------------

// Dialogue frames, then explosions about 20 dB louder, then dialogue again; the producer's
// heavy compression words lift the dialogue 6 dB and cut the explosions 12 dB.
std::vector<Frame> film_frames()
{
    std::vector<Frame> frames;
    for (int fi = 0; fi < 16; fi++) {
        const bool loud = fi >= 6 && fi < 10;
        Frame f = ac3w::level_frame(2, 0, loud ? 6 : 9, 90 + fi);
        for (int ch = 0; ch < 2; ch++)
            for (int bin = 0; bin < 109; bin++)
                f.blocks[0].exps[ch][bin] = loud ? 6 : 9 + (bin & 1);
        f.compre = 1;
        f.compr = loud ? 0xE0 : 0x10;  // -12.04 dB, +6.02 dB
        frames.push_back(f);
    }
    return frames;
}

// RMS in dB of the stereo output over whole frames [from, to).
double level_db(const std::vector<int16_t> &stereo, int from, int to)
{
    double sum = 0;
    size_t n = 0;
    for (size_t i = size_t(from) * 3072; i < size_t(to) * 3072 && i < stereo.size(); i++, n++)
        sum += double(stereo[i]) * stereo[i];
    return 10 * std::log10(sum / double(n ? n : 1) / (32000.0 * 32000.0));
}

TEST_F(Listening, HeavyCompressionNarrowsAFilmsGapAsItsWordsSay)
{
    const std::string path = tmp("film.ac3");
    ASSERT_TRUE(ac3w::write_stream(film_frames(), path));
    sig::Decoded plain, heavy;
    ASSERT_TRUE(sig::decode_file(path, plain));
    listening_s l;
    l.drc = drc_mode::heavy;
    set_listening(l);
    ASSERT_TRUE(sig::decode_file(path, heavy));
    // Frames whose blocks all lie inside a section (the transform's overlap crosses frames).
    const double gap_plain =
        level_db(plain.stereo, 7, 9) - (level_db(plain.stereo, 2, 5) + level_db(plain.stereo, 11, 15)) / 2;
    const double gap_heavy =
        level_db(heavy.stereo, 7, 9) - (level_db(heavy.stereo, 2, 5) + level_db(heavy.stereo, 11, 15)) / 2;
    int peak[2] = {0, 0};
    for (size_t i = 0; i < plain.stereo.size(); i++)
        peak[0] = std::max(peak[0], std::abs(int(plain.stereo[i])));
    for (size_t i = 0; i < heavy.stereo.size(); i++)
        peak[1] = std::max(peak[1], std::abs(int(heavy.stereo[i])));
    printf(
        "explosions over dialogue: %.2f dB plain, %.2f dB in heavy mode (words: 18.06 dB less); peaks %d, "
        "%d\n",
        gap_plain, gap_heavy, peak[0], peak[1]);
    EXPECT_GT(gap_plain, 19.5);
    EXPECT_NEAR(gap_plain - gap_heavy, 18.06, 0.3);
    // Nothing reaches the 16-bit limit, where it would have been clipped.
    EXPECT_LT(peak[0], 32767);
    EXPECT_LT(peak[1], 32767);

    if (!sig::have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed: the gap was measured, not compared with ffmpeg's";
    expect_channels_match(path, {"-drc_scale", "1", "-heavy_compr", "1"}, "film, heavy");
}

// --- Bad input ----------------------------------------------------------------------------

// Words drawn at random for every block and frame, dialnorm 0 among them, and frames that
// switch between the alternate syntax (bsid 6, its fold-down words at random too) and bsid 8.
std::vector<Frame> random_word_frames(int acmod, int lfeon)
{
    uint32_t state = 12345u + uint32_t(acmod);
    auto next = [&state](uint32_t range) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % range;
    };
    std::vector<Frame> frames;
    for (int fi = 0; fi < 12; fi++) {
        Frame f = ac3w::level_frame(acmod, lfeon, 5 + int(next(4)), 300 + fi);
        f.bsid = next(2) ? 6 : 8;
        f.dialnorm = uint8_t(next(32));
        f.dialnorm2 = uint8_t(next(32));
        f.compre = uint8_t(next(2));
        f.compr = uint8_t(next(256));
        f.compr2e = uint8_t(next(2));
        f.compr2 = uint8_t(next(256));
        f.timecod1e = uint8_t(next(2));
        f.timecod1 = uint16_t(next(1 << 14));
        f.timecod2e = uint8_t(next(2));
        f.timecod2 = uint16_t(next(1 << 14));
        if (acmod & 1 && acmod != 1)
            f.cmixlev = uint8_t(next(4));
        if (acmod & 4)
            f.surmixlev = uint8_t(next(4));
        for (Block &b : f.blocks) {
            b.dynrnge = uint8_t(next(2));
            b.dynrng = uint8_t(next(256));
            b.dynrng2e = uint8_t(next(2));
            b.dynrng2 = uint8_t(next(256));
        }
        frames.push_back(f);
    }
    return frames;
}

double rms_db(const std::vector<int16_t> &s)
{
    double sum = 0;
    for (int16_t v : s)
        sum += double(v) * v;
    return 10 * std::log10(sum / double(s.empty() ? 1 : s.size()) + 1e-9);
}

TEST_F(Listening, RandomWordsGiveBoundedOutput)
{
    for (int acmod : {0, 2, 7}) {
        SCOPED_TRACE("acmod " + std::to_string(acmod));
        const std::string path = tmp("random_words_" + std::to_string(acmod) + ".ac3");
        ASSERT_TRUE(ac3w::write_stream(random_word_frames(acmod, acmod == 7), path));
        set_listening(listening_s());
        sig::Decoded plain;
        ASSERT_TRUE(sig::decode_file(path, plain));
        ASSERT_EQ(plain.frames, 12u);
        for (drc_mode drc : {drc_mode::off, drc_mode::line, drc_mode::heavy})
            for (int level : {0, -31, -1})
                for (fold_down fold :
                     {fold_down::design, fold_down::loro, fold_down::ltrt, fold_down::stream}) {
                    listening_s l;
                    l.drc = drc;
                    l.dialogue_level = level;
                    l.fold = fold;
                    l.dual = dual_mono(level == -1 ? 1 : 0);
                    set_listening(l);
                    sig::Decoded d;
                    ASSERT_TRUE(sig::decode_file(path, d));
                    EXPECT_EQ(d.frames, plain.frames);
                    EXPECT_EQ(d.sanity_problems, 0u);
                    for (int r = 0; r < 6; r++)
                        for (float v : d.rows[r])
                            ASSERT_TRUE(std::isfinite(v));
                    // The most a mode may raise: the largest word's gain and the dialogue
                    // level's from the quietest dialogue; a standard fold-down can lift a
                    // 3/2 programme's output (its sides' weights are normalised), by 12 dB
                    // at most over the decoder's own quarter.
                    const double most = (drc == drc_mode::heavy  ? 47.9
                                         : drc == drc_mode::line ? 24
                                                                 : 0) +
                                        (level ? level + 31 : 0) + (fold != fold_down::design ? 12 : 0);
                    EXPECT_LE(rms_db(d.stereo), rms_db(plain.stereo) + most + 0.5)
                        << int(drc) << " " << level << " " << int(fold);
                }
    }
}

// dialnorm 0 is reserved and read as -31 dBFS: at the standard's target of -31 it changes
// nothing.
TEST_F(Listening, ReservedDialnormAtTheStandardsTargetChangesNothing)
{
    std::vector<Frame> frames;
    for (int i = 0; i < 4; i++) {
        frames.push_back(ac3w::level_frame(7, 1, 8, 500 + i));
        frames.back().dialnorm = 0;
    }
    const std::string path = tmp("dialnorm0.ac3");
    ASSERT_TRUE(ac3w::write_stream(frames, path));
    sig::Decoded plain, levelled;
    ASSERT_TRUE(sig::decode_file(path, plain));
    listening_s l;
    l.dialogue_level = -31;
    set_listening(l);
    ASSERT_TRUE(sig::decode_file(path, levelled));
    // From the second block on: the first overlaps with the previous stream's tail.
    ASSERT_EQ(plain.stereo.size(), levelled.stereo.size());
    EXPECT_TRUE(std::equal(plain.stereo.begin() + 2 * kSkip, plain.stereo.end(),
                           levelled.stereo.begin() + 2 * kSkip));
}

// The controls may be changed from another thread while a stream decodes (the preferences
// window's, the terminal's keys): every frame still comes out whole.
TEST_F(Listening, ChangesFromAnotherThreadWhileDecoding)
{
    sig::Decoded plain, changed;
    ASSERT_TRUE(sig::decode_file(fixture("a3_2_lfe_48k_448"), plain));
    std::atomic<bool> done{false};
    std::thread changer([&done] {
        for (uint32_t i = 0; !done; i++) {
            listening_s l;
            l.drc = drc_mode(i % 3);
            l.dialogue_level = i % 2 ? -27 : 0;
            l.fold = fold_down(i / 3 % 4);
            set_listening(l);
            std::this_thread::yield();
        }
    });
    const bool decoded = sig::decode_file(fixture("a3_2_lfe_48k_448"), changed);
    done = true;
    changer.join();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(changed.frames, plain.frames);
    EXPECT_EQ(changed.sanity_problems, 0u);
    EXPECT_EQ(changed.stereo.size(), plain.stereo.size());
}

// --info shows what a stream says of its levels.
TEST_F(Listening, InfoShowsTheStreamsLevels)
{
    const std::string player = std::string(SORVIL_BUILD_DIR) + "/sorvil-play";
    std::vector<Frame> frames = worded_frames(0, 0, 27, 14);
    const std::string dual = tmp("info_dual.ac3");
    ASSERT_TRUE(ac3w::write_stream(frames, dual));
    for (Frame &f : frames) {
        f.acmod = 2;
        f.compre = 0;
        for (Block &b : f.blocks)
            b.dynrnge = 0;
        f.bsid = 6;
        f.timecod1e = 1;
        f.timecod1 = uint16_t(2 << 12);  // Lo/Ro preferred
    }
    const std::string marked = tmp("info_loro.ac3");
    ASSERT_TRUE(ac3w::write_stream(frames, marked));
    struct Case {
        std::string path;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {dual,
         {"dialnorm=27\n", "dialnorm2=14\n", "dynrng=1\n", "compr=1\n",
          "preferred_fold_down=not indicated\n"}},
        {marked, {"dialnorm=27\n", "dynrng=0\n", "compr=0\n", "preferred_fold_down=Lo/Ro\n"}},
    };
    for (const Case &c : cases) {
        std::string out;
        ASSERT_TRUE(sig::run_capture(
            sig::shell_quote(player) + " --info " + sig::shell_quote(c.path) + " 2>/dev/null", out));
        for (const std::string &line : c.lines)
            EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
        if (c.path == marked) {
            EXPECT_EQ(out.find("dialnorm2="), std::string::npos) << "a 2/0 stream has no second programme";
        }
    }
}

}  // namespace
