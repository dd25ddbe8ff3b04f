// Our decoder against ffmpeg's, on the streams of tests/fixtures made by ffmpeg's encoder.
//
// Per channel, the time samples after our transform must match ffmpeg's float decode; the
// limit is set by the dither, which the two decoders draw differently, so it is measured by
// comparing ffmpeg with itself under its two noise generators. The stereo output must match
// ffmpeg's channels folded down by a model of our output stage.
#include <gtest/gtest.h>

#include "support/restore_prefs.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "settings/preferences.h"
#include "support/decode_capture.h"
#include "support/ffmpeg.h"
#include "support/files.h"
#include "support/snr.h"

namespace {

// Neither decoder delays its output: both give 256 samples per block from the first block of
// the stream, so sample n of ours is sample n of ffmpeg's (measured by OffsetAndScale below).
constexpr int kFfmpegOffset = 0;

// The first block of a stream overlaps with whatever transform tail the decoder holds from
// the stream decoded before it, so it is left out of every comparison.
constexpr size_t kSkip = 256;

const char *const kFixtures[] = {
    "a1_0_48k_64",
    "a1_0_32k_192",
    "a1_0_lfe_44k_96",
    "a2_0_48k_192",
    "a2_0_norem_48k_256",
    "a2_0_cpl_44k_96",
    "a2_0_cpl_32k_64",
    "a2_0_lfe_32k_224",
    "a2_0_lfe_cpl_48k_96",
    "a3_0_44k_256",
    "a3_0_cpl_48k_128",
    "a3_0_lfe_32k_320",
    "a2_1_48k_256",
    "a2_1_cpl_32k_128",
    "a2_1_lfe_44k_320",
    "a3_1_32k_384",
    "a3_1_lfe_cpl_44k_160",
    "a2_2_44k_384",
    "a2_2_side_cpl_48k_128",
    "a3_2_32k_448",
    "a3_2_cpl_44k_192",
    "a3_2_lfe_48k_448",
    "a3_2_lfe_cpl_32k_192",
    "a2_1_nocpl_48k_192",
    "a2_2_nocpl_32k_256",
    "a3_2_lfe_nocpl_44k_448",
    "a2_0_noise_48k_192",
    "a3_2_lfe_noise_44k_384",
    "a2_0_fullscale_48k_384",
    "sample_5_1",
};

std::string fixture(const std::string &name) { return std::string(SORVIL_FIXTURES) + "/" + name + ".ac3"; }

const char *const kRowNames[8][6] = {
    {"Ch1", "Ch2", "", "", "", "LFE"}, {"C", "", "", "", "", "LFE"},       {"L", "R", "", "", "", "LFE"},
    {"L", "C", "R", "", "", "LFE"},    {"L", "R", "S", "", "", "LFE"},     {"L", "C", "R", "S", "", "LFE"},
    {"L", "R", "Ls", "Rs", "", "LFE"}, {"L", "C", "R", "Ls", "Rs", "LFE"},
};

struct Gains {
    int32_t level = 0, level2 = 0, center = 0, rear = 0, lfe = 0;
};

void set_prefs(const Gains &g)
{
    ThePrefs.gainlevel = g.level;
    ThePrefs.gain2level = g.level2;
    ThePrefs.gaincenter = g.center;
    ThePrefs.gainrear = g.rear;
    ThePrefs.gainlfe = g.lfe;
    ThePrefs.changed = true;
}

[[maybe_unused]] const auto *g_restore_prefs = ::testing::AddGlobalTestEnvironment(new RestorePrefs);

// --- A model of the output stage, applied to ffmpeg's float channels ---------------------
//
// Written from what the mix is, not from how the decoder computes it. Each side's output is
// the sum of the mode's channels, each times its coefficient for that side, at 32000 for a
// full-scale sample; a quarter of it when more than one channel goes to a side; truncated,
// and limited to 16 bits. The decoder forms the same sum in integers (each product truncated,
// the quarter rounded), so the two may differ by one or two in the last bit, far below what
// the comparisons resolve; a wrong level, sign, channel or divisor is not.

constexpr double kFullScale = 32000;
constexpr double kMinus3dB = 0.70710677;

// What each row of the stream holds, in A/52 channel order: L and R front, C centre, M the
// centre of a mono stream, 1 and 2 the channels of 1+1, S a single surround, l and r the
// left and right surrounds.
const char *const kRowRoles[8] = {"12", "M", "LR", "LCR", "LRS", "LCRS", "LRlr", "LCRlr"};

// The level of each code of cmixlev and of surmixlev.
const double kCentreLevels[4] = {0.70710677, 0.5956621, 0.5, 0.5956621};
const double kSurroundLevels[4] = {0.70710677, 0.5, 1.0, 1.0};
constexpr double kLfeLevel = 3.1622777;  // +10 dB

struct Mix {
    double left[6] = {}, right[6] = {};
    double divisor = 1;
    int centre = -1;             // the row the centre gain acts on
    std::vector<int> surrounds;  // the rows the rear gain acts on
    int lfe = -1;
};

// Surrounds go to the left with a minus sign and to the right with a plus sign; a single
// surround goes to both sides 3 dB lower, as a mono centre does; the LFE goes to both 3 dB
// lower than its level; the two channels of 1+1 go one to each side at the centre level.
Mix mix_of(int acmod, int lfeon, int cmixlev, int surmixlev)
{
    Mix m;
    const double clev = kCentreLevels[cmixlev & 3], slev = kSurroundLevels[surmixlev & 3];
    const char *roles = kRowRoles[acmod & 7];
    for (int row = 0; roles[row] != '\0'; row++) {
        double l = 0, r = 0;
        switch (roles[row]) {
        case 'L': l = 1; break;
        case 'R': r = 1; break;
        case 'C': l = r = clev, m.centre = row; break;
        case 'M': l = r = clev * kMinus3dB, m.centre = row; break;
        case '1': l = clev; break;
        case '2': r = clev; break;
        case 'S':
            l = -slev * kMinus3dB, r = slev * kMinus3dB;
            m.surrounds.push_back(row);
            break;
        case 'l':
        case 'r':
            l = -slev, r = slev;
            m.surrounds.push_back(row);
            break;
        }
        m.left[row] = l;
        m.right[row] = r;
    }
    if (lfeon) {
        m.left[5] = m.right[5] = kLfeLevel * kMinus3dB;
        m.lfe = 5;
    }
    m.divisor = (acmod > 2 || lfeon) ? 4 : 1;
    return m;
}

int16_t to_16_bits(double v)
{
    double t = std::trunc(v);
    return int16_t(t > 32767 ? 32767 : t < -32768 ? -32768 : t);
}

// A channel gain: x (1 - |x|)^2 (1 + setting / 100); none at 1 or less, silence from 1000.
void model_channel_gain(float *x, int32_t setting)
{
    if (setting <= 1)
        return;
    double G = setting <= 999 ? 1 + setting / 100.0 : 0;
    for (int i = 0; i < 256; i++) {
        double d = 1 - std::fabs(double(x[i]));
        x[i] = float(x[i] * d * d * G);
    }
}

// An output gain: s (1 + g / 100) times (32000 - |s|) / 32000, or that squared.
void model_output_gain(int16_t *out, int32_t g, bool squared)
{
    if (g <= 0)
        return;
    double F = 1 + g / 100.0;
    for (int i = 0; i < 512; i++) {
        int s = out[i];
        double curve = (32000 - std::abs(s)) / 32000.0;
        if (squared)
            curve *= curve;
        out[i] = to_16_bits(F * curve * s);
    }
}

// rows: 256 samples of each of the six rows (stream order, row 5 the LFE).
void model_output(float rows[6][256], int acmod, int lfeon, int cmixlev, int surmixlev, const Gains &gains,
                  int16_t out[512])
{
    const Mix m = mix_of(acmod, lfeon, cmixlev, surmixlev);
    if (m.centre >= 0)
        model_channel_gain(rows[m.centre], gains.center);
    for (int row : m.surrounds)
        model_channel_gain(rows[row], gains.rear);
    if (m.lfe >= 0)
        model_channel_gain(rows[m.lfe], gains.lfe);
    for (int i = 0; i < 256; i++) {
        double left = 0, right = 0;
        for (int row = 0; row < 6; row++) {
            left += m.left[row] * rows[row][i];
            right += m.right[row] * rows[row][i];
        }
        out[2 * i] = to_16_bits(kFullScale * left / m.divisor);
        out[2 * i + 1] = to_16_bits(kFullScale * right / m.divisor);
    }
    model_output_gain(out, gains.level, false);
    model_output_gain(out, gains.level2, true);
}

// ffmpeg's channels, folded down block by block, for comparison with our 16-bit output.
std::vector<int16_t> model_stereo(const sig::Pcm &ff, const sig::Decoded &ours, const Gains &g)
{
    std::vector<int> map = sig::ffmpeg_channel_of_row(ours.acmod, ours.lfeon);
    size_t blocks = ff.frames() / 256;
    std::vector<int16_t> out(blocks * 512);
    for (size_t b = 0; b < blocks; b++) {
        float rows[6][256] = {};
        for (int r = 0; r < 6; r++) {
            if (map[r] < 0)
                continue;
            for (int i = 0; i < 256; i++)
                rows[r][i] = ff.at(b * 256 + i, map[r]);
        }
        model_output(rows, ours.acmod, ours.lfeon, ours.cmixlev, ours.surmixlev, g, &out[b * 512]);
    }
    return out;
}

// Left and right SNR of ours against the model, from the second block on.
void stereo_snr(const std::vector<int16_t> &model, const std::vector<int16_t> &ours, double db[2])
{
    sig::SnrSum sum[2];
    size_t n = std::min(model.size(), ours.size());
    for (size_t i = 2 * kSkip; i < n; i++)
        sum[i & 1].add(model[i], ours[i]);
    db[0] = sum[0].db();
    db[1] = sum[1].db();
}

// --- The figures, printed together at the end ---------------------------------------------

struct Row {
    std::string fixture, channel;
    double ours, self;
    bool pass;
};
std::vector<Row> g_table;
std::vector<std::string> g_stereo_lines;

class PrintTables : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (!g_table.empty()) {
            printf(
                "\nPer-channel SNR against ffmpeg (dB); ffmpeg-vs-ffmpeg is its two dither "
                "generators against each other\n");
            printf("%-24s %-4s %10s %16s  %s\n", "fixture", "ch", "ours", "ffmpeg-vs-ffmpeg", "");
            for (const Row &r : g_table)
                printf("%-24s %-4s %10.2f %16.2f  %s\n", r.fixture.c_str(), r.channel.c_str(), r.ours, r.self,
                       r.pass ? "ok" : "FAIL");
        }
        if (!g_stereo_lines.empty()) {
            printf("\nStereo output against ffmpeg's channels folded down by the model (dB)\n");
            for (const std::string &l : g_stereo_lines)
                printf("%s\n", l.c_str());
        }
    }
};
[[maybe_unused]] const auto *g_env = ::testing::AddGlobalTestEnvironment(new PrintTables);

bool need_ffmpeg() { return sig::have_ffmpeg(); }

// --- Tests --------------------------------------------------------------------------------

class FfmpegCompare : public ::testing::TestWithParam<const char *> {};

TEST_P(FfmpegCompare, ChannelsAndStereoMatchFfmpeg)
{
    if (!need_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    const std::string name = GetParam(), path = fixture(name);

    Gains none;
    set_prefs(none);
    sig::Decoded ours;
    ASSERT_TRUE(sig::decode_file(path, ours)) << path;
    sig::Pcm ff, ff_cons;
    std::string err;
    ASSERT_TRUE(sig::ffmpeg_decode(path, {}, ff, &err)) << err;
    ASSERT_TRUE(sig::ffmpeg_decode(path, {"-cons_noisegen", "1"}, ff_cons, &err)) << err;

    // Every frame decodes whole, without exponent errors or repaired values.
    EXPECT_EQ(ours.frames * 1536, ff.frames());
    EXPECT_EQ(ours.blocks, ours.frames * 6);
    EXPECT_EQ(ours.exp_errors, 0u);
    EXPECT_EQ(ours.sanity_problems, 0u);
    EXPECT_EQ(ff.channels, ours.nfchans + ours.lfeon);
    printf(
        "%s: acmod %d lfeon %d, %d Hz, %d kbit/s, %u frames, %u coupled and %u rematrixed "
        "blocks, %u dithered channel blocks\n",
        name.c_str(), ours.acmod, ours.lfeon, ours.sample_rate, ours.bit_rate, ours.frames,
        ours.coupled_blocks, ours.rematrixed_blocks, ours.dithered_channels);
    if (name.find("_cpl_") != std::string::npos) {
        EXPECT_GT(ours.coupled_blocks, 0u) << "the fixture was made to use coupling";
    }
    if (name.find("_nocpl_") != std::string::npos) {
        EXPECT_EQ(ours.coupled_blocks, 0u) << "the fixture was made without coupling";
    }

    std::vector<int> map = sig::ffmpeg_channel_of_row(ours.acmod, ours.lfeon);
    for (int r = 0; r < 6; r++) {
        if (map[r] < 0)
            continue;
        const std::vector<float> &row = ours.rows[r];
        size_t n = std::min(row.size(), ff.frames());
        sig::SnrSum mine, self;
        for (size_t i = kSkip; i + kFfmpegOffset < n; i++) {
            double ref = ff.at(i + kFfmpegOffset, map[r]);
            mine.add(ref, row[i]);
            self.add(ref, ff_cons.at(i, map[r]));
        }
        double db = mine.db(), self_db = self.db();
        bool pass = db >= 60 || (self_db < 63 && db >= self_db - 3);
        g_table.push_back({name, kRowNames[ours.acmod][r], db, self_db, pass});
        EXPECT_TRUE(pass) << name << " row " << r << " (" << kRowNames[ours.acmod][r] << "): " << db
                          << " dB against ffmpeg, ffmpeg against itself " << self_db << " dB";
    }

    // The stereo output with every gain off is the integer fold-down of the channels. The
    // dither limits this comparison as it does the channels', so the same rule applies.
    std::vector<int16_t> model = model_stereo(ff, ours, none);
    std::vector<int16_t> model_cons = model_stereo(ff_cons, ours, none);
    double db[2], self_db[2];
    stereo_snr(model, ours.stereo, db);
    stereo_snr(model, model_cons, self_db);
    char line[200];
    snprintf(line, sizeof line,
             "%-24s gains off (in process)              L %7.2f  R %7.2f"
             "   ffmpeg-vs-ffmpeg L %7.2f  R %7.2f",
             name.c_str(), db[0], db[1], self_db[0], self_db[1]);
    g_stereo_lines.push_back(line);
    for (int side = 0; side < 2; side++) {
        bool pass = db[side] >= 50 || (self_db[side] < 53 && db[side] >= self_db[side] - 3);
        EXPECT_TRUE(pass) << name << (side ? " right: " : " left: ") << db[side]
                          << " dB against the model, ffmpeg against itself " << self_db[side] << " dB";
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FfmpegCompare, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param);
                         });

// Neither a delay nor a scale between the two decoders: ffmpeg's float sample is our sample.
TEST(FfmpegLevel, OffsetAndScale)
{
    if (!need_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::string path = fixture("a2_0_norem_48k_256");
    sig::Decoded ours;
    ASSERT_TRUE(sig::decode_file(path, ours));
    sig::Pcm ff;
    std::string err;
    ASSERT_TRUE(sig::ffmpeg_decode(path, {"-cons_noisegen", "1"}, ff, &err)) << err;
    const std::vector<float> &row = ours.rows[0];
    size_t n = std::min(row.size(), ff.frames());
    ASSERT_GT(n, 4096u);
    int best_lag = 0;
    double best = -1e9;
    for (int lag = -512; lag <= 512; lag++) {
        sig::SnrSum s;
        for (size_t i = 1024; i + 1024 < n; i++)
            s.add(ff.at(i + lag, 0), row[i]);
        if (s.db() > best) {
            best = s.db();
            best_lag = lag;
        }
    }
    double num = 0, den = 0;
    for (size_t i = kSkip; i < n; i++) {
        num += double(row[i]) * ff.at(i, 0);
        den += double(ff.at(i, 0)) * ff.at(i, 0);
    }
    double gain = num / den;
    printf("ffmpeg's decode leads ours by %d samples; least-squares gain ours/ffmpeg %.6f\n", best_lag, gain);
    EXPECT_EQ(best_lag, kFfmpegOffset);
    EXPECT_NEAR(gain, 1.0, 1e-3);
}

// A 2/0 tone at 1.0 comes out at 32000 before the output gains.
TEST(FfmpegLevel, FullScaleToneGives32000)
{
    set_prefs(Gains());
    sig::Decoded ours;
    ASSERT_TRUE(sig::decode_file(fixture("a2_0_fullscale_48k_384"), ours));
    ASSERT_GT(ours.frames, 4u);
    float peak_float[2] = {0, 0};
    int peak[2] = {0, 0};
    // Leave out the first and last frames, where the encoder's own start and end ramp lie.
    for (size_t i = 1536; i + 1536 < ours.rows[0].size(); i++)
        for (int c = 0; c < 2; c++)
            peak_float[c] = std::max(peak_float[c], std::fabs(ours.rows[c][i]));
    for (size_t i = 2 * 1536; i + 2 * 1536 < ours.stereo.size(); i++)
        peak[i & 1] = std::max(peak[i & 1], std::abs(int(ours.stereo[i])));
    double ff_peak[2] = {0, 0};
    if (need_ffmpeg()) {
        sig::Pcm ff;
        std::string err;
        ASSERT_TRUE(sig::ffmpeg_decode(fixture("a2_0_fullscale_48k_384"), {}, ff, &err)) << err;
        for (size_t i = 1536; i + 1536 < ff.frames(); i++)
            for (int c = 0; c < 2; c++)
                ff_peak[c] = std::max(ff_peak[c], double(std::fabs(ff.at(i, c))));
    }
    for (int c = 0; c < 2; c++) {
        printf("full-scale tone, channel %d: our peak %.5f (%d in 16 bits), ffmpeg's %.5f\n", c,
               peak_float[c], peak[c], ff_peak[c]);
        EXPECT_NEAR(peak_float[c], 1.0, 0.01);
        EXPECT_NEAR(peak[c], 32000, 320);
    }
}

// The host program's WAV output, with the gains set through a preferences file, against the
// model of the output stage with the same gains.
TEST(SorvilPlay, WavMatchesModelWithGains)
{
    if (!need_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::string player = std::string(SORVIL_BUILD_DIR) + "/sorvil-play";
    if (access(player.c_str(), X_OK) != 0)
        GTEST_SKIP() << player << " is not built; the in-process stereo check stands alone";

    struct Case {
        const char *fixture;
        Gains gains;
    };
    const Case cases[] = {
        {"a2_0_48k_192", {100, 0, 0, 0, 0}},  // the defaults without a file
        {"a3_0_44k_256", {100, 50, 0, 0, 0}},        {"a2_1_lfe_44k_320", {30, 0, 0, 0, 0}},
        {"a2_2_44k_384", {1, 0, 0, 0, 0}},           {"a1_0_32k_192", {100, 100, 0, 0, 0}},
        {"a3_2_lfe_48k_448", {100, 20, 40, 60, 30}}, {"sample_5_1", {100, 0, 250, 150, 300}},
    };
    const std::string home = std::string(SORVIL_TEST_TMP) + "/sorvil-play-config";
    ASSERT_EQ(system(("mkdir -p " + sig::shell_quote(home + "/Tambry")).c_str()), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        int32_t file[6] = {0, c.gains.level, c.gains.level2, c.gains.center, c.gains.rear, c.gains.lfe};
        ASSERT_TRUE(sig::write_file(home + "/Tambry/InpPlugin_Sorvil.preferences", file, sizeof file));
        const Gains &expect = c.gains;
        const std::string wav = std::string(SORVIL_TEST_TMP) + "/" + c.fixture + ".wav";
        std::string out;
        std::string cmd = "XDG_CONFIG_HOME=" + sig::shell_quote(home) + " " + sig::shell_quote(player) + " " +
                          sig::shell_quote(fixture(c.fixture)) + " -o " + sig::shell_quote(wav) +
                          " >/dev/null 2>&1";
        ASSERT_TRUE(sig::run_capture(cmd, out)) << cmd;
        sig::Wav w;
        std::string err;
        ASSERT_TRUE(sig::read_wav(wav, w, &err)) << err;
        EXPECT_EQ(w.channels, 2);

        sig::Decoded ours;  // for the mode and mix levels
        set_prefs(Gains());
        ASSERT_TRUE(sig::decode_file(fixture(c.fixture), ours, 1));
        EXPECT_EQ(w.rate, ours.sample_rate);
        sig::Pcm ff;
        ASSERT_TRUE(sig::ffmpeg_decode(fixture(c.fixture), {}, ff, &err)) << err;
        EXPECT_EQ(w.frames(), ff.frames());
        std::vector<int16_t> model = model_stereo(ff, ours, expect);
        double db[2];
        stereo_snr(model, w.samples, db);
        char line[160];
        snprintf(line, sizeof line, "%-24s sorvil-play, gains %3d %3d %3d %3d %3d  L %7.2f  R %7.2f",
                 c.fixture, expect.level, expect.level2, expect.center, expect.rear, expect.lfe, db[0],
                 db[1]);
        g_stereo_lines.push_back(line);
        EXPECT_GE(db[0], 50);
        EXPECT_GE(db[1], 50);
    }
}

}  // namespace
