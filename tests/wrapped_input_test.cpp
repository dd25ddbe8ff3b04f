// AC-3 wrapped in other files: a WAV of AC-3 (format 0x2000) and IEC 61937 bursts, raw or in
// a PCM WAV, made by ffmpeg from our fixtures. Each must play, through sorvil-play, exactly as
// the raw stream it carries, with the same length and the same seek; a WAV of PCM is refused;
// damaged wrappings never crash, hang or play louder than the intact file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/ffmpeg.h"
#include "support/plugin_host.h"

namespace {

using shell::play;
using sig::ffmpeg;
using sig::shell_quote;

std::string info_value(const std::string &path, const std::string &key)
{
    const shell::RunResult r = play({"--info", path});
    const size_t at = r.out.find(key + "=");
    if (at == std::string::npos)
        return std::string();
    const size_t end = r.out.find('\n', at);
    return r.out.substr(at + key.size() + 1, end - at - key.size() - 1);
}

std::vector<int16_t> samples(const std::string &pcm)
{
    std::vector<int16_t> out(pcm.size() / 2);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = int16_t(uint8_t(pcm[2 * i]) | uint8_t(pcm[2 * i + 1]) << 8);
    return out;
}

// Frames (1536 stereo samples) of got more than 1 dB louder (RMS) than the same frame of
// want, as the damage tests count them; the frames past the shorter output are not compared.
int louder_frames(const std::string &got, const std::string &want)
{
    const std::vector<int16_t> a = samples(got), b = samples(want);
    const size_t frame = 2 * 1536;
    int louder = 0;
    for (size_t at = 0; at + frame <= a.size() && at + frame <= b.size(); at += frame) {
        double ea = 0, eb = 0;
        for (size_t i = at; i < at + frame; i++) {
            ea += double(a[i]) * a[i];
            eb += double(b[i]) * b[i];
        }
        if (ea > eb * 1.2589 + frame)  // 1 dB, and a floor of one LSB RMS
            louder++;
    }
    return louder;
}

// The largest difference between two outputs of the same length; -1 when the lengths differ.
int largest_difference(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return -1;
    const std::vector<int16_t> x = samples(a), y = samples(b);
    int most = 0;
    for (size_t i = 0; i < x.size(); i++)
        most = std::max(most, std::abs(int(x[i]) - int(y[i])));
    return most;
}

class Wrapped : public testing::Test {
protected:
    void SetUp() override
    {
        if (!sig::have_ffmpeg())
            GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
        dir = shell::make_temp_dir("wrapped");
    }

    // The wrapped forms of a fixture, by name.
    struct Forms {
        std::string ac3, wav, spdif, spdif_wav;
    };
    Forms make(const std::string &fixture)
    {
        Forms f;
        f.ac3 = shell::fixture(fixture);
        const std::string base = dir + "/" + fixture;
        f.wav = base + ".wav";
        f.spdif = base + ".spdif";
        f.spdif_wav = base + ".spdif.wav";
        const std::string in = "-i " + shell_quote(f.ac3);
        EXPECT_EQ("", ffmpeg(in + " -c copy -f wav " + shell_quote(f.wav)));
        EXPECT_EQ("", ffmpeg(in + " -c copy -f spdif " + shell_quote(f.spdif)));
        const std::string rate = info_value(f.ac3, "sample_rate");
        EXPECT_EQ("", ffmpeg("-f s16le -ar " + rate + " -ac 2 -i " + shell_quote(f.spdif) +
                             " -c copy -f wav " + shell_quote(f.spdif_wav)));
        return f;
    }

    std::string dir;
};

TEST_F(Wrapped, EachFormPlaysAsTheRawStreamWithItsLength)
{
    for (const char *fixture : {"a2_0_48k_192.ac3", "a3_2_lfe_cpl_32k_192.ac3", "a1_0_lfe_44k_96.ac3"}) {
        SCOPED_TRACE(fixture);
        const Forms f = make(fixture);
        const shell::RunResult want = play({"--raw", f.ac3});
        ASSERT_EQ(0, want.status) << want.err;
        ASSERT_GT(want.out.size(), 0u);
        const std::string length = info_value(f.ac3, "song_length_ms");
        // Known by content too: the same files under a name that says nothing.
        const std::string plain = dir + "/" + fixture + ".bin";
        const std::string plain_wav = dir + "/" + fixture + ".dat";
        ASSERT_TRUE(shell::copy_file(f.spdif, plain));
        ASSERT_TRUE(shell::copy_file(f.wav, plain_wav));
        for (const std::string &path : {f.wav, f.spdif, f.spdif_wav, plain, plain_wav}) {
            SCOPED_TRACE(path);
            const shell::RunResult got = play({"--raw", path});
            EXPECT_EQ(0, got.status) << got.err;
            EXPECT_TRUE(want.out == got.out) << "output differs from the raw stream's";
            EXPECT_EQ("1", info_value(path, "is_our"));
            EXPECT_EQ(path == f.wav || path == plain_wav ? "wav" : "iec61937", info_value(path, "container"));
            // The bursts' length is the S/PDIF signal's, which rounds the same frames the
            // same way.
            EXPECT_EQ(length, info_value(path, "song_length_ms"));
            const shell::RunResult want_seek = play({"--raw", "--seek", "400ms", f.ac3});
            const shell::RunResult got_seek = play({"--raw", "--seek", "400ms", path});
            // A seek's dither depends on how far the decode had run ahead when it came: the
            // same frames, within the dither.
            const int difference = largest_difference(want_seek.out, got_seek.out);
            EXPECT_GE(difference, 0) << "a seek lands elsewhere than in the raw stream";
            EXPECT_LE(difference, 256) << "a seek lands elsewhere than in the raw stream";
        }
    }
}

TEST_F(Wrapped, WavOfOtherAudioIsRefused)
{
    const std::string pcm = dir + "/tone.wav";
    ASSERT_EQ("", ffmpeg("-f lavfi -i sine=d=0.5 -ac 2 " + shell_quote(pcm)));
    const shell::RunResult r = play({"--raw", pcm});
    EXPECT_NE(0, r.status);
    EXPECT_EQ(0u, r.out.size());
    EXPECT_NE(std::string::npos, r.err.find("not an AC-3 stream or program stream")) << r.err;
    EXPECT_EQ("0", info_value(pcm, "is_our"));
}

TEST_F(Wrapped, DamagedWrappingIsNeverLouderThanIntact)
{
    const Forms f = make("a2_0_noise_48k_192.ac3");
    const std::string intact = play({"--raw", f.ac3}).out;
    const std::vector<unsigned char> wav = shell::file_bytes(f.wav);
    const std::vector<unsigned char> spdif = shell::file_bytes(f.spdif);
    ASSERT_GT(wav.size(), 4096u);
    ASSERT_GT(spdif.size(), 4 * 6144u);
    auto set16 = [](std::vector<unsigned char> v, size_t at, unsigned value) {
        v[at] = uint8_t(value);
        v[at + 1] = uint8_t(value >> 8);
        return v;
    };
    auto set32 = [&](std::vector<unsigned char> v, size_t at, uint32_t value) {
        return set16(set16(v, at, value & 0xFFFF), at + 2, value >> 16);
    };
    struct Case {
        const char *what;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"wav cut inside its header", std::vector<unsigned char>(wav.begin(), wav.begin() + 30)},
        {"wav data size beyond the file", set32(wav, 4, 0xFFFFFFF0u)},
        {"wav cut inside a frame",
         std::vector<unsigned char>(wav.begin(), wav.begin() + wav.size() / 2 + 77)},
        {"wav chunk size that wraps", set32(wav, 16, 0xFFFFFFFFu)},
        {"burst length of 65535 bits", set16(spdif, 6144 + 6, 0xFFFF)},
        {"burst length of zero", set16(spdif, 2 * 6144 + 6, 0)},
        {"preamble broken", set16(spdif, 6144, 0)},
        {"bursts cut in a payload",
         std::vector<unsigned char>(spdif.begin(), spdif.begin() + 3 * 6144 + 101)},
        {"bursts shifted by a byte",
         [&] {
             std::vector<unsigned char> v(spdif);
             v.insert(v.begin() + 6144 + 500, 0x55);
             return v;
         }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir + "/damaged.spdif";
        ASSERT_TRUE(shell::write_file(path, c.bytes));
        const shell::RunResult r = play({"--raw", path});
        EXPECT_LT(r.status, 128) << r.err;  // no signal
        EXPECT_EQ(0, louder_frames(r.out, intact));
    }
}

}  // namespace
