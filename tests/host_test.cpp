// sorvil-play end to end: what --info reports, the WAV and raw output, joining several files,
// seeking, ALSA playback to the null device, the exit status for each kind of failure, the
// output through the shell's redirections, and stopping on a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/output_frame.h"
#include "support/ffmpeg.h"
#include "support/plugin_host.h"
#include "support/snr.h"

namespace {

using shell::run;
using shell::RunResult;

const std::string kPlayer = shell::player_path();
const char kStereo48[] = "a2_0_48k_192.ac3";  // 32 frames at 48 kHz, 192 kbit/s

std::map<std::string, std::string> key_values(const std::string &text)
{
    std::map<std::string, std::string> kv;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

// A frame's sync information and the start of its bit stream information, then every bit set
// to the end of the frame: the exponents run out of range in every block, so no audio
// decodes although the file starts like an AC-3 stream.
std::vector<unsigned char> frame_without_audio()
{
    std::vector<unsigned char> frame;
    shell::read_file(shell::fixture(kStereo48), frame);
    frame.resize(768);  // 192 kbit/s at 48 kHz
    std::fill(frame.begin() + 8, frame.end(), 0xFF);
    return frame;
}

uint32_t le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

uint16_t le16(const unsigned char *p) { return uint16_t(p[0] | p[1] << 8); }

struct WavHeader {
    bool ok = false;
    uint32_t riffSize = 0, rate = 0, byteRate = 0, dataSize = 0;
    uint16_t format = 0, channels = 0, align = 0, bits = 0;
    size_t fileSize = 0;
};

WavHeader parse_wav(const std::vector<unsigned char> &d)
{
    WavHeader h;
    h.fileSize = d.size();
    if (d.size() < 44 || memcmp(d.data(), "RIFF", 4) || memcmp(d.data() + 8, "WAVEfmt ", 8) ||
        memcmp(d.data() + 36, "data", 4))
        return h;
    h.riffSize = le32(&d[4]);
    h.format = le16(&d[20]);
    h.channels = le16(&d[22]);
    h.rate = le32(&d[24]);
    h.byteRate = le32(&d[28]);
    h.align = le16(&d[32]);
    h.bits = le16(&d[34]);
    h.dataSize = le32(&d[40]);
    h.ok = true;
    return h;
}

void expect_wav(const std::string &path, uint32_t rate, size_t frames)
{
    std::vector<unsigned char> data;
    ASSERT_TRUE(shell::read_file(path, data)) << path;
    WavHeader h = parse_wav(data);
    ASSERT_TRUE(h.ok) << path;
    EXPECT_EQ(h.format, 1);
    EXPECT_EQ(h.channels, 2);
    EXPECT_EQ(h.bits, 16);
    EXPECT_EQ(h.align, 4);
    EXPECT_EQ(h.rate, rate);
    EXPECT_EQ(h.byteRate, rate * 4);
    EXPECT_EQ(h.dataSize, frames * 1536 * 4);
    EXPECT_EQ(h.riffSize, h.dataSize + 36);
    EXPECT_EQ(h.fileSize, 44 + size_t(h.dataSize));
}

class Host : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = shell::make_temp_dir("host");
        ASSERT_FALSE(dir.empty());
    }
    std::string dir;
};

TEST_F(Host, InfoReportsWhatThePluginSays)
{
    RunResult r = run({kPlayer, "--info", shell::fixture(kStereo48)});
    ASSERT_EQ(r.status, 0) << r.err;
    auto kv = key_values(r.out);
    EXPECT_EQ(kv["is_our"], "1");
    EXPECT_EQ(kv["title"], kStereo48);
    EXPECT_EQ(kv["mime_type"], "audio/x-ac3");
    EXPECT_EQ(kv["sample_rate"], "48000");
    EXPECT_EQ(kv["bit_rate"], "192");
    EXPECT_EQ(kv["song_length_ms"], "1024");
    EXPECT_EQ(kv["info_kind"], "4");
    EXPECT_EQ(kv["container"], "ac3");

    r = run({kPlayer, "--info", shell::fixture("vob_two.vob")});
    ASSERT_EQ(r.status, 0) << r.err;
    kv = key_values(r.out);
    EXPECT_EQ(kv["is_our"], "1");
    EXPECT_EQ(kv["container"], "mpeg-ps");
    EXPECT_EQ(kv["info_kind"], "4");
    EXPECT_EQ(kv["song_length_ms"], "1600");  // from its time stamps

    // Played although the plug-in does not claim it by name.
    std::string mpg = dir + "/clip.mpg";
    ASSERT_TRUE(shell::copy_file(shell::fixture("vob_two.vob"), mpg));
    r = run({kPlayer, "--info", mpg});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(key_values(r.out)["is_our"], "0");
}

TEST_F(Host, FilesThatCannotBeHandled)
{
    std::string missing = dir + "/missing.ac3";
    std::string text = dir + "/notes.ac3";
    ASSERT_TRUE(shell::write_file(text, std::vector<unsigned char>(3000, 'x')));
    std::string silent = dir + "/silent.ac3";
    ASSERT_TRUE(shell::write_file(silent, frame_without_audio()));
    // Five frames, each failing its check: concealed silence is no audio.
    std::vector<unsigned char> frames = shell::file_bytes(shell::fixture("a3_2_lfe_48k_448.ac3"));
    frames.resize(5 * 1792);
    for (size_t at = 0; at < frames.size(); at += 1792)
        frames[at + 2] ^= 0x5A;
    std::string failing = dir + "/failing.ac3";
    ASSERT_TRUE(shell::write_file(failing, frames));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--info", missing}, "sorvil-play: " + missing + ": cannot open: No such file or directory"},
        {{"--info", text}, "sorvil-play: " + text + ": not an AC-3 stream or program stream"},
        {{"-o", dir + "/x.wav", text}, "sorvil-play: " + text + ": not an AC-3 stream or program stream"},
        {{"--raw", dir}, "sorvil-play: " + dir + ": cannot open: Is a directory"},
        {{"-o", dir + "/z.wav", "/dev/zero"}, "sorvil-play: /dev/zero: cannot open: not a regular file"},
        {{"--plugin", dir + "/none.so", "--info", shell::fixture(kStereo48)},
         "sorvil-play: cannot load the plug-in"},
        {{"-o", dir + "/no/such/folder.wav", shell::fixture(kStereo48)}, "cannot write"},
        // A frame header and junk: no frame passes its check words, so no stream is found.
        {{"-o", dir + "/silent.wav", silent},
         "sorvil-play: " + silent + ": not an AC-3 stream or program stream"},
        {{"--raw", silent}, "sorvil-play: " + silent + ": not an AC-3 stream or program stream"},
        {{"-o", dir + "/failing.wav", failing}, "sorvil-play: " + failing + ": no AC-3 audio found"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{kPlayer};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run(argv);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // As for a file that cannot be opened, no output file is left behind.
    EXPECT_FALSE(shell::file_exists(dir + "/x.wav"));
    EXPECT_FALSE(shell::file_exists(dir + "/silent.wav"));
    EXPECT_FALSE(shell::file_exists(dir + "/failing.wav"));

    // A bad file among good ones: the others are still played, the status tells.
    std::string out = dir + "/some.wav";
    RunResult r = run({kPlayer, "-q", "-o", out, shell::fixture(kStereo48), missing});
    EXPECT_EQ(r.status, 1);
    expect_wav(out, 48000, 32);
    r = run({kPlayer, "-q", "-o", out, silent, shell::fixture(kStereo48), silent});
    EXPECT_EQ(r.status, 1);
    expect_wav(out, 48000, 32);
}

// Settings that cannot be saved are lost to the user: said at every level, once.
TEST_F(Host, SettingsThatCannotBeSavedAreSaid)
{
    for (const char *level : {"-q", "-v"}) {
        SCOPED_TRACE(level);
        // No settings file yet: the defaults are saved at unload, and no file can grow here.
        const std::string config = dir + "/config" + level;
        RunResult r = run({"/bin/sh", "-c",
                           "ulimit -f 0; exec " + sig::shell_quote(kPlayer) + " " + level + " --info " +
                               sig::shell_quote(shell::fixture(kStereo48))},
                          {"XDG_CONFIG_HOME=" + config});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("sample_rate=48000"), std::string::npos);
        const std::string said = "Preferences::Save() : cannot save " + config;
        const size_t at = r.err.find(said);
        EXPECT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << r.err;
    }
}

TEST_F(Host, PluginDiagnosticsOnlyWithVerbose)
{
    // The plug-in's own diagnostics: -v shows what a user can act on (the frame counts at the
    // end of every stream), -vv everything (the queue's "could only supply" at the end of a
    // file without frames, a program stream's summary); without either a person sees only the
    // host's one-line messages.
    std::string text = dir + "/notes.ac3";
    ASSERT_TRUE(shell::write_file(text, std::vector<unsigned char>(3000, 'x')));
    std::string out = dir + "/v.wav";
    struct Case {
        std::string file;
        const char *diagnostic;
        int fromLevel;
    } cases[] = {
        {shell::fixture(kStereo48), "AC-3 frames: 32 checked, 0 failed", 1},
        {shell::fixture("vob_tiny.vob"), "TRAVEX Summary", 2},
        {text, "demux_buffer::", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file + ": " + c.diagnostic);
        RunResult levels[3] = {run({kPlayer, "-q", "-o", out, c.file}),
                               run({kPlayer, "-q", "-v", "-o", out, c.file}),
                               run({kPlayer, "-q", "-vv", "-o", out, c.file})};
        for (int level = 0; level < 3; level++) {
            EXPECT_EQ(levels[level].status, levels[0].status);
            EXPECT_EQ(levels[level].out, "");
            EXPECT_EQ(levels[level].err.find(c.diagnostic) != std::string::npos, level >= c.fromLevel)
                << "level " << level << ": " << levels[level].err;
        }
        if (levels[0].status != 0) {
            EXPECT_EQ(levels[0].err, "sorvil-play: " + text + ": not an AC-3 stream or program stream\n");
            EXPECT_EQ(levels[1].err, levels[0].err);
        }
    }
    // --info on a file that cannot be opened prints the error alone.
    RunResult missing = run({kPlayer, "--info", dir + "/missing.ac3"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
}

TEST_F(Host, UsageErrors)
{
    std::string f = shell::fixture(kStereo48);
    std::string copy = dir + "/copy.ac3";
    ASSERT_TRUE(shell::copy_file(f, copy));
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bogus", f},
        {"-o"},
        {"--seek", "soon", f},
        {"--seek"},
        {"--raw", "--play", f},
        {"-o", dir + "/a.wav", "--info", f},
        {"--device"},
        {"--quiet"},
        {"--seek=", f},
        {"--seek", "1:60", f},
        {"--seek", "-5", f},
        {"--raw=yes", f},
        {"-x", f},
        {"--track=0", f},
        {"-o", copy, copy},  // the output would overwrite the input
    };
    for (const auto &args : cases) {
        std::vector<std::string> argv{kPlayer};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = run(argv);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "no arguments" : args[0]);
        EXPECT_NE(r.err.find("sorvil-play: "), std::string::npos);
    }
    EXPECT_EQ(shell::count_ac3_frames(copy), 32) << "the input is untouched";
    // Options in every form getopt_long takes, in a table with what each must give.
    struct Form {
        std::vector<std::string> args;
        const char *want;  // in standard error, or "" for a clean run
    } forms[] = {
        {{"--output=" + dir + "/a.wav"}, ""},
        {{"-o" + dir + "/a.wav"}, ""},
        {{"-qv", "-o", dir + "/a.wav"}, "AC-3 frames: 32 checked"},
        {{"--seek=1000", "-o", dir + "/a.wav"}, ""},
        {{"--track=2", "-o", dir + "/a.wav"}, "--track needs a program stream"},
        {{"--out", dir + "/a.wav"}, ""},  // an unambiguous prefix
    };
    for (const Form &form : forms) {
        std::vector<std::string> argv{kPlayer, "-q"};
        argv.insert(argv.end(), form.args.begin(), form.args.end());
        argv.push_back(f);
        RunResult r = run(argv);
        SCOPED_TRACE(form.args[0]);
        EXPECT_EQ(r.status, *form.want && strstr(form.want, "--track") ? 1 : 0) << r.err;
        EXPECT_NE(r.err.find(form.want), std::string::npos) << r.err;
    }
    RunResult help = run({kPlayer, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: sorvil-play"), std::string::npos);
    RunResult version = run({kPlayer, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("sorvil-play ", 0), 0u);
}

TEST_F(Host, WavOfEveryFrame)
{
    struct Case {
        const char *file;
        uint32_t rate;
    } cases[] = {
        {"sample_5_1.ac3", 48000},
        {"a3_0_44k_256.ac3", 44100},
        {"a1_0_32k_192.ac3", 32000},
        {"a3_2_lfe_48k_448.ac3", 48000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string out = dir + "/" + c.file + ".wav";
        RunResult r = run({kPlayer, "-q", shell::fixture(c.file), "-o", out});
        ASSERT_EQ(r.status, 0) << r.err;
        int frames = shell::count_ac3_frames(shell::fixture(c.file));
        ASSERT_GT(frames, 0);
        expect_wav(out, c.rate, size_t(frames));
    }
}

TEST_F(Host, SeveralFilesJoinWhenTheirRatesAgree)
{
    std::string out = dir + "/joined.wav";
    std::string a = shell::fixture(kStereo48), b = shell::fixture("sample_5_1.ac3");
    RunResult r = run({kPlayer, "-q", "-o", out, a, b});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_wav(out, 48000, size_t(shell::count_ac3_frames(a) + shell::count_ac3_frames(b)));

    // Another rate is refused with a reason; what came before it stays a valid file.
    r = run({kPlayer, "-q", "-o", out, a, shell::fixture("a3_0_44k_256.ac3")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("a3_0_44k_256.ac3: sample rate 44100 Hz differs from the 48000 Hz"),
              std::string::npos)
        << r.err;
    expect_wav(out, 48000, 32);
}

TEST_F(Host, RawAndWavOnStandardOutputCarryOnlySamples)
{
    // The decoder prints diagnostics on standard output; they must not land among samples.
    std::string wav = dir + "/ref.wav";
    ASSERT_EQ(run({kPlayer, "-q", "-o", wav, shell::fixture("vob_two.vob")}).status, 0);
    std::vector<unsigned char> ref;
    ASSERT_TRUE(shell::read_file(wav, ref));
    WavHeader h = parse_wav(ref);
    ASSERT_TRUE(h.ok);

    RunResult raw = run({kPlayer, "-q", "--raw", shell::fixture("vob_two.vob")});
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.out.size(), size_t(h.dataSize));

    RunResult piped = run({kPlayer, "-q", "-o", "-", shell::fixture("vob_two.vob")});
    ASSERT_EQ(piped.status, 0) << piped.err;
    ASSERT_EQ(piped.out.size(), ref.size());
    // A pipe cannot be rewound, so the sizes keep their placeholders.
    std::vector<unsigned char> head(piped.out.begin(), piped.out.begin() + 44);
    EXPECT_EQ(le32(&head[40]), 0xFFFFFFFFu);
}

// The power of one frequency in a run of samples (Goertzel).
double tone_power(const std::vector<int16_t> &x, size_t from, size_t count, int channel, double hz, int rate)
{
    const double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < from + count; i++) {
        double s0 = x[i * 2 + size_t(channel)] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// A settings file as the plug-in writes it: the six gain fields, the tag "SvL1" and the six
// listening controls (drc mode, cut %, boost %, dialogue level, fold-down, dual mono).
std::vector<unsigned char> settings_file(std::initializer_list<int32_t> controls)
{
    std::vector<unsigned char> out;
    std::vector<int32_t> fields = {0, 0, 0, 0, 0, 0, 0x314C7653};
    fields.insert(fields.end(), controls.begin(), controls.end());
    for (int32_t v : fields)
        for (int i = 0; i < 4; i++)
            out.push_back(uint8_t(uint32_t(v) >> (8 * i)));
    return out;
}

TEST_F(Host, ListeningOptionsHoldForTheRunOnly)
{
    // Each value a control takes, given on the command line over saved settings, sounds as
    // the same value saved; the file is left as it was. Values it does not take are usage
    // errors that name the option.
    const std::string f = shell::fixture("a3_2_lfe_48k_448.ac3");
    const std::string config = dir + "/config", prefs = config + "/Tambry/InpPlugin_Sorvil.preferences";
    ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((config + "/Tambry").c_str(), 0700), 0);
    const std::vector<std::string> env{"XDG_CONFIG_HOME=" + config};
    const std::vector<unsigned char> saved = settings_file({2, 100, 100, -31, 1, 2});
    auto play = [&](const std::vector<unsigned char> &file, const std::vector<std::string> &args) {
        EXPECT_TRUE(shell::write_file(prefs, file));
        std::vector<std::string> argv{kPlayer, "-q", "--raw"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(f);
        RunResult r = run(argv, env);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<unsigned char> after;
        EXPECT_TRUE(shell::read_file(prefs, after));
        EXPECT_EQ(after, file) << "the command line's choice is not saved";
        return r.out;
    };
    struct Case {
        std::vector<std::string> args;
        std::vector<unsigned char> same_as;  // saved settings that sound the same
    } cases[] = {
        {{"--drc", "off", "--fold-down", "ltrt"}, settings_file({0, 100, 100, -31, 2, 2})},
        {{"--drc=line", "--drc-cut=50%", "--drc-boost", "0"}, settings_file({1, 50, 0, -31, 1, 2})},
        {{"--dialogue-level", "-20"}, settings_file({2, 100, 100, -20, 1, 2})},
        {{"--dialogue-level=off", "--fold-down=design"}, settings_file({2, 100, 100, 0, 0, 2})},
        {{"--fold-down", "stream", "--dual-mono", "first"}, settings_file({2, 100, 100, -31, 3, 1})},
    };
    const std::string plain = play(saved, {});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const std::string given = play(saved, c.args);
        EXPECT_EQ(given, play(c.same_as, {}));
        EXPECT_FALSE(given.empty());
    }
    EXPECT_NE(play(saved, {"--fold-down", "ltrt"}), plain) << "a fold-down the 3/2 stream hears";
    EXPECT_NE(play(saved, {"--dialogue-level", "-10"}), plain);

    struct Bad {
        std::vector<std::string> args;
        const char *says;
    } bad[] = {
        {{"--drc", "loud"}, "invalid mode for --drc: 'loud' (off, line or heavy)"},
        {{"--drc", "Line"}, "invalid mode for --drc: 'Line'"},
        {{"--drc-cut", "101"}, "invalid percentage for --drc-cut: '101' (0 to 100)"},
        {{"--drc-boost", "-1"}, "invalid percentage for --drc-boost: '-1'"},
        {{"--drc-boost", "50%%"}, "invalid percentage for --drc-boost"},
        {{"--drc-cut="}, "invalid percentage for --drc-cut: ''"},
        {{"--dialogue-level", "0"}, "invalid level for --dialogue-level: '0' (off, or -31 to -1 dBFS)"},
        {{"--dialogue-level", "-32"}, "invalid level for --dialogue-level"},
        {{"--dialogue-level", "24"}, "invalid level for --dialogue-level"},
        {{"--dialogue-level", "-20dB"}, "invalid level for --dialogue-level"},
        {{"--fold-down", "surround"},
         "invalid kind for --fold-down: 'surround' (design, loro, ltrt or stream)"},
        {{"--dual-mono", "left"}, "invalid choice for --dual-mono: 'left' (both, first or second)"},
        {{"--dual-mono"}, "option '--dual-mono' needs a choice (both, first or second)"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.args[0]);
        std::vector<std::string> argv{kPlayer, "--raw", f};
        argv.insert(argv.end(), b.args.begin(), b.args.end());
        RunResult r = run(argv, env);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(std::string("sorvil-play: ") + b.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

TEST_F(Host, CleanToneAtTheDefaultSettings)
{
    // A new installation (no settings file) plays a loud tone as ffmpeg does: no gain curve
    // bends it. At the old default (gain level 100) it came out with 8.7 % THD at -6 dBFS.
    if (!sig::have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        const char *what;
        double amplitude;
    } cases[] = {{"-26 dBFS", 0.05}, {"-6 dBFS", 0.5}, {"-1 dBFS", 0.89}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string tone = dir + "/tone.ac3", out;
        char expr[64];
        snprintf(expr, sizeof expr, "%.2f*sin(1000*2*PI*t)", c.amplitude);
        std::string both = std::string(expr) + "|" + expr;
        ASSERT_TRUE(sig::run_capture("ffmpeg -v error -y -f lavfi -i 'aevalsrc=" + both +
                                         ":s=48000:d=2' -c:a ac3 -b:a 192k " + sig::shell_quote(tone),
                                     out));
        std::string config = dir + "/fresh-config";
        RunResult r = run({kPlayer, "-q", "--raw", tone}, {"XDG_CONFIG_HOME=" + config});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<int16_t> pcm(r.out.size() / 2);
        memcpy(pcm.data(), r.out.data(), pcm.size() * 2);
        // 0.5 s from the middle: whole periods of 1 kHz.
        const size_t from = 24000, count = 24000;
        ASSERT_GE(pcm.size() / 2, from + count);
        for (int ch = 0; ch < 2; ch++) {
            double fundamental = tone_power(pcm, from, count, ch, 1000, 48000), harmonics = 0;
            for (int k = 2; k <= 10; k++)
                harmonics += tone_power(pcm, from, count, ch, 1000.0 * k, 48000);
            double thd = std::sqrt(harmonics / fundamental);
            EXPECT_LT(thd, 0.001) << "channel " << ch;
            // And at the level it was made with.
            double amplitude = 2 * std::sqrt(fundamental) / count / 32768;
            EXPECT_NEAR(amplitude, c.amplitude, c.amplitude * 0.05) << "channel " << ch;
        }
    }
}

// Runs the player with a pseudo-terminal as standard input, output and error; returns the
// exit status and what the terminal showed.
int run_on_terminal(const std::vector<std::string> &args, std::string &shown)
{
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return -1;
    if (pid == 0) {
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0)
            shown.append(buf, size_t(n));
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Host, NoSamplesOnATerminal)
{
    // As ffmpeg and mpg123 do: binary on a terminal is refused, before anything is decoded.
    for (const std::vector<std::string> &output : {std::vector<std::string>{"--raw"}, {"-o", "-"}}) {
        SCOPED_TRACE(output[0]);
        std::vector<std::string> args{kPlayer};
        args.insert(args.end(), output.begin(), output.end());
        args.push_back(shell::fixture(kStereo48));
        std::string shown;
        EXPECT_EQ(run_on_terminal(args, shown), 2);
        EXPECT_NE(shown.find("standard output is a terminal"), std::string::npos) << shown;
        EXPECT_LT(shown.size(), 400u) << "no samples";
    }
    // --info is text, and stays allowed.
    std::string shown;
    EXPECT_EQ(run_on_terminal({kPlayer, "--info", shell::fixture(kStereo48)}, shown), 0) << shown;
    EXPECT_NE(shown.find("sample_rate=48000"), std::string::npos) << shown;
}

TEST_F(Host, FailedWriteLeavesAValidFileOrNone)
{
    // A file size limit fails the writes as a full disk does (EFBIG for ENOSPC): the file
    // keeps the whole sample frames that reached it, its header patched to them, or goes.
    struct Case {
        rlim_t limit;  // bytes
        bool kept;
    } cases[] = {{0, false}, {20, false}, {44, false}, {100000, true}, {100001, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.limit);
        std::string out = dir + "/full.wav";
        unlink(out.c_str());
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);  // a regular file would be cut by the limit too
            struct rlimit limit = {c.limit, c.limit};
            setrlimit(RLIMIT_FSIZE, &limit);
            execl(kPlayer.c_str(), kPlayer.c_str(), "-q", "-o", out.c_str(),
                  shell::fixture(kStereo48).c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 1);
        struct stat st;
        if (!c.kept) {
            EXPECT_NE(stat(out.c_str(), &st), 0) << "an empty or header-only file is left behind";
            continue;
        }
        std::vector<unsigned char> data;
        ASSERT_TRUE(shell::read_file(out, data));
        WavHeader h = parse_wav(data);
        ASSERT_TRUE(h.ok);
        EXPECT_EQ(h.fileSize, 44 + size_t(h.dataSize)) << "the header claims what the file holds";
        EXPECT_EQ(h.dataSize % 4, 0u);
        EXPECT_EQ(h.riffSize, h.dataSize + 36);
        EXPECT_GT(h.dataSize, 90000u);
    }
    // The messages say what happened (standard error a pipe, which the limit does not cut).
    RunResult r =
        run({"/bin/sh", "-c",
             "ulimit -f 0; exec " + kPlayer + " -q -o " + dir + "/none.wav " + shell::fixture(kStereo48)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("none.wav: write error: File too large"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("none.wav: removed"), std::string::npos) << r.err;
}

TEST_F(Host, SeekSkipsAhead)
{
    std::string out = dir + "/seek.wav";
    RunResult r = run({kPlayer, "-q", "--seek", "500", "-o", out, shell::fixture(kStereo48)});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<unsigned char> data;
    ASSERT_TRUE(shell::read_file(out, data));
    WavHeader h = parse_wav(data);
    ASSERT_TRUE(h.ok);
    // One frame before the seek, then the frames from about 404 ms on (the first three of
    // them decoded and dropped), give or take the bytes read ahead before the seek.
    size_t frames = h.dataSize / kFrameBytes;
    EXPECT_GE(frames, 1 + 32 - 16 - 3 - 2u);
    EXPECT_LE(frames, 1 + 32 - 13 - 3 + 2u);
}

// Interleaved stereo samples of a --raw decode.
std::vector<int16_t> samples_of(const std::string &raw)
{
    std::vector<int16_t> pcm(raw.size() / 2);
    memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    return pcm;
}

TEST_F(Host, SeekIsHeardFromItsTargetOnly)
{
    // sample_5_1.ac3: 3.008 s at 48 kHz, 94 frames of 32 ms. A seek is heard from the frame
    // that holds its target and only from there; what cannot seek says so and plays
    // from the start; past the end nothing is written.
    const std::string f = shell::fixture("sample_5_1.ac3");
    std::string noLength = dir + "/sample.bin";  // a raw stream without .ac3: no length
    ASSERT_TRUE(shell::copy_file(f, noLength));
    RunResult whole = run({kPlayer, "-q", "--raw", f});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::vector<int16_t> full = samples_of(whole.out);
    const size_t frames = full.size() / 2 / 1536;
    ASSERT_EQ(frames, 94u);
    struct Case {
        std::string file;
        const char *seek;
        long firstFrame;   // of the whole decode; -1: nothing written
        const char *says;  // in standard error, or ""
    } cases[] = {
        {f, "0", 0, ""},
        {f, "0s", 0, ""},
        {f, "1500", 46, ""},  // 1500 / 32 = 46.9
        {f, "1500ms", 46, ""},
        {f, "1.5s", 46, ""},
        {f, "0:01.5", 46, ""},
        {f, "0:00:01.5", 46, ""},
        {f, "40", 1, ""},  // within the first frames
        {f, "3008", -1, "is past its end (0:03.0)"},
        {f, "1:00", -1, "is past its end"},
        {noLength, "1500", 0, "cannot seek: the stream has no length"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.seek) + " in " + c.file);
        std::string out = dir + "/seek.wav";
        unlink(out.c_str());
        RunResult r = run({kPlayer, "--seek", c.seek, "-o", out, c.file});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        if (c.firstFrame < 0) {
            EXPECT_FALSE(shell::file_exists(out)) << "no output for a seek past the end";
            continue;
        }
        std::vector<unsigned char> wav;
        ASSERT_TRUE(shell::read_file(out, wav));
        ASSERT_GE(wav.size(), 44u);
        std::vector<int16_t> got(samples_of(std::string(wav.begin() + 44, wav.end())));
        const size_t from = size_t(c.firstFrame) * 1536 * 2;
        ASSERT_EQ(got.size(), full.size() - from) << "every frame from the target's to the end, once";
        // The decode from there on (the dither's generator may stand elsewhere: not bit for bit).
        sig::SnrSum snr;
        for (size_t i = 0; i < got.size(); i++)
            snr.add(full[from + i], got[i]);
        EXPECT_GT(snr.db(), 40.0);
        if (c.firstFrame == 0) {
            EXPECT_TRUE(got == full) << "from the start the decode is the same";
        }
    }
}

TEST_F(Host, ChosenTrackIsTheFirstHeard)
{
    // --track 2 of vob_two.vob is the same as that track copied out as a raw stream, from its
    // first sample: nothing of track 1, no fade.
    if (!sig::have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::string vob = shell::fixture("vob_two.vob");
    std::string second = dir + "/second.ac3", out;
    ASSERT_TRUE(sig::run_capture(
        "ffmpeg -v error -y -i " + sig::shell_quote(vob) + " -map 0:a:1 -c copy " + sig::shell_quote(second),
        out));
    RunResult alone = run({kPlayer, "-q", "--raw", second});
    RunResult chosen = run({kPlayer, "-q", "--track", "2", "--raw", vob});
    ASSERT_EQ(alone.status, 0) << alone.err;
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    ASSERT_GT(alone.out.size(), size_t(kFrameBytes));
    EXPECT_EQ(chosen.out.size(), alone.out.size());
    EXPECT_TRUE(chosen.out.compare(0, kFrameBytes, alone.out, 0, kFrameBytes) == 0)
        << "the first frame differs";
    EXPECT_TRUE(chosen.out == alone.out);
    // And with a seek, from the second track's own frame there.
    RunResult seekAlone = run({kPlayer, "-q", "--seek", "500", "--raw", second});
    RunResult seekChosen = run({kPlayer, "-q", "--track", "2", "--seek", "500", "--raw", vob});
    EXPECT_EQ(seekChosen.out.size(), seekAlone.out.size());
}

TEST_F(Host, StatusLineEndsAtTheLengthWithTheSpeed)
{
    // At 44.1 kHz a frame is 34.83 ms, the plug-in's position counts 34: the line is counted
    // from the samples, and the last one drawn says where the decode ended and how fast it went.
    std::string shown;
    ASSERT_EQ(run_on_terminal({kPlayer, "-o", dir + "/s.wav", shell::fixture("a3_0_44k_256.ac3")}, shown), 0)
        << shown;
    std::string last = shown.substr(shown.rfind('\r', shown.size() - 3) + 1);
    EXPECT_NE(last.find("0:01.0 / 0:01.0  "), std::string::npos) << last;
    EXPECT_NE(last.find("x\033[K"), std::string::npos) << "the speed: " << last;
}

TEST_F(Host, PlaysToTheAlsaNullDevice)
{
    RunResult r = run({kPlayer, "-q", "--device", "null", "--play", shell::fixture(kStereo48)});
    if (r.status == 1 && r.err.find("cannot open audio device") != std::string::npos)
        GTEST_SKIP() << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Host, MissingAlsaPluginNamesItsPackage)
{
    // An ALSA configuration without the plug-ins' devices, as on a system without
    // libasound2-plugins: "pulse" is unknown there.
    std::string conf = dir + "/asound.conf";
    const std::string text = "pcm.null { type null }\n";
    ASSERT_TRUE(shell::write_file(conf, std::vector<unsigned char>(text.begin(), text.end())));
    struct Case {
        const char *device;
        bool named;
    } cases[] = {{"pulse", true}, {"jack", true}, {"nosuch", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        RunResult r = run({kPlayer, "-q", "--device", c.device, shell::fixture(kStereo48)},
                          {"ALSA_CONFIG_PATH=" + conf});
        if (r.err.find("built without ALSA") != std::string::npos)
            GTEST_SKIP() << r.err;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find("install the package libasound2-plugins") != std::string::npos, c.named)
            << r.err;
    }
}

TEST_F(Host, OutputThroughTheShellsRedirections)
{
    // In each script $0 is sorvil-play, $1 the input and $2 the output file.
    const std::string in = shell::fixture(kStereo48);
    const std::string out = dir + "/out.wav";
    std::vector<unsigned char> ref;
    ASSERT_EQ(run({kPlayer, "-q", "-o", dir + "/ref.wav", in}).status, 0);
    ASSERT_TRUE(shell::read_file(dir + "/ref.wav", ref));
    std::vector<unsigned char> unpatched = ref;  // as written to a pipe
    std::fill(unpatched.begin() + 4, unpatched.begin() + 8, 0xFF);
    std::fill(unpatched.begin() + 40, unpatched.begin() + 44, 0xFF);
    const std::vector<unsigned char> prefix{'a', 'b', 'c', 'd', 'e', 'f'};
    auto after = [&](const std::vector<unsigned char> &wav) {
        std::vector<unsigned char> file = prefix;
        file.insert(file.end(), wav.begin(), wav.end());
        return file;
    };
    const std::string closed = "sorvil-play: standard output: Bad file descriptor\n";
    const std::string full = "sorvil-play: standard output: write error: No space left on device\n";
    struct Case {
        const char *what;
        std::string script;
        bool appendToPrefix;  // the output file holds the prefix before the run
        int status;
        std::string err;
        std::vector<unsigned char> file;  // what the output file holds after it
    } cases[] = {
        // Standard output opened again by name would write the header through its own offset.
        {"-o /dev/stdout", R"(exec "$0" -q -o /dev/stdout "$1" > "$2")", false, 0, "", ref},
        {"-o /proc/self/fd/1", R"(exec "$0" -q -o /proc/self/fd/1 "$1" > "$2")", false, 0, "", ref},
        {"-o /dev/stderr", R"(exec "$0" -q -o /dev/stderr "$1" 2> "$2")", false, 2, "", {}},
        {"-o /dev/null 2> /dev/null", R"(exec "$0" -q -o /dev/null "$1" 2> /dev/null)", false, 0, "", {}},
        // A closed descriptor is not handed to the diagnostics (or anything else).
        {"standard error closed", R"(exec "$0" -q -o - "$1" > "$2" 2>&-)", false, 0, "", ref},
        {"standard error closed, -v", R"(exec "$0" -q -v -o - "$1" > "$2" 2>&-)", false, 0, "", ref},
        {"all three closed but the output", R"(exec "$0" -q -o - "$1" > "$2" 2>&- <&-)", false, 0, "", ref},
        {"standard output closed, -o FILE", R"(exec "$0" -q -o "$2" "$1" >&-)", false, 0, "", ref},
        {"standard output closed, -o -", R"(exec "$0" -q -o - "$1" >&-)", false, 1, closed, {}},
        {"standard output closed, --raw", R"(exec "$0" -q --raw "$1" >&-)", false, 1, closed, {}},
        {"standard output closed, --info", R"(exec "$0" --info "$1" >&-)", false, 1, closed, {}},
        // The header is patched where it began; an appending descriptor cannot go back.
        {"after other output", R"({ printf abcdef; exec "$0" -q -o - "$1"; } > "$2")", false, 0, "",
         after(ref)},
        {"appended", R"(exec "$0" -q -o - "$1" >> "$2")", true, 0, "", after(unpatched)},
        // A failed write is exit 1, reported once.
        {"--info on a full disk", R"(exec "$0" --info "$1" > /dev/full)", false, 1, full, {}},
        {"--raw on a full disk", R"(exec "$0" -q --raw "$1" > /dev/full)", false, 1, full, {}},
        {"-o - on a full disk", R"(exec "$0" -q -o - "$1" > /dev/full)", false, 1, full, {}},
        {"-o /dev/full",
         R"(exec "$0" -q -o /dev/full "$1")",
         false,
         1,
         "sorvil-play: /dev/full: write error: No space left on device\n",
         {}},
        {"--help on a full disk", R"(exec "$0" --help > /dev/full)", false, 1, full, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(out.c_str());
        if (c.appendToPrefix) {
            ASSERT_TRUE(shell::write_file(out, prefix));
        }
        RunResult r = run({"/bin/sh", "-c", c.script, kPlayer, in, out});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        if (!c.file.empty()) {
            std::vector<unsigned char> got;
            ASSERT_TRUE(shell::read_file(out, got));
            EXPECT_TRUE(got == c.file) << got.size() << " bytes, not the expected " << c.file.size();
        }
    }
}

// Starts sorvil-play with standard input and output on /dev/null and its settings in config.
pid_t spawn_player(std::vector<std::string> argv, const std::string &config)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char *> args, envp;
    for (std::string &a : argv)
        args.push_back(&a[0]);
    args.push_back(nullptr);
    std::vector<std::string> environment{"XDG_CONFIG_HOME=" + config};
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0)
            environment.emplace_back(*e);
    environment.push_back("ASAN_OPTIONS=detect_leaks=0");  // FLTK's allocations, as in run()
    for (std::string &e : environment)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

TEST_F(Host, SignalsStopThePlayCleanly)
{
    // Enough of the same file, joined, to still be playing when the signal comes.
    std::vector<std::string> argv{kPlayer, "-q", "-o", dir + "/stopped.wav"};
    argv.insert(argv.end(), 2000, shell::fixture(kStereo48));
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        std::string out = dir + "/stopped.wav";
        std::string config = shell::make_temp_dir("host-config");
        unlink(out.c_str());
        pid_t pid = spawn_player(argv, config);
        ASSERT_GT(pid, 0);

        // Signalled once samples are being written, long before the end.
        struct stat st;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((stat(out.c_str(), &st) != 0 || st.st_size < 100000) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself";
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);

        // The sizes are patched to what was written, whole buffers...
        std::vector<unsigned char> data;
        ASSERT_TRUE(shell::read_file(out, data));
        WavHeader h = parse_wav(data);
        ASSERT_TRUE(h.ok);
        EXPECT_EQ(h.fileSize, 44 + size_t(h.dataSize));
        EXPECT_EQ(h.riffSize, h.dataSize + 36);
        EXPECT_EQ(h.dataSize % kFrameBytes, 0u);
        EXPECT_LT(h.dataSize, 2000u * 32 * kFrameBytes) << "stopped before the end";
        // ...and the plug-in was unloaded: a first run writes the settings file then.
        EXPECT_TRUE(shell::file_exists(config + "/Tambry/InpPlugin_Sorvil.preferences"));
    }
}

TEST_F(Host, SignalDuringALongSearchStopsAtOnce)
{
    // A program stream, then a hole of 512 GiB (sparse: no disk used) that the decode thread
    // searches for minutes while the host waits for the next frame.
    std::string in = dir + "/hole.vob", out = dir + "/hole.wav";
    std::vector<unsigned char> stream;
    ASSERT_TRUE(shell::read_file(shell::fixture("ps_vob.vob"), stream));
    int fd = open(in.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, stream.data(), stream.size()), ssize_t(stream.size()));
    ASSERT_EQ(ftruncate(fd, off_t(stream.size()) + (off_t(512) << 30)), 0);
    close(fd);
    std::string config = shell::make_temp_dir("host-config");
    pid_t pid = spawn_player({kPlayer, "-q", "-o", out, in}, config);
    ASSERT_GT(pid, 0);

    // Once the output exists the stream's frames are decoded in a moment; then the search runs.
    struct stat st;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (stat(out.c_str(), &st) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(pid, SIGINT);
    int status = 0;
    pid_t ended = 0;
    until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ended != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        unlink(in.c_str());
        FAIL() << "still searching 5 s after the signal";
    }
    unlink(in.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
    std::vector<unsigned char> data;
    ASSERT_TRUE(shell::read_file(out, data));
    WavHeader h = parse_wav(data);
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.fileSize, 44 + size_t(h.dataSize));
    EXPECT_EQ(h.riffSize, h.dataSize + 36);
    EXPECT_GT(h.dataSize, 0u);
    EXPECT_EQ(h.dataSize % kFrameBytes, 0u);
    EXPECT_TRUE(shell::file_exists(config + "/Tambry/InpPlugin_Sorvil.preferences"));
}

}  // namespace
