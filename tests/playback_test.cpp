// Playback through the host contract: one buffer per AC-3 frame with the position growing by
// the frame's duration, the song length of ".ac3" files, seeking, the end of the stream and
// stopping at any moment, on the dlopen'ed add-on.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "decoder/output_frame.h"
#include "support/plugin_host.h"

namespace {

// The decoder dithers the mantissas it is given no bits for, so two decodes of one frame
// differ slightly: frames are told apart by how far apart they are, in dB.
double match_db(const std::vector<char> &a, const std::vector<char> &b)
{
    const int16_t *x = reinterpret_cast<const int16_t *>(a.data());
    const int16_t *y = reinterpret_cast<const int16_t *>(b.data());
    double signal = 0, noise = 0;
    for (size_t i = 0; i < a.size() / 2; i++) {
        signal += double(x[i]) * x[i];
        noise += double(x[i] - y[i]) * (x[i] - y[i]);
    }
    return 10 * std::log10((signal + 1) / (noise + 1));
}

constexpr double kSameFrameDb = 30;  // measured: 50 dB and more for one frame, below 0 for neighbours
const char kStereo48[] = "a2_0_48k_192.ac3";  // 32 frames, 1024 ms

class Playback : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(plugin.get(), nullptr) << plugin.Error(); }

    bool Start(const std::string &path)
    {
        memset(&info, 0, sizeof info);
        return plugin->InitPlaying(path.c_str(), &info);
    }

    // Takes the next buffer; its bytes go to out when given.
    int Next(std::vector<char> *out = nullptr)
    {
        char *buffer = nullptr;
        int n = plugin->GetAudio(&buffer, kFrameBytes);
        if (n == kFrameBytes && out)
            out->assign(buffer, buffer + kFrameBytes);
        return n;
    }

    // Every buffer of the file, without seeking.
    std::vector<std::vector<char>> Decode(const std::string &path)
    {
        std::vector<std::vector<char>> frames;
        if (!Start(path))
            return frames;
        std::vector<char> frame;
        while (Next(&frame) == kFrameBytes)
            frames.push_back(frame);
        plugin->CleanupPlaying();
        return frames;
    }

    shell::LoadedPlugin plugin;
    PlayerInfoStruct info;
    shell::Watchdog watchdog{120, "playback test"};
};

struct StreamCase {
    const char *file;
    int rate;
    int kbps;
    int bufferMs;
};

TEST_F(Playback, OneBufferPerFrameAndThePositionGrows)
{
    const StreamCase cases[] = {
        {kStereo48, 48000, 192, 32},
        {"a3_0_44k_256.ac3", 44100, 256, 34},
        {"a1_0_32k_192.ac3", 32000, 192, 48},
        {"sample_5_1.ac3", 48000, 448, 32},
    };
    for (const StreamCase &c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = shell::fixture(c.file);
        int frames = shell::count_ac3_frames(path);
        ASSERT_GT(frames, 3);
        std::vector<unsigned char> bytes;
        ASSERT_TRUE(shell::read_file(path, bytes));

        ASSERT_TRUE(Start(path));
        EXPECT_EQ(info.SongSampleRate, c.rate);
        EXPECT_EQ(info.SongBitRate, c.kbps);
        EXPECT_EQ(info.InfoKind, 4);
        EXPECT_EQ(info.SongLength, int(int64_t(bytes.size()) * 8 / c.kbps));
        EXPECT_EQ(info.FlagA, 1);
        EXPECT_EQ(info.FlagB, 0);

        int handed = 0, n;
        while ((n = Next()) == kFrameBytes) {
            handed++;
            EXPECT_EQ(info.CurrentTime, handed * c.bufferMs);
        }
        EXPECT_EQ(n, 0);
        EXPECT_EQ(handed, frames);
        // After the end nothing waits for a frame that will not come.
        EXPECT_EQ(Next(), 0);
        plugin->JumpTo(100);
        EXPECT_EQ(Next(), 0);
        plugin->CleanupPlaying();
        EXPECT_EQ(Next(), -1);
    }
}

TEST_F(Playback, SongLengthOfAc3NamesOnly)
{
    std::string dir = shell::make_temp_dir("names");
    std::string upper = dir + "/TRACK.AC3";
    std::string other = dir + "/track.bin";
    ASSERT_TRUE(shell::copy_file(shell::fixture(kStereo48), upper));
    ASSERT_TRUE(shell::copy_file(shell::fixture(kStereo48), other));

    ASSERT_TRUE(Start(upper));
    EXPECT_EQ(info.InfoKind, 4);
    EXPECT_EQ(info.SongLength, 24576 * 8 / 192);
    plugin->CleanupPlaying();

    memset(&info, 0, sizeof info);
    info.SongLength = 12345;
    ASSERT_TRUE(plugin->InitPlaying(other.c_str(), &info));
    EXPECT_EQ(info.InfoKind, 1);
    EXPECT_EQ(info.SongLength, 12345);  // left as the host had it
    EXPECT_EQ(info.SongSampleRate, 48000);
    EXPECT_EQ(info.SongBitRate, 192);
    plugin->CleanupPlaying();
}

TEST_F(Playback, SeekLandsOnTheFrameGrid)
{
    std::string path = shell::fixture(kStereo48);
    struct Case {
        long target;
        int reported;
    } cases[] = {
        // The frame that holds the target is the first handed out (500: the one from 480 ms,
        // after three decoded and dropped from 384).
        {500, 512},
        // Within the first three frames: from the stream's start, the frames before the one
        // that holds the target dropped (50: the second, from 32 ms).
        {50, 64},
        {0, 32},
        {-7, 32},
        {700, 704},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        ASSERT_TRUE(Start(path));
        ASSERT_EQ(Next(), kFrameBytes);
        plugin->JumpTo(c.target);
        EXPECT_EQ(info.CurrentTime, int(c.target));
        ASSERT_EQ(Next(), kFrameBytes);
        EXPECT_EQ(info.CurrentTime, c.reported);
        ASSERT_EQ(Next(), kFrameBytes);
        EXPECT_EQ(info.CurrentTime, c.reported + 32);
        plugin->CleanupPlaying();
    }
}

TEST_F(Playback, SeekToTheStartRepeatsTheStream)
{
    std::string path = shell::fixture(kStereo48);
    std::vector<std::vector<char>> reference = Decode(path);
    ASSERT_EQ(reference.size(), 32u);

    // A seek to 0 rewinds, and the stream plays again from its first frame to its end, as when
    // it was opened: what was read ahead and the transform's overlap belong to the old place.
    ASSERT_TRUE(Start(path));
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(Next(), kFrameBytes);
    plugin->JumpTo(0);
    std::vector<char> frame;
    ASSERT_EQ(Next(&frame), kFrameBytes);
    EXPECT_EQ(info.CurrentTime, 32);
    std::vector<std::vector<char>> after{frame};
    while (Next(&frame) == kFrameBytes)
        after.push_back(frame);
    ASSERT_EQ(after.size(), reference.size());
    const size_t first = 0;
    for (size_t i = 0; i < after.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_GT(match_db(reference[first + i], after[i]), kSameFrameDb);
    }
    plugin->CleanupPlaying();
}

TEST_F(Playback, SeekBeyondTheEndOnlyMovesThePosition)
{
    std::string path = shell::fixture(kStereo48);
    std::vector<std::vector<char>> reference = Decode(path);
    ASSERT_GE(reference.size(), 4u);

    ASSERT_TRUE(Start(path));
    ASSERT_EQ(Next(), kFrameBytes);
    plugin->JumpTo(5000);
    std::vector<char> frame;
    ASSERT_EQ(Next(&frame), kFrameBytes);
    EXPECT_EQ(info.CurrentTime, 5032);
    EXPECT_GT(match_db(reference[1], frame), kSameFrameDb) << "the frame that was waiting";
    ASSERT_EQ(Next(&frame), kFrameBytes);
    EXPECT_EQ(info.CurrentTime, 5064);
    EXPECT_GT(match_db(reference[2], frame), kSameFrameDb);
    plugin->CleanupPlaying();
}

TEST_F(Playback, JumpToMinusOneDropsTheWaitingFrame)
{
    std::string path = shell::fixture(kStereo48);
    std::vector<std::vector<char>> reference = Decode(path);
    ASSERT_GE(reference.size(), 4u);

    ASSERT_TRUE(Start(path));
    ASSERT_EQ(Next(), kFrameBytes);
    plugin->JumpTo(-1);
    EXPECT_EQ(info.CurrentTime, -1);
    std::vector<char> frame;
    ASSERT_EQ(Next(&frame), kFrameBytes);
    EXPECT_EQ(info.CurrentTime, 96);
    EXPECT_GT(match_db(reference[2], frame), kSameFrameDb);
    plugin->CleanupPlaying();
}

TEST_F(Playback, SeekInAProgramStreamGoesByItsOwnTimes)
{
    // A program stream's length and seeks come from its time stamps, never from the ".ac3"
    // file played before it.
    std::string vob = shell::fixture("vob_two.vob");
    std::vector<std::vector<char>> reference = Decode(vob);
    ASSERT_EQ(reference.size(), 50u);

    ASSERT_EQ(Decode(shell::fixture(kStereo48)).size(), 32u);

    ASSERT_TRUE(Start(vob));
    EXPECT_EQ(info.InfoKind, 4);
    EXPECT_EQ(info.SongLength, 1600);
    int bufferMs = 1536000 / info.SongSampleRate;
    ASSERT_EQ(Next(), kFrameBytes);
    plugin->JumpTo(500);
    std::vector<char> frame;
    ASSERT_EQ(Next(&frame), kFrameBytes);
    EXPECT_EQ(info.CurrentTime, 480 + bufferMs);  // frame 15 holds 500 ms
    EXPECT_GT(match_db(reference[15], frame), kSameFrameDb);
    plugin->CleanupPlaying();
}

TEST_F(Playback, SeekNearTheEndEndsTheStreamCleanly)
{
    std::string path = shell::fixture(kStereo48);
    for (long target : {1024L, 1000L, 990L}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(Start(path));
        ASSERT_EQ(Next(), kFrameBytes);
        plugin->JumpTo(target);
        int more = 0, n;
        while ((n = Next()) == kFrameBytes)
            more++;
        EXPECT_EQ(n, 0);
        EXPECT_LE(more, 4);
        EXPECT_EQ(Next(), 0);
        plugin->JumpTo(0);
        EXPECT_EQ(Next(), 0);
        plugin->CleanupPlaying();
    }
}

TEST_F(Playback, SeekBackFromTheLastFramesPlaysAgain)
{
    // The decode thread runs ahead and has met the end of the stream (which closes it) while
    // the host still has frames to take: a seek back must still play from the target.
    std::string path = shell::fixture(kStereo48);
    ASSERT_TRUE(Start(path));
    for (int i = 0; i < 30; i++)
        ASSERT_EQ(Next(), kFrameBytes) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it reach the end
    plugin->JumpTo(0);
    ASSERT_EQ(Next(), kFrameBytes);
    EXPECT_EQ(info.CurrentTime, 32);
    int more = 1;
    while (Next() == kFrameBytes)
        more++;
    EXPECT_EQ(more, 32);
    plugin->CleanupPlaying();
}

TEST_F(Playback, SeekAfterTheLastFrameStillEnds)
{
    // After the last frame has been handed out the decode thread finds the end and stops. A
    // seek asked for before the host has seen that end does nothing, and GetAudio still
    // reports the end instead of waiting for a frame no thread will decode.
    std::string path = shell::fixture(kStereo48);
    ASSERT_TRUE(Start(path));
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(Next(), kFrameBytes) << i;
    plugin->JumpTo(0);
    plugin->JumpTo(500);
    EXPECT_EQ(Next(), 0);
    EXPECT_EQ(Next(), 0);
    plugin->CleanupPlaying();
}

TEST_F(Playback, StopAtAnyMoment)
{
    std::string path = shell::fixture(kStereo48);
    // Right after the start (the thread is decoding its first frame), while the host asks for
    // nothing (the thread waits for a slot), after a seek, and after the end.
    for (int round = 0; round < 60; round++) {
        ASSERT_TRUE(Start(path)) << round;
        int take = round % 5;
        for (int i = 0; i < take; i++)
            ASSERT_EQ(Next(), kFrameBytes);
        if (round % 3 == 1)
            plugin->JumpTo(round * 10);
        if (round % 7 == 6)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (round % 11 == 10)
            while (Next() == kFrameBytes) {
            }
        plugin->CleanupPlaying();
        char *buffer = nullptr;
        EXPECT_EQ(plugin->GetAudio(&buffer, kFrameBytes), -1);
        plugin->JumpTo(10);
    }
    // A play after all that starts from a clean state.
    ASSERT_EQ(Decode(path).size(), 32u);
}

TEST_F(Playback, StartAgainWithoutStopping)
{
    std::string path = shell::fixture(kStereo48);
    ASSERT_TRUE(Start(path));
    ASSERT_EQ(Next(), kFrameBytes);
    // The old play is stopped first.
    ASSERT_EQ(Decode(path).size(), 32u);
}

TEST_F(Playback, StreamsThatCannotBePlayed)
{
    std::string dir = shell::make_temp_dir("bad");
    std::string text = dir + "/notes.ac3";
    ASSERT_TRUE(shell::write_file(text, std::vector<unsigned char>(5000, 'a')));
    std::string empty = dir + "/empty.ac3";
    ASSERT_TRUE(shell::write_file(empty, {}));

    for (const std::string &path : {dir + "/missing.ac3", text, empty, dir}) {
        SCOPED_TRACE(path);
        memset(&info, 0, sizeof info);
        EXPECT_FALSE(plugin->InitPlaying(path.c_str(), &info));
        // Nothing plays, nothing waits.
        EXPECT_EQ(Next(), -1);
        plugin->JumpTo(0);
        plugin->CleanupPlaying();
    }
    EXPECT_FALSE(plugin->InitPlaying(nullptr, &info));
    EXPECT_FALSE(plugin->InitPlaying(shell::fixture(kStereo48).c_str(), nullptr));
    // Nothing was left open.
    ASSERT_EQ(Decode(shell::fixture(kStereo48)).size(), 32u);
}

TEST_F(Playback, LeadingJunkBeforeTheFirstFrame)
{
    std::vector<unsigned char> stream;
    ASSERT_TRUE(shell::read_file(shell::fixture(kStereo48), stream));
    std::string dir = shell::make_temp_dir("junk");
    for (size_t junk : {100u, 1000u, 3000u}) {
        SCOPED_TRACE(junk);
        std::vector<unsigned char> data(junk, 0);
        data.insert(data.end(), stream.begin(), stream.end());
        std::string path = dir + "/junk" + std::to_string(junk) + ".ac3";
        ASSERT_TRUE(shell::write_file(path, data));
        ASSERT_TRUE(Start(path));
        EXPECT_EQ(info.SongSampleRate, 48000);
        EXPECT_EQ(info.SongBitRate, 192);
        int handed = 0;
        while (Next() == kFrameBytes)
            handed++;
        EXPECT_EQ(handed, 32);
        plugin->CleanupPlaying();
    }
}

}  // namespace
