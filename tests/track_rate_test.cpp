// A program stream whose second AC-3 track has another sample rate (48 kHz and 44.1 kHz, made
// by ffmpeg in the run): before play starts, that track can be chosen, by --track or by the
// Streams tab, and the host is given its rate; once a frame was handed out the choice is
// refused, as the host plays at the rate it opened its output with.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decoder/output_frame.h"
#include "plugin/my_plugin.h"
#include "plugin/playing_tracks.h"
#include "settings/preferences.h"
#include "support/plugin_host.h"

namespace {

class TrackRate : public testing::Test {
protected:
    void SetUp() override
    {
        if (shell::run({"/bin/sh", "-c", "command -v ffmpeg >/dev/null"}).status != 0)
            GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
        const std::string ff = "ffmpeg -nostdin -loglevel error -y ";
        ASSERT_EQ(0,
                  shell::run({"/bin/sh", "-c",
                              ff +
                                  "-f lavfi -i sine=frequency=440:sample_rate=48000 -f lavfi -i "
                                  "sine=frequency=660:sample_rate=44100 -t 2 -map 0:a -map 1:a -c:a ac3 "
                                  "-b:a 128k -f dvd " +
                                  vob + " && " + ff + "-i " + vob + " -map 0:a:1 -c copy -f ac3 " + second})
                      .status);
    }
    void TearDown() override { shell::run({"/bin/rm", "-rf", dir}); }

    std::string dir = shell::make_temp_dir("rate");
    std::string vob = dir + "/two_rates.vob";
    std::string second = dir + "/second.ac3";
};

TEST_F(TrackRate, TrackOfAnotherRatePlaysAtItsRateWhenChosenFirst)
{
    const shell::RunResult info = shell::run({shell::player_path(), "--info", "--track", "2", vob});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("sample_rate=44100\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("track=2 id=0x81 mode=1/0 lfe=0 sample_rate=44100 bit_rate=128 current=1\n"),
              std::string::npos)
        << info.out;

    const shell::RunResult want = shell::run({shell::player_path(), "-q", "--raw", second});
    const shell::RunResult got = shell::run({shell::player_path(), "-q", "--raw", "--track", "2", vob});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out == want.out);
    const std::string wav = dir + "/second.wav";
    ASSERT_EQ(0, shell::run({shell::player_path(), "-q", "-o", wav, "--track", "2", vob}).status);
    const std::vector<unsigned char> head = shell::file_bytes(wav);
    ASSERT_GT(head.size(), 44u);
    EXPECT_EQ(head[24] | head[25] << 8 | head[26] << 16, 44100);
}

TEST_F(TrackRate, TheWindowsChoiceBeforePlayStartsAgainAtTheTracksRate)
{
    ThePrefs.PrefsDataFile = dir + "/InpPlugin_Sorvil.preferences";
    ThePrefs.Init();
    int version = 0;
    InputPlugin *plugin = NewPlugin(&version);
    plugin->Init();
    PlayerInfoStruct info;
    memset(&info, 0, sizeof info);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(plugin->InitPlaying(vob.c_str(), &info));
    EXPECT_EQ(info.SongSampleRate, 48000);
    // As the Streams tab's button does it, from the window's thread.
    EXPECT_TRUE(choose_playing_track(1));
    char *buffer = nullptr;
    ASSERT_EQ(plugin->GetAudio(&buffer, kFrameBytes), kFrameBytes);
    EXPECT_EQ(info.SongSampleRate, 44100);
    EXPECT_EQ(plugin->CurrentTrack(), 1);
    // Once a frame was handed out, the first track's rate cannot follow.
    EXPECT_FALSE(plugin->SelectTrack(0));
    EXPECT_FALSE(choose_playing_track(0));
    plugin->CleanupPlaying();
    testing::internal::GetCapturedStderr();
    plugin->Cleanup();
    delete plugin;
}

}  // namespace
