// DVD program streams played end to end: the stereo output of each must equal, sample for
// sample, our decode of the raw AC-3 that ffmpeg extracted from substream 0x80, whatever the
// file is called, and the parser's summary must report the stream's contents exactly.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/driver.h"
#include "demux/demux_queue.h"
#include "support/plugin_host.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct Decoded {
    bool opened = false;
    int frames = 0;
    int rate = 0;
    int kbps = 0;
    std::vector<char> pcm;
    std::string out;
};

// The dither starts again with every stream opened, so both decodes get the same noise.
// Its transform overlaps a stream's first block with the tail of the block decoded last, and
// that tail depends on that block alone: decoding the reference once first puts both decodes
// on the same footing.
Decoded decode_with_driver(const std::string &path)
{
    Decoded d;
    CaptureStderr();
    d.opened = OpenAc3(path.c_str());
    if (d.opened) {
        d.rate = SampleRate;
        d.kbps = BitRate;
        char frame[kFrameBytes];
        for (int guard = 0; guard < 100000 && DecodeAc3(frame) == 0; ++guard) {
            d.pcm.insert(d.pcm.end(), frame, frame + kFrameBytes);
            ++d.frames;
        }
    }
    fflush(stdout);
    d.out = GetCapturedStderr();
    return d;
}

std::string read_text(const std::string &path)
{
    std::vector<unsigned char> data;
    shell::read_file(path, data);
    return std::string(data.begin(), data.end());
}

struct TempCopies {
    std::string dir = shell::make_temp_dir("vob");
    std::vector<std::string> made;

    std::string copy(const std::string &fixture, const std::string &name)
    {
        std::string path = dir + "/" + name;
        EXPECT_TRUE(shell::copy_file(shell::fixture(fixture), path)) << path;
        made.push_back(path);
        return path;
    }
    ~TempCopies()
    {
        for (const std::string &p : made)
            remove(p.c_str());
        rmdir(dir.c_str());
    }
};

TEST(VobPlayback, EveryStreamPlaysItsAc3SubstreamExactly)
{
    TempCopies tmp;
    struct Case {
        std::string path;
        const char *stream;  // the fixture whose .ac3 and .summary apply
    } cases[] = {
        {shell::fixture("vob_one.vob"), "vob_one"},
        {shell::fixture("vob_two.vob"), "vob_two"},    // 0x81 and padding are skipped
        {shell::fixture("vob_tiny.vob"), "vob_tiny"},  // one packet of audio
        {shell::fixture("vob_big.vob"), "vob_big"},    // 3/2 with LFE, over 1 MiB
        {shell::fixture("vob_tiny_hex.mpg"), "vob_tiny"},
        {tmp.copy("vob_one.vob", "VTS_01_1.VOB"), "vob_one"},
        {tmp.copy("vob_two.vob", "CLIP.M2V"), "vob_two"},
        {tmp.copy("vob_tiny.vob", "recording.dat"), "vob_tiny"},  // known by its pack start code
        {tmp.copy("vob_tiny_hex.mpg", "TINY_HEX.MPG"), "vob_tiny"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string ac3 = shell::fixture(std::string(c.stream) + ".ac3");
        decode_with_driver(ac3);
        Decoded want = decode_with_driver(ac3);
        ASSERT_TRUE(want.opened);
        ASSERT_EQ(shell::count_ac3_frames(ac3), want.frames);
        EXPECT_EQ(std::string::npos, want.out.find("TRAVEX"));

        Decoded got = decode_with_driver(c.path);
        ASSERT_TRUE(got.opened);
        EXPECT_EQ(want.rate, got.rate);
        EXPECT_EQ(want.kbps, got.kbps);
        EXPECT_EQ(want.frames, got.frames);
        EXPECT_TRUE(want.pcm == got.pcm) << "stereo output differs from the raw stream's";
        std::string summary = read_text(shell::fixture(std::string(c.stream) + ".summary"));
        ASSERT_FALSE(summary.empty());
        EXPECT_NE(std::string::npos, got.out.find(summary)) << got.out;
        EXPECT_EQ(nullptr, g_pInfile);
        EXPECT_EQ(nullptr, bs);
    }
}

// A play stopped in the middle of a program stream leaves the parser reset: the next program
// stream is read from its own start.
// An MPEG-1 system stream (12-byte packs, MPEG-1 packet headers) plays exactly as the same
// AC-3 stream muxed as a VOB, and as the raw stream itself.
TEST(VobPlayback, SystemStreamPlaysAsTheSameStreamInAVob)
{
    std::string ac3 = shell::fixture("mpeg1_noise.ac3");
    decode_with_driver(ac3);
    Decoded want = decode_with_driver(ac3);
    ASSERT_TRUE(want.opened);
    ASSERT_EQ(63, want.frames);
    for (const char *name : {"mpeg1_noise.mpg", "mpeg1_noise.vob"}) {
        SCOPED_TRACE(name);
        decode_with_driver(ac3);
        Decoded got = decode_with_driver(shell::fixture(name));
        ASSERT_TRUE(got.opened);
        EXPECT_EQ(want.frames, got.frames);
        EXPECT_TRUE(want.pcm == got.pcm);
        EXPECT_NE(std::string::npos, got.out.find("total bytes = 24192\n")) << got.out;
    }
    // With MPEG-1 video beside it (packets with both time stamps).
    Decoded with_video = decode_with_driver(shell::fixture("ps_mpeg1.mpg"));
    EXPECT_EQ(47, with_video.frames);
}

TEST(VobPlayback, StoppedStreamLeavesNothingForTheNext)
{
    decode_with_driver(shell::fixture("vob_two.ac3"));
    Decoded whole = decode_with_driver(shell::fixture("vob_two.ac3"));
    ASSERT_TRUE(OpenAc3(shell::fixture("vob_one.vob").c_str()));
    char frame[kFrameBytes];
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(0, DecodeAc3(frame));
    CloseAc3();
    EXPECT_EQ(nullptr, g_pInfile);
    // The raw stream only restores the transform's tail; it leaves the parser alone.
    decode_with_driver(shell::fixture("vob_two.ac3"));
    Decoded next = decode_with_driver(shell::fixture("vob_two.vob"));
    EXPECT_EQ(whole.frames, next.frames);
    EXPECT_TRUE(whole.pcm == next.pcm);
}

int open_descriptors()
{
    int n = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr)
            ++n;
        closedir(dir);
    }
    return n;
}

class VobPlugin : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(plugin.get(), nullptr) << plugin.Error(); }

    bool Start(const std::string &path)
    {
        memset(&info, 0, sizeof info);
        return plugin->InitPlaying(path.c_str(), &info);
    }

    // Plays the raw stream through, leaving the transform's tail as a decode of it does.
    void Prime(const std::string &ac3)
    {
        CaptureStderr();
        bool started = Start(ac3);
        std::vector<char> pcm;
        if (started)
            Drain(pcm);
        plugin->CleanupPlaying();
        fflush(stdout);
        GetCapturedStderr();
        ASSERT_TRUE(started);
    }

    // Takes buffers until the end (at most limit), appending them to pcm.
    int Drain(std::vector<char> &pcm, int limit = 100000)
    {
        int n = 0;
        char *buffer = nullptr;
        while (n < limit && plugin->GetAudio(&buffer, kFrameBytes) == kFrameBytes) {
            pcm.insert(pcm.end(), buffer, buffer + kFrameBytes);
            ++n;
        }
        return n;
    }

    shell::LoadedPlugin plugin;
    PlayerInfoStruct info;
    shell::Watchdog watchdog{120, "program stream playback"};
};

TEST_F(VobPlugin, CapitalisedDvdFilePlaysThroughTheHost)
{
    TempCopies tmp;
    std::string path = tmp.copy("vob_one.vob", "VTS_01_1.VOB");
    decode_with_driver(shell::fixture("vob_one.ac3"));
    Decoded want = decode_with_driver(shell::fixture("vob_one.ac3"));
    ASSERT_TRUE(plugin->IsOur(path.c_str()));

    Prime(shell::fixture("vob_one.ac3"));
    CaptureStderr();
    ASSERT_TRUE(Start(path));
    std::vector<char> pcm;
    int frames = Drain(pcm);
    plugin->CleanupPlaying();
    fflush(stdout);
    std::string out = GetCapturedStderr();

    EXPECT_EQ(48000, info.SongSampleRate);
    EXPECT_EQ(want.kbps, info.SongBitRate);
    EXPECT_EQ(want.frames, frames);
    EXPECT_TRUE(want.pcm == pcm);
    EXPECT_NE(std::string::npos, out.find(read_text(shell::fixture("vob_one.summary"))));
}

// The decoder dithers the mantissas it is given no bits for: frames decoded after a seek
// match the full decode's closely, not exactly.
double match_db(const char *a, const char *b)
{
    const int16_t *x = reinterpret_cast<const int16_t *>(a);
    const int16_t *y = reinterpret_cast<const int16_t *>(b);
    double signal = 0, noise = 0;
    for (int i = 0; i < kFrameBytes / 2; i++) {
        signal += double(x[i]) * x[i];
        noise += double(x[i] - y[i]) * (x[i] - y[i]);
    }
    return 10 * std::log10((signal + 1) / (noise + 1));
}

// A program stream seeks by its time stamps: a jump ahead plays on from the frame at the
// target, and a jump to the start plays the file once more from its beginning.
TEST_F(VobPlugin, JumpToGoesToTheFrameAtTheTarget)
{
    decode_with_driver(shell::fixture("vob_big.ac3"));
    Decoded want = decode_with_driver(shell::fixture("vob_big.ac3"));
    const int one_frames = decode_with_driver(shell::fixture("vob_one.ac3")).frames;
    Prime(shell::fixture("vob_big.ac3"));
    CaptureStderr();

    ASSERT_TRUE(Start(shell::fixture("vob_big.vob")));
    EXPECT_EQ(want.frames * 32, info.SongLength);
    std::vector<char> pcm;
    ASSERT_EQ(10, Drain(pcm, 10));
    plugin->JumpTo(3000);
    EXPECT_EQ(3000, info.CurrentTime);
    std::vector<char> after;
    ASSERT_EQ(1, Drain(after, 1));
    EXPECT_EQ(2976 + 32, info.CurrentTime);  // frame 93, which holds 3000 ms, comes first
    int rest = 1 + Drain(after);
    ASSERT_EQ(want.frames - 93, rest);
    for (int i = 0; i < rest; ++i)
        EXPECT_GT(match_db(want.pcm.data() + (93 + i) * kFrameBytes, after.data() + i * kFrameBytes), 30)
            << "frame " << i;
    plugin->CleanupPlaying();

    // A jump to the start plays the file once more from its beginning, and only once.
    for (long target : {0L, -500L}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(Start(shell::fixture("vob_one.vob")));
        std::vector<char> some;
        ASSERT_EQ(20, Drain(some, 20));
        plugin->JumpTo(target);
        EXPECT_LE(info.CurrentTime, 0);
        EXPECT_EQ(one_frames, Drain(some, 5000));
        plugin->CleanupPlaying();
    }
    fflush(stdout);
    GetCapturedStderr();
}

TEST_F(VobPlugin, AJumpLandsOnTheFrameThatHoldsItsTarget)
{
    decode_with_driver(shell::fixture("vob_big.ac3"));
    Decoded want = decode_with_driver(shell::fixture("vob_big.ac3"));
    Prime(shell::fixture("vob_big.ac3"));
    CaptureStderr();
    for (long target : {1000L, 1631L, 2500L, 3333L, 4100L, 4127L, 5010L}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(Start(shell::fixture("vob_big.vob")));
        std::vector<char> pcm;
        ASSERT_EQ(5, Drain(pcm, 5));
        plugin->JumpTo(target);
        std::vector<char> after;
        ASSERT_EQ(1, Drain(after, 1));
        // The frame handed out first starts at most one frame before the target, never after.
        const int frame = info.CurrentTime / 32 - 1;
        EXPECT_LE(frame * 32, target);
        EXPECT_GT(frame * 32 + 32, target);
        ASSERT_EQ(1, Drain(after, 1));
        EXPECT_GT(match_db(want.pcm.data() + (frame + 1) * kFrameBytes, after.data() + kFrameBytes), 30);
        plugin->CleanupPlaying();
    }
    fflush(stdout);
    GetCapturedStderr();
}

TEST_F(VobPlugin, StopAtAnyFrameClosesTheFileOnce)
{
    // Stop meets the decode thread anywhere in a frame: in the parser (which then closes its
    // file at once) or after its look ahead met the end, with the reader still pointing at
    // the closed file. Stopping used to close it a second time (a double free that aborted
    // the host now and then). Played frame by frame so that Stop falls at every point.
    const int before = open_descriptors();
    const std::string path = shell::fixture("vob_two.vob");
    for (int round = 0; round < 3; ++round) {
        for (int played = 0; played <= 50; ++played) {
            SCOPED_TRACE(std::to_string(played) + " frames played");
            CaptureStderr();
            const bool started = Start(path);
            char *buffer = nullptr;
            for (int n = 0; started && n < played && plugin->GetAudio(&buffer, kFrameBytes) == kFrameBytes;
                 ++n) {
            }
            plugin->CleanupPlaying();
            fflush(stdout);
            GetCapturedStderr();
            ASSERT_TRUE(started);
            ASSERT_EQ(before, open_descriptors()) << "the file is closed";
        }
    }
}

}  // namespace
