// Program streams by their time stamps, through the host contract: the song length against
// ffprobe's and against the decoded frames, whatever the muxer; seeking by time, lined up with
// the full decode by cross-correlation; and time stamps that make no sense.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/output_frame.h"
#include "support/plugin_host.h"
#include "support/ffmpeg.h"

namespace {

class ProgramStreamTimes : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(plugin.get(), nullptr) << plugin.Error(); }

    bool Start(const std::string &path)
    {
        memset(&info, 0, sizeof info);
        return plugin->InitPlaying(path.c_str(), &info);
    }

    int Next(std::vector<int16_t> *append = nullptr)
    {
        char *buffer = nullptr;
        int n = plugin->GetAudio(&buffer, kFrameBytes);
        if (n == kFrameBytes && append) {
            const int16_t *s = reinterpret_cast<const int16_t *>(buffer);
            append->insert(append->end(), s, s + kFrameBytes / 2);
        }
        return n;
    }

    // Every sample of the file, without seeking; the number of frames to frames when given.
    std::vector<int16_t> DecodeAll(const std::string &path, int *frames = nullptr)
    {
        std::vector<int16_t> pcm;
        int n = 0;
        if (Start(path)) {
            while (Next(&pcm) == kFrameBytes)
                ++n;
            plugin->CleanupPlaying();
        }
        if (frames)
            *frames = n;
        return pcm;
    }

    shell::LoadedPlugin plugin;
    PlayerInfoStruct info;
    shell::Watchdog watchdog{600, "program stream time test"};
};

bool ffmpeg(const std::string &args)
{
    std::string out;
    return sig::run_capture("ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " 2>&1", out);
}

// ffprobe's duration of the file (the container's), in ms; -1 when it gives none.
double ffprobe_ms(const std::string &path)
{
    std::string out;
    if (!sig::run_capture(
            "ffprobe -v error -show_entries format=duration -of csv=p=0 " + sig::shell_quote(path), out))
        return -1;
    return atof(out.c_str()) * 1000;
}

const char kVideo[] = "-f lavfi -i testsrc=size=160x120:rate=25 ";
const char kExact[] = " -fflags +bitexact -flags:v +bitexact -flags:a +bitexact ";

TEST_F(ProgramStreamTimes, LengthIsWithinOnePercentOfFfprobes)
{
    if (!sig::have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    std::string dir = shell::make_temp_dir("ps-length");
    const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=48000 ";
    const std::string tone2 = "-f lavfi -i sine=frequency=660:sample_rate=48000 ";
    struct Made {
        const char *name;
        std::string args;
    } made[] = {
        {"dvd.vob",
         kVideo + tone + "-t 16 -map 0:v -map 1:a -c:v mpeg2video -b:v 100k -c:a ac3 -b:a 192k -f dvd"},
        {"vob.vob",
         kVideo + tone + "-t 16 -map 0:v -map 1:a -c:v mpeg2video -b:v 100k -c:a ac3 -b:a 96k -f vob"},
        {"system.mpg",
         kVideo + tone + "-t 16 -map 0:v -map 1:a -c:v mpeg1video -b:v 100k -c:a ac3 -b:a 128k -f mpeg"},
        {"mp2_first.vob",
         kVideo + tone + tone2 +
             "-t 16 -map 0:v -map 1:a -map 2:a -c:v mpeg2video -b:v 100k -c:a:0 mp2 -c:a:1 ac3 "
             "-b:a:1 96k -f vob"},
        {"two.vob",
         kVideo + tone + tone2 +
             "-t 16 -map 0:v -map 1:a -map 2:a -c:v mpeg2video -b:v 100k -c:a ac3 -b:a 96k -f dvd"},
    };
    std::vector<std::string> paths;
    for (const Made &m : made) {
        std::string path = dir + "/" + m.name;
        ASSERT_TRUE(ffmpeg(m.args + kExact + sig::shell_quote(path))) << m.args;
        paths.push_back(path);
    }
    paths.push_back(shell::fixture("vob_big.vob"));    // over 1 MiB
    paths.push_back(shell::fixture("ps_only81.vob"));  // its one AC-3 track is 0x81
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        int frames = 0;
        DecodeAll(path, &frames);
        ASSERT_GT(frames, 0);
        ASSERT_TRUE(Start(path));
        const double played = frames * 1536000.0 / info.SongSampleRate;
        const double probed = ffprobe_ms(path);
        EXPECT_EQ(info.InfoKind, 4);
        EXPECT_NEAR(info.SongLength, probed, probed / 100) << "ffprobe";
        EXPECT_NEAR(info.SongLength, played, 1536000.0 / info.SongSampleRate) << "frames played";
        plugin->CleanupPlaying();
        printf("%-14s length %6d ms, ffprobe %8.1f ms, played %8.1f ms\n",
               path.substr(path.rfind('/') + 1).c_str(), info.SongLength, probed, played);
    }
    for (const Made &m : made)
        remove((dir + "/" + m.name).c_str());
    rmdir(dir.c_str());
}

// The same AC-3 stream muxed as an MPEG-1 system stream, as a VOB and left raw: the lengths
// agree, and the first two play alike (the raw one through its own length rule).
TEST_F(ProgramStreamTimes, SystemStreamsOfBothKindsHaveTheSameLength)
{
    for (const char *name : {"mpeg1_noise.mpg", "mpeg1_noise.vob", "ps_mpeg1.mpg"}) {
        SCOPED_TRACE(name);
        int frames = 0;
        DecodeAll(shell::fixture(name), &frames);
        ASSERT_TRUE(Start(shell::fixture(name)));
        EXPECT_EQ(info.SongLength, frames * 32);
        plugin->CleanupPlaying();
    }
}

// Time stamps all zero, decreasing, wrapping past 33 bits, or left out: the length falls back
// on the packs' clock and stays within reach of the truth; seeks go by the file's size, and
// every play ends.
TEST_F(ProgramStreamTimes, HostileTimeStampsGiveASaneLength)
{
    for (const char *name : {"pts_zero.vob", "pts_decreasing.vob", "pts_wrapping.vob", "pts_missing.vob"}) {
        SCOPED_TRACE(name);
        std::string path = shell::fixture(name);
        int frames = 0;
        DecodeAll(path, &frames);
        EXPECT_EQ(frames, 63);  // what the stream holds, time stamps or not
        ASSERT_TRUE(Start(path));
        EXPECT_GE(info.SongLength, 0);
        EXPECT_LE(info.SongLength, 2 * 63 * 32);
        const int32_t length = info.SongLength;
        plugin->CleanupPlaying();

        for (long target : {0L, long(length / 2), long(length) - 100, long(length) + 100}) {
            ASSERT_TRUE(Start(path));
            ASSERT_EQ(Next(), kFrameBytes);
            plugin->JumpTo(target);
            int n = 0;
            while (Next() == kFrameBytes)
                ++n;
            EXPECT_LE(n, 63);
            // Without usable time stamps a seek goes to the place in proportion to the length.
            if (target == length / 2) {
                EXPECT_GE(n, 63 / 5) << target;
                EXPECT_LE(n, 63 * 4 / 5) << target;
            }
            plugin->CleanupPlaying();
        }
    }
}

// One damaged pack clock among sane time stamps: the length is still the stamps', and a seek
// lands where it would in the intact stream.
TEST_F(ProgramStreamTimes, OneDamagedPackClockKeepsTheLength)
{
    const std::string intact = shell::fixture("vob_big.vob");
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(shell::read_file(intact, bytes));
    ASSERT_TRUE(Start(intact));
    const int32_t length = info.SongLength;
    plugin->CleanupPlaying();
    ASSERT_GT(length, 5000);
    const unsigned char pack[4] = {0, 0, 1, 0xBA};
    const size_t first = size_t(std::search(bytes.begin(), bytes.end(), pack, pack + 4) - bytes.begin());
    const size_t last = size_t(std::find_end(bytes.begin(), bytes.end(), pack, pack + 4) - bytes.begin());
    // MPEG-2 pack clocks with their marker bits: 0, and all ones.
    const unsigned char zero[6] = {0x44, 0x00, 0x04, 0x00, 0x04, 0x01};
    const unsigned char ones[6] = {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        const char *what;
        size_t pack;
        const unsigned char *clock;
    } const cases[] = {{"last clock 0", last, zero},
                       {"last clock at its top", last, ones},
                       {"first clock at its top", first, ones}};
    const std::string path = std::string(SORVIL_TEST_TMP) + "/damaged_clock.vob";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> damaged = bytes;
        std::copy(c.clock, c.clock + 6, damaged.begin() + long(c.pack) + 4);
        ASSERT_TRUE(shell::write_file(path, damaged));
        ASSERT_TRUE(Start(path));
        EXPECT_EQ(info.SongLength, length);
        ASSERT_EQ(Next(), kFrameBytes);
        plugin->JumpTo(1000);
        int n = 0;
        while (Next() == kFrameBytes)
            ++n;
        EXPECT_NEAR(n, (length - 1000) / 32, 2);
        plugin->CleanupPlaying();
    }
    remove(path.c_str());
}

// The offset (in stereo frames) of the window that best matches b in a, searched over
// [from, to); normalised cross-correlation of the left channel.
long best_offset(const std::vector<int16_t> &a, const std::vector<int16_t> &b, long from, long to,
                 double *score)
{
    const long window = 4096;
    if (from < 0)
        from = 0;
    long frames = long(a.size() / 2);
    if (to > frames - window)
        to = frames - window;
    double bb = 0;
    for (long i = 0; i < window; ++i)
        bb += double(b[2 * i]) * b[2 * i];
    auto corr = [&](long o) {
        double ab = 0, aa = 0;
        for (long i = 0; i < window; ++i) {
            double x = a[2 * (o + i)];
            ab += x * b[2 * i];
            aa += x * x;
        }
        return ab / std::sqrt(aa * bb + 1);
    };
    long best = from;
    double top = -2;
    for (long o = from; o < to; o += 8) {
        double c = corr(o);
        if (c > top) {
            top = c;
            best = o;
        }
    }
    for (long o = best - 8; o <= best + 8; ++o) {
        if (o < from || o >= to)
            continue;
        double c = corr(o);
        if (c > top) {
            top = c;
            best = o;
        }
    }
    *score = top;
    return best;
}

TEST_F(ProgramStreamTimes, SeekLinesUpWithTheFullDecode)
{
    if (!sig::have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    std::string dir = shell::make_temp_dir("ps-seek");
    std::string path = dir + "/noise.vob";
    ASSERT_TRUE(ffmpeg(std::string(kVideo) +
                       "-f lavfi -i anoisesrc=color=pink:sample_rate=48000:amplitude=0.3:seed=11 -t 40 "
                       "-map 0:v -map 1:a -c:v mpeg2video -b:v 100k -c:a ac3 -b:a 192k -ac 2" +
                       kExact + "-f dvd " + sig::shell_quote(path)));
    std::vector<int16_t> full = DecodeAll(path);
    ASSERT_GT(full.size(), size_t(39 * 48000 * 2));

    // Twenty targets over the stream, visited out of order: forward and back, near both ends.
    const long targets[] = {20000, 35500, 1000,  39000, 5000, 12345, 38000, 250,   27000, 9000,
                            31000, 64,    16000, 24000, 2500, 33300, 7000,  18500, 29000, 14000};
    ASSERT_TRUE(Start(path));
    const int32_t length = info.SongLength;
    const int bufferMs = 1536000 / info.SongSampleRate;
    ASSERT_EQ(Next(), kFrameBytes);
    printf("%8s %8s %8s %8s\n", "target", "reported", "found", "score");
    for (long target : targets) {
        SCOPED_TRACE(target);
        ASSERT_LT(target, length);
        plugin->JumpTo(target);
        std::vector<int16_t> got;
        ASSERT_EQ(Next(&got), kFrameBytes);
        const int32_t reported = info.CurrentTime - bufferMs;  // the start of the frame
        for (int i = 0; i < 2 && Next(&got) == kFrameBytes; ++i) {
        }
        double score = 0;
        long at = best_offset(full, got, target * 48 - 24000, target * 48 + 24000, &score);
        const double found_ms = at / 48.0;
        printf("%8ld %8d %8.1f %8.4f\n", target, reported, found_ms, score);
        EXPECT_GT(score, 0.99);
        EXPECT_NEAR(found_ms, target, 32) << "the first frame played";
        EXPECT_NEAR(found_ms, reported, 1) << "the time reported for it";
    }
    // Past the end: the stream ends.
    plugin->JumpTo(length + 500);
    EXPECT_EQ(Next(), 0);
    plugin->CleanupPlaying();
    remove(path.c_str());
    rmdir(dir.c_str());
}

}  // namespace
