// AC-3 in MPEG transport streams, made by ffmpeg from our fixtures with a video stream beside
// two AC-3 tracks: the ATSC form, the DVB form, M2TS, one whose clock wraps, and two programs. Each track
// plays, through sorvil-play, exactly as ffmpeg's copy of its frames does, with its length and its seeks;
// reception damage (lost packets, packets marked damaged, flipped bytes, a map that changes,
// a clock that jumps, a file cut mid-packet) never crashes, hangs or plays louder than intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder/output_frame.h"
#include "demux/ts_scan.h"
#include "support/damage.h"
#include "support/ffmpeg.h"
#include "support/plugin_host.h"
#include "support/snr.h"

namespace {

using shell::play;
using sig::ffmpeg;
using sig::shell_quote;
using Bytes = std::vector<unsigned char>;

std::string info_value(const std::string &info, const std::string &key)
{
    const size_t at = info.find(key + "=");
    if (at == std::string::npos)
        return std::string();
    const size_t end = info.find('\n', at);
    return info.substr(at + key.size() + 1, end - at - key.size() - 1);
}

std::vector<int16_t> samples(const std::string &pcm)
{
    std::vector<int16_t> out(pcm.size() / 2);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = int16_t(uint8_t(pcm[2 * i]) | uint8_t(pcm[2 * i + 1]) << 8);
    return out;
}

constexpr size_t kFrame = 2 * 1536;  // 16-bit samples of one AC-3 frame's stereo output

// Frames of got more than 1 dB louder (RMS) than the same frame of want, as the damage tests
// count them; the frames past the shorter output are not compared.
int louder_frames(const std::string &got, const std::string &want)
{
    const std::vector<int16_t> a = samples(got), b = samples(want);
    int louder = 0;
    for (size_t at = 0; at + kFrame <= a.size() && at + kFrame <= b.size(); at += kFrame) {
        double ea = 0, eb = 0;
        for (size_t i = at; i < at + kFrame; i++) {
            ea += double(a[i]) * a[i];
            eb += double(b[i]) * b[i];
        }
        if (ea > eb * 1.2589 + kFrame)  // 1 dB, and a floor of one LSB RMS
            louder++;
    }
    return louder;
}

// The SNR of got against want from want's frame `first` on.
double snr_from_frame(const std::string &got, const std::string &want, size_t first)
{
    const std::vector<int16_t> a = samples(got), b = samples(want);
    sig::SnrSum s;
    for (size_t i = 0; i < a.size() && first * kFrame + i < b.size(); ++i)
        s.add(b[first * kFrame + i], a[i]);
    return s.db();
}

int pid_of(const unsigned char *p) { return (p[1] & 0x1F) << 8 | p[2]; }

// Four seconds of a 3/2+LFE track (eng) and a 2/0 noise track (fra), their frames the
// fixtures' repeated, and 25 frames a second of video.
class TransportStream : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!sig::have_ffmpeg())
            return;
        dir = shell::make_temp_dir("transport");
        const std::string f0 = shell::fixture("a3_2_lfe_48k_448.ac3"),
                          f1 = shell::fixture("a2_0_noise_48k_192.ac3");
        for (int t = 0; t < 2; ++t) {
            Bytes one = shell::file_bytes(t == 0 ? f0 : f1), four;
            for (int k = 0; k < 4; ++k)
                four.insert(four.end(), one.begin(), one.end());
            shell::write_file(raw(t), four);
        }
        const std::string in = "-f lavfi -i testsrc=size=64x48:rate=25 -i " + shell_quote(raw(0)) + " -i " +
                               shell_quote(raw(1)) +
                               " -map 0:v -map 1:a -map 2:a -t 4.2 -c:v mpeg2video -b:v 200k -c:a copy "
                               "-metadata:s:a:0 language=eng -metadata:s:a:1 language=fra ";
        made = ffmpeg(in + "-f mpegts " + shell_quote(form("atsc.ts")));
        made += ffmpeg(in + "-mpegts_flags system_b -f mpegts " + shell_quote(form("dvb.ts")));
        made += ffmpeg(in + "-mpegts_m2ts_mode 1 -f mpegts " + shell_quote(form("bluray.m2ts")));
        // The same programme under other PIDs, and with its clock 50 s later.
        made += ffmpeg(in + "-mpegts_start_pid 0x300 -f mpegts " + shell_quote(form("moved.ts")));
        made += ffmpeg(in + "-output_ts_offset 50 -f mpegts " + shell_quote(form("later.ts")));
        // Two programs, each with one track; the first program's is listed first, though its
        // PID is the higher.
        made += ffmpeg("-i " + shell_quote(raw(1)) + " -i " + shell_quote(raw(0)) +
                       " -map 0:a -map 1:a -c copy -metadata:s:a:0 language=fra -metadata:s:a:1 language=eng "
                       "-program program_num=7:st=1 -program program_num=9:st=0 -f mpegts " +
                       shell_quote(form("programs.ts")));
        // Its clock wraps (33 bits at 90 kHz) a second and a half in.
        made += ffmpeg(in + "-output_ts_offset 95441.5 -f mpegts " + shell_quote(form("wrap.ts")));
        for (int t = 0; t < 2; ++t) {
            intact[t] = play({"--raw", raw(t)}).out;
            made += ffmpeg("-i " + shell_quote(form("atsc.ts")) + " -map 0:a:" + std::to_string(t) +
                           " -c copy -f ac3 " + shell_quote(form("track" + std::to_string(t) + ".ac3")));
        }
    }

    void SetUp() override
    {
        if (!sig::have_ffmpeg())
            GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
        ASSERT_EQ("", made);
    }

    static std::string raw(int track) { return dir + "/long" + std::to_string(track) + ".ac3"; }
    static std::string form(const std::string &name) { return dir + "/" + name; }

    static std::string dir;
    static std::string made;  // ffmpeg's complaints
    static std::string intact[2];
};

std::string TransportStream::dir;
std::string TransportStream::made;
std::string TransportStream::intact[2];

TEST_F(TransportStream, EachTrackOfEachFormPlaysAsItsFrames)
{
    for (int t = 0; t < 2; ++t) {
        // ffmpeg's copy of the track's frames is the track as it was muxed.
        EXPECT_TRUE(shell::file_bytes(raw(t)) ==
                    shell::file_bytes(form("track" + std::to_string(t) + ".ac3")));
        ASSERT_EQ(intact[t].size(), 128 * kFrame * 2);
    }
    const std::string raw_length = info_value(play({"--info", raw(0)}).out, "song_length_ms");
    for (const char *name : {"atsc.ts", "dvb.ts", "bluray.m2ts", "wrap.ts", "programs.ts"}) {
        SCOPED_TRACE(name);
        const std::string path = form(name);
        const std::string info = play({"--info", path}).out;
        EXPECT_EQ("1", info_value(info, "is_our"));
        EXPECT_EQ(std::string(name) == "bluray.m2ts" ? "m2ts" : "mpeg-ts", info_value(info, "container"));
        EXPECT_NE(std::string::npos,
                  info.find(" lang=eng mode=3/2 lfe=1 sample_rate=48000 bit_rate=448 current=1"))
            << info;
        EXPECT_NE(std::string::npos, info.find(" lang=fra mode=2/0 lfe=0 sample_rate=48000 bit_rate=192\n"))
            << info;
        EXPECT_NEAR(atoi(info_value(info, "song_length_ms").c_str()), atoi(raw_length.c_str()), 32);
        for (int t = 0; t < 2; ++t) {
            SCOPED_TRACE(t);
            const shell::RunResult got = play({"--raw", "--track", std::to_string(t + 1), path});
            EXPECT_EQ(0, got.status) << got.err;
            EXPECT_TRUE(got.out == intact[t]) << "differs from the track's own frames";
        }
        EXPECT_TRUE(play({"--raw", "--alang", "fr", path}).out == intact[1]);
    }
}

// A seek plays first the frame that holds the target, as in a program stream: lined up with
// the full decode (within the dither, which depends on how far the decode ran ahead).
TEST_F(TransportStream, SeekStartsAtTheFrameThatHoldsTheTarget)
{
    for (const char *name : {"atsc.ts", "bluray.m2ts", "wrap.ts"})
        for (int t = 0; t < 2; ++t)
            for (int target : {0, 400, 1700, 3000, 4050}) {
                SCOPED_TRACE(std::string(name) + " track " + std::to_string(t + 1) + " at " +
                             std::to_string(target));
                const shell::RunResult got = play({"--raw", "--track", std::to_string(t + 1), "--seek",
                                                   std::to_string(target) + "ms", form(name)});
                ASSERT_EQ(0, got.status) << got.err;
                const size_t held = size_t(target / 32);
                EXPECT_EQ(got.out.size(), intact[t].size() - held * kFrame * 2);
                EXPECT_GT(snr_from_frame(got.out, intact[t], held), 10);
                if (held > 0) {
                    EXPECT_LT(snr_from_frame(got.out, intact[t], held - 1), 3) << "a frame early";
                }
            }
}

// The PMT section in a packet, its first AC-3 stream moved to a PID that carries nothing.
Bytes map_to_missing_pid(Bytes d)
{
    for (size_t at = 0; at + 188 <= d.size(); at += 188) {
        unsigned char *p = &d[at];
        if (pid_of(p) != 0x1000 || !(p[1] & 0x40))
            continue;
        unsigned char *s = p + 5 + p[4];
        const int length = 3 + ((s[1] & 0x0F) << 8 | s[2]);
        int es = 12 + ((s[10] & 0x0F) << 8 | s[11]);
        while (es + 5 <= length - 4 && ((s[es + 1] & 0x1F) << 8 | s[es + 2]) != 0x101)
            es += 5 + ((s[es + 3] & 0x0F) << 8 | s[es + 4]);
        s[es + 1] = uint8_t(0xE0 | 0x12);
        s[es + 2] = 0x34;
        const uint32_t crc = ts_crc32(s, length - 4);
        for (int k = 0; k < 4; ++k)
            s[length - 4 + k] = uint8_t(crc >> (24 - 8 * k));
    }
    return d;
}

TEST_F(TransportStream, ReceptionDamageIsNeverLouderThanIntact)
{
    const Bytes ts = shell::file_bytes(form("atsc.ts"));
    const Bytes moved = shell::file_bytes(form("moved.ts")), later = shell::file_bytes(form("later.ts"));
    ASSERT_GT(ts.size(), 300000u);
    const size_t half = ts.size() / 188 / 2 * 188;
    auto each_audio_packet = [&](Bytes d, int every, auto change) {
        int n = 0;
        for (size_t at = d.size() / 3 / 188 * 188; at + 188 <= d.size(); at += 188)
            if (pid_of(&d[at]) == 0x101 && n++ % every == 0)
                change(&d[at]);
        return d;
    };
    auto join = [&](const Bytes &second) {
        Bytes d(ts.begin(), ts.begin() + half);
        d.insert(d.end(), second.begin() + half, second.end());
        return d;
    };
    struct Case {
        const char *what;
        Bytes bytes;
        int least_frames;  // of the 128
        int track;         // the track it plays as, when exactly
    } cases[] = {
        {"packets lost",
         [&] {
             Bytes d;
             int n = 0;
             for (size_t at = 0; at + 188 <= ts.size(); at += 188)
                 if (pid_of(&ts[at]) != 0x101 || at < ts.size() / 3 || n++ % 9 != 0)
                     d.insert(d.end(), ts.begin() + at, ts.begin() + at + 188);
             return d;
         }(),
         120, -1},
        {"packets marked damaged, their payload noise",
         each_audio_packet(ts, 6,
                           [](unsigned char *p) {
                               p[1] |= 0x80;
                               for (int i = 20; i < 188; i += 3)
                                   p[i] ^= 0x5A;
                           }),
         120, -1},
        {"adaptation fields longer than the packet",
         each_audio_packet(ts, 5,
                           [](unsigned char *p) {
                               p[3] |= 0x30;
                               p[4] = 0xFF;
                           }),
         100, -1},
        {"bytes flipped", damage::flip_bytes(ts, 3000, 1024, 7), 100, -1},
        {"a burst of zeros", damage::zero_burst(ts, ts.size() / 2, 6000), 110, -1},
        {"the map changes its PIDs", join(moved), 120, -1},
        {"the clock jumps 50 s", join(later), 120, -1},
        {"starts inside a packet", Bytes(ts.begin() + 1000, ts.end()), 125, -1},
        {"stray bytes before the first packet",
         [&] {
             Bytes d(1000 + ts.size(), 0);
             std::copy(ts.begin(), ts.end(), d.begin() + 1000);
             return d;
         }(),
         128, 0},
        {"ends inside a packet", Bytes(ts.begin(), ts.begin() + half + 77), 60, -1},
        {"the map names a PID that is not there", map_to_missing_pid(ts), 128, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = form("damaged.ts");
        ASSERT_TRUE(shell::write_file(path, c.bytes));
        const shell::RunResult r = play({"--raw", path});
        EXPECT_EQ(0, r.status) << r.err;
        const int want = c.track < 0 ? 0 : c.track;
        EXPECT_EQ(0, louder_frames(r.out, intact[want]));
        EXPECT_GE(r.out.size() / (2 * kFrame), size_t(c.least_frames));
        EXPECT_LE(r.out.size() / (2 * kFrame), 134u) << "plays far longer than the stream";
        if (c.track >= 0) {
            EXPECT_TRUE(r.out == intact[c.track]);
        }
        printf("%-46s %4zu frames, %d louder\n", c.what, r.out.size() / (2 * kFrame),
               louder_frames(r.out, intact[want]));
    }
    // A packet marked damaged is never decoded, even when its bytes happen to be whole: the
    // frames it was part of are concealed.
    const std::string marked = form("marked.ts");
    ASSERT_TRUE(shell::write_file(marked, each_audio_packet(ts, 6, [](unsigned char *p) { p[1] |= 0x80; })));
    const shell::RunResult r = play({"--raw", marked});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(r.out.size(), intact[0].size());
    EXPECT_FALSE(r.out == intact[0]) << "the marked packets' payload was decoded";
    EXPECT_EQ(0, louder_frames(r.out, intact[0]));
}

// Through the plug-in's slots: the tracks listed with their PIDs and languages, and a switch
// while playing goes on with the other track from where the play was.
TEST_F(TransportStream, SwitchWhilePlayingGoesOnWithTheOtherTrack)
{
    shell::LoadedPlugin plugin;
    ASSERT_NE(plugin.get(), nullptr) << plugin.Error();
    shell::Watchdog watchdog{120, "transport stream switch"};
    PlayerInfoStruct info = PlayerInfoStruct();
    ASSERT_TRUE(plugin->InitPlaying(form("dvb.ts").c_str(), &info));
    ASSERT_EQ(plugin->CountTracks(), 2);
    PlayerTrackInfo t;
    ASSERT_TRUE(plugin->GetTrackInfo(1, &t));
    EXPECT_EQ(t.Id, 0x102);
    EXPECT_EQ(t.ChannelMode, 2);
    EXPECT_EQ(plugin->CurrentTrack(), 0);
    std::string pcm;
    auto next = [&] {
        char *buffer = nullptr;
        const int n = plugin->GetAudio(&buffer, kFrameBytes);
        if (n == kFrameBytes)
            pcm.append(buffer, size_t(n));
        return n;
    };
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(next(), kFrameBytes);
    const int32_t at = info.CurrentTime;
    ASSERT_TRUE(plugin->SelectTrack(1));
    int frames = 20;
    while (next() == kFrameBytes)
        ++frames;
    EXPECT_EQ(frames, 128) << "the play goes on to the end from where it was";
    EXPECT_EQ(plugin->CurrentTrack(), 1);
    EXPECT_GE(info.CurrentTime, at + 100 * 32);
    // After the frame that fades out and the one that fades in, the other track's frames.
    const std::string after = pcm.substr(22 * 2 * kFrame);
    EXPECT_GT(snr_from_frame(after, intact[1], 22), 10);
    plugin->CleanupPlaying();
}

TEST_F(TransportStream, WithoutAc3ItIsNotOursAndEac3IsLeftAlone)
{
    const std::string path = form("mp2.ts");
    ASSERT_EQ("", ffmpeg("-f lavfi -i sine=d=0.5 -c:a mp2 -f mpegts " + shell_quote(path)));
    EXPECT_EQ("0", info_value(play({"--info", path}).out, "is_our"));
    const shell::RunResult r = play({"--raw", path});
    EXPECT_NE(0, r.status);
    EXPECT_EQ(0u, r.out.size());
    EXPECT_NE(std::string::npos, r.err.find("not an AC-3 stream")) << r.err;

    // E-AC-3 is another decoder's, in either form (ATSC's type 0x87, DVB's descriptor 0x7A):
    // of a file with both, only the AC-3 track is listed; a file of E-AC-3 alone is not ours.
    for (const char *flags : {"", "-mpegts_flags system_b "}) {
        SCOPED_TRACE(flags);
        const std::string both = form("eac3.ts"), alone = form("eac3-alone.ts");
        const std::string eac3 = "-f lavfi -i sine=d=0.5:sample_rate=48000 ";
        ASSERT_EQ("",
                  ffmpeg(eac3 + "-i " + shell_quote(raw(1)) + " -map 0:a -map 1:a -c:a:0 eac3 -c:a:1 copy " +
                         flags + "-f mpegts " + shell_quote(both)));
        ASSERT_EQ("", ffmpeg(eac3 + "-c:a eac3 " + flags + "-f mpegts " + shell_quote(alone)));
        const std::string info = play({"--info", both}).out;
        EXPECT_NE(std::string::npos, info.find("track=1 id=0x101 mode=2/0")) << info;
        EXPECT_EQ(std::string::npos, info.find("track=2")) << info;
        EXPECT_TRUE(play({"--raw", both}).out == intact[1]);
        EXPECT_EQ("0", info_value(play({"--info", alone}).out, "is_our"));
    }
}

}  // namespace
