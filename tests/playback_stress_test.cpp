// Play, seek, stop and start again in quick succession while another thread keeps moving
// the gains, as the preferences window does during a play. Meant to run clean under
// ThreadSanitizer (build with -DSORVIL_TSAN=ON); in any build it checks that no cycle hangs,
// that GetAudio keeps to its results and that every play can be stopped at any point.
//
// The plug-in comes from NewPlugin of the plug-in library linked into this program, so that
// its settings record is the ThePrefs written here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "plugin/my_plugin.h"
#include "settings/preferences.h"
#include "support/plugin_host.h"

namespace {

constexpr int kCycles = 60;

// Moves the five gains through their window ranges and raises the changed flag, from its
// own thread, until stopped.
class GainMover {
public:
    GainMover()
        : fSaved{ThePrefs.gainlevel, ThePrefs.gain2level, ThePrefs.gaincenter, ThePrefs.gainrear,
                 ThePrefs.gainlfe},
          fThread([this] {
              std::mt19937 gen(7);
              while (!fStop) {
                  ThePrefs.gainlevel = int32_t(gen() % 101);
                  ThePrefs.gain2level = int32_t(gen() % 501);
                  ThePrefs.gaincenter = int32_t(gen() % 501);
                  ThePrefs.gainrear = int32_t(gen() % 501);
                  ThePrefs.gainlfe = int32_t(gen() % 501);
                  ThePrefs.changed = true;
                  fChanges++;
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          })
    {
    }

    // Puts back the loaded gains: the record is saved when the program ends.
    ~GainMover()
    {
        fStop = true;
        fThread.join();
        ThePrefs.gainlevel = fSaved[0];
        ThePrefs.gain2level = fSaved[1];
        ThePrefs.gaincenter = fSaved[2];
        ThePrefs.gainrear = fSaved[3];
        ThePrefs.gainlfe = fSaved[4];
        ThePrefs.changed = true;
    }

    int Changes() const { return fChanges; }

private:
    int32_t fSaved[5];
    std::atomic<bool> fStop{false};
    std::atomic<int> fChanges{0};
    std::thread fThread;
};

TEST(PlaybackStress, PlaySeekStopAndReplayWhileTheGainsMove)
{
    shell::Watchdog watchdog(240, "playback stress");
    int version = 0;
    InputPlugin *plugin = NewPlugin(&version);
    ASSERT_NE(plugin, nullptr);
    plugin->Init();

    const std::string files[] = {
        shell::fixture("sample_5_1.ac3"),  // 94 frames, 3/2 with LFE
        shell::fixture("vob_one.vob"),     // through the demultiplexer
        shell::fixture("a2_0_cpl_44k_96.ac3"),
    };
    std::mt19937 gen(11);
    GainMover mover;
    // The plug-in's diagnostics (the demultiplexer's summaries) are kept out of the log; a race
    // report, written to standard error too, is shown and fails the test.
    testing::internal::CaptureStderr();
    int buffers = 0, seeks = 0, ends = 0;
    for (int cycle = 0; cycle < kCycles; cycle++) {
        SCOPED_TRACE(cycle);
        const std::string &path = files[cycle % 3];
        PlayerInfoStruct info;
        memset(&info, 0, sizeof info);
        ASSERT_TRUE(plugin->InitPlaying(path.c_str(), &info)) << path;

        // Up to 120 host steps, most of them buffers; some plays stop at once, some run out.
        int steps = cycle % 7 == 0 ? 0 : int(gen() % 120);
        bool ended = false;
        for (int s = 0; s < steps && !ended; s++) {
            unsigned what = gen() % 10;
            if (what == 0) {
                plugin->JumpTo(long(gen() % 4000));
                seeks++;
                continue;
            }
            char *buffer = nullptr;
            int n = plugin->GetAudio(&buffer, kFrameBytes);
            ASSERT_TRUE(n == kFrameBytes || n == 0) << n;
            if (n == 0) {
                ended = true;
                ends++;
                EXPECT_EQ(plugin->GetAudio(&buffer, kFrameBytes), 0) << "after the end nothing waits";
            } else {
                ASSERT_EQ(buffer, static_cast<MyPlugin *>(plugin)->OutBuffer);
                buffers++;
            }
        }
        // Now and then the host starts the next file without stopping this one.
        if (cycle % 5 != 4)
            plugin->CleanupPlaying();
    }
    plugin->CleanupPlaying();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string::npos, said.find("ThreadSanitizer")) << said;
    plugin->Cleanup();
    delete plugin;

    EXPECT_GT(buffers, 0);
    EXPECT_GT(seeks, 0);
    EXPECT_GT(ends, 0);
    EXPECT_GT(mover.Changes(), 0);
    printf("%d cycles: %d buffers, %d seeks, %d plays to the end, %d gain changes\n", kCycles, buffers, seeks,
           ends, mover.Changes());
}

}  // namespace
