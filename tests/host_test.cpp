// sorvil-play end to end: what --info reports, the WAV and raw output, joining several files,
// seeking, ALSA playback to the null device, and the exit status for each kind of failure.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/plugin_host.h"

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

    r = run({kPlayer, "--info", shell::fixture("vob_two.vob")});
    ASSERT_EQ(r.status, 0) << r.err;
    kv = key_values(r.out);
    EXPECT_EQ(kv["is_our"], "1");
    EXPECT_EQ(kv["info_kind"], "1");
    EXPECT_EQ(kv["song_length_ms"], "0");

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
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{kPlayer};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run(argv);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }

    // A bad file among good ones: the others are still played, the status tells.
    std::string out = dir + "/some.wav";
    RunResult r = run({kPlayer, "-q", "-o", out, shell::fixture(kStereo48), missing});
    EXPECT_EQ(r.status, 1);
    expect_wav(out, 48000, 32);
}

TEST_F(Host, PluginDiagnosticsOnlyWithVerbose)
{
    // The plug-in's own diagnostics (e.g. the queue's "could only supply" at the end of every
    // stream) are for -v; without it a person sees only the host's one-line messages.
    std::string text = dir + "/notes.ac3";
    ASSERT_TRUE(shell::write_file(text, std::vector<unsigned char>(3000, 'x')));
    std::string out = dir + "/v.wav";
    for (const std::string &file : {shell::fixture(kStereo48), text}) {
        SCOPED_TRACE(file);
        RunResult quiet = run({kPlayer, "-q", "-o", out, file});
        RunResult verbose = run({kPlayer, "-q", "-v", "-o", out, file});
        EXPECT_EQ(quiet.status, verbose.status);
        EXPECT_EQ(quiet.out, "");
        EXPECT_EQ(verbose.out, "");
        EXPECT_EQ(quiet.err.find("demux_buffer::"), std::string::npos) << quiet.err;
        EXPECT_NE(verbose.err.find("demux_buffer::"), std::string::npos) << verbose.err;
        if (quiet.status != 0) {
            EXPECT_EQ(quiet.err, "sorvil-play: " + text + ": not an AC-3 stream or program stream\n");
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
    size_t frames = h.dataSize / 6144;
    EXPECT_GE(frames, 1 + 32 - 16 - 3 - 2u);
    EXPECT_LE(frames, 1 + 32 - 13 - 3 + 2u);
}

TEST_F(Host, PlaysToTheAlsaNullDevice)
{
    RunResult r = run({kPlayer, "-q", "--device", "null", "--play", shell::fixture(kStereo48)});
    if (r.status == 1 && r.err.find("cannot open audio device") != std::string::npos)
        GTEST_SKIP() << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Host, ReservedWindowOptionsRun)
{
    // The window side is not built in yet: both return at once and the files still play.
    std::string out = dir + "/w.wav";
    RunResult r =
        run({kPlayer, "-q", "--about", "--prefs", "-o", out, shell::fixture(kStereo48)}, {"DISPLAY="});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_wav(out, 48000, 32);
}

}  // namespace
