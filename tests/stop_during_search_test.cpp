// Stop while the decode thread searches a long stretch without frames (a hole in a sparse
// file, erased media read as 0xFF): CleanupPlaying returns at once, and an opening that finds
// no frame in its first 64 MiB gives up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "decoder/output_frame.h"
#include "support/plugin_host.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The fixture's bytes, then `tail` bytes of `fill`, written in blocks (or, for zeros, left as
// a hole in the file).
std::string stream_then(const std::string &dir, const std::string &fixture, const char *name, int64_t tail,
                        int fill)
{
    std::vector<unsigned char> head;
    EXPECT_TRUE(shell::read_file(shell::fixture(fixture), head));
    const std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!f)
        return path;
    fwrite(head.data(), 1, head.size(), f);
    if (fill == 0) {
        fclose(f);
        EXPECT_EQ(truncate(path.c_str(), off_t(head.size()) + tail), 0);
        return path;
    }
    std::vector<unsigned char> block(1 << 20, static_cast<unsigned char>(fill));
    for (int64_t done = 0; done < tail; done += int64_t(block.size()))
        fwrite(block.data(), 1, block.size(), f);
    fclose(f);
    return path;
}

struct Case {
    const char *what;
    const char *fixture;
    const char *name;
    int64_t tail;
    int fill;
};

TEST(StopDuringSearch, CleanupPlayingReturnsWithinASecond)
{
    shell::Watchdog watchdog(120, "stop during search test");
    const std::string dir = shell::make_temp_dir("stop");
    // Before the searches looked at the stop, these took 4 s (0xFF, bit by bit) and 24 s (the
    // program stream parser through 3 GiB of zeros).
    const Case cases[] = {
        {"raw stream, then 256 MiB of 0xFF", "a2_0_48k_192.ac3", "ones.ac3", int64_t(256) << 20, 0xFF},
        {"program stream, then a 3 GiB hole", "vob_one.vob", "hole.vob", int64_t(3) << 30, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = stream_then(dir, c.fixture, c.name, c.tail, c.fill);
        shell::LoadedPlugin plugin;
        ASSERT_NE(plugin.get(), nullptr) << plugin.Error();
        PlayerInfoStruct info;
        memset(&info, 0, sizeof info);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(plugin->InitPlaying(path.c_str(), &info));
        // The stream's own frames; the thread then searches the stretch after them.
        char *buffer = nullptr;
        int frames = 0;
        while (frames < 32 && plugin->GetAudio(&buffer, kFrameBytes) == kFrameBytes)
            frames++;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const Clock::time_point stop = Clock::now();
        plugin->CleanupPlaying();
        const double took = seconds_since(stop);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(frames, 32);
        printf("%s: CleanupPlaying took %.4f s\n", c.what, took);
        EXPECT_LT(took, 1.0);
        remove(path.c_str());
    }
}

TEST(StopDuringSearch, OpeningGivesUpAfter64MiBWithoutAFrame)
{
    shell::Watchdog watchdog(120, "stop during search test");
    const std::string dir = shell::make_temp_dir("stop");
    const std::string ones = dir + "/erased.ac3";
    {
        FILE *f = fopen(ones.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::vector<unsigned char> block(1 << 20, 0xFF);
        for (int i = 0; i < 96; i++)
            fwrite(block.data(), 1, block.size(), f);
        fclose(f);
    }
    const std::string hole = dir + "/hole.vob";
    ASSERT_TRUE(shell::write_file(hole, {}));
    ASSERT_EQ(truncate(hole.c_str(), off_t(3) << 30), 0);
    for (const std::string &path : {ones, hole}) {
        SCOPED_TRACE(path);
        shell::RunResult r = shell::run({shell::player_path(), "-v", "-q", "-o", dir + "/none.wav", path});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(path + ": no AC-3 frame in its first 64 MiB"), std::string::npos) << r.err;
        remove(path.c_str());
    }
}

}  // namespace
