// The preferences window's Streams tab on a real X server (an Xvfb of the test's own): it says
// when nothing plays, lists the tracks of the program stream playing with the current one
// marked, and a click on another track's button switches the play to it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "decoder/output_frame.h"
#include "platform/interface.h"
#include "plugin/my_plugin.h"
#include "settings/preferences.h"
#include "settings/prefs_window.h"
#include "support/plugin_host.h"
#include "support/window_fixture.h"
#include "support/x_display.h"

// FLTK draws text through Xft; fontconfig keeps its caches until the process ends.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace {

class StreamsTab : public PluginWindowTest {
protected:
    StreamsTab() : PluginWindowTest("streams_tab", "streams_tab_test") {}

    void TearDown() override
    {
        if (fPlugin != nullptr)
            fPlugin->CleanupPlaying();
        PluginWindowTest::TearDown();
    }

    // The Streams view's note and button labels, read under the window's lock.
    bool Shown(std::string *note, std::vector<std::string> *buttons)
    {
        RI3RuMainWindow *window = RI3RuMainWindow::the_win;
        if (window == nullptr || !window->Lock())
            return false;
        RI3RuStreamsView *view = dynamic_cast<RI3RuStreamsView *>(window->FindView("Streams_View"));
        if (view != nullptr && view->note != nullptr) {
            *note = view->note->Text();
            buttons->clear();
            for (BButton *b : view->track_buttons)
                buttons->push_back(b->Label());
        }
        window->Unlock();
        return view != nullptr;
    }

    // Waits until the tab shows this note and these labels.
    bool ShowsSoon(const std::string &note, const std::vector<std::string> &buttons)
    {
        std::string n;
        std::vector<std::string> b;
        bool ok = xdisplay::wait_until([&] { return Shown(&n, &b) && n == note && b == buttons; }, 5000);
        if (!ok) {
            ADD_FAILURE() << "shown: \"" << n << "\" with " << b.size() << " buttons";
            for (const std::string &label : b)
                ADD_FAILURE() << "  \"" << label << "\"";
        }
        return ok;
    }

    // The middle of a track's button, on the screen.
    bool ButtonCentre(size_t index, int *x, int *y)
    {
        RI3RuMainWindow *window = RI3RuMainWindow::the_win;
        if (window == nullptr || !window->Lock())
            return false;
        RI3RuStreamsView *view = dynamic_cast<RI3RuStreamsView *>(window->FindView("Streams_View"));
        bool ok = view != nullptr && index < view->track_buttons.size();
        if (ok) {
            BRect r = view->track_buttons[index]->ConvertToScreen(view->track_buttons[index]->Bounds());
            *x = int(r.left + r.Width() / 2);
            *y = int(r.top + r.Height() / 2);
        }
        window->Unlock();
        return ok;
    }

    int Next()
    {
        char *buffer = nullptr;
        return fPlugin->GetAudio(&buffer, kFrameBytes);
    }

    // The chapters' text below the tracks; empty when none is shown.
    std::string Chapters()
    {
        std::string text;
        RI3RuMainWindow *window = RI3RuMainWindow::the_win;
        if (window == nullptr || !window->Lock())
            return text;
        RI3RuStreamsView *view = dynamic_cast<RI3RuStreamsView *>(window->FindView("Streams_View"));
        if (view != nullptr && view->chapters != nullptr)
            text = view->chapters->Text();
        window->Unlock();
        return text;
    }

    // Opens the window and brings its Streams tab up by a click on its label.
    void OpenStreamsTab(std::string *id)
    {
        ASSERT_TRUE(fPlugin->Prefs(false));
        *id = xdisplay::wait_for_window(kPrefsTitle);
        ASSERT_FALSE(id->empty());
        xdisplay::Geometry g;
        ASSERT_TRUE(xdisplay::window_geometry(*id, &g));
        RI3RuMainWindow *window = RI3RuMainWindow::the_win;
        ASSERT_NE(window, nullptr);
        window->Lock();
        BTabView *tabs = dynamic_cast<BTabView *>(window->FindView("tab_view"));
        window->Unlock();
        ASSERT_NE(tabs, nullptr);
        ASSERT_TRUE(xdisplay::wait_until(
            [&] {
                xdisplay::click(g.x + 5 + 140, g.y + 5 + 11);
                window->Lock();
                int32_t selected = tabs->Selection();
                window->Unlock();
                return selected == 1;
            },
            5000));
    }

    PlayerInfoStruct fInfo = PlayerInfoStruct();
};

TEST_F(StreamsTab, ListsTheTracksPlayingAndSwitchesOnAClick)
{
    ASSERT_TRUE(fPlugin->Prefs(false));
    std::string id = xdisplay::wait_for_window(kPrefsTitle);
    ASSERT_FALSE(id.empty());
    xdisplay::Geometry g;
    ASSERT_TRUE(xdisplay::window_geometry(id, &g));

    // The tab, by a click on its label: right of "DownMix Levels" in the tab row.
    RI3RuMainWindow *window = RI3RuMainWindow::the_win;
    ASSERT_NE(window, nullptr);
    window->Lock();
    BTabView *tabs = dynamic_cast<BTabView *>(window->FindView("tab_view"));
    window->Unlock();
    ASSERT_NE(tabs, nullptr);
    ASSERT_TRUE(xdisplay::wait_until(
        [&] {
            xdisplay::click(g.x + 5 + 140, g.y + 5 + 11);
            window->Lock();
            int32_t selected = tabs->Selection();
            window->Unlock();
            return selected == 1;
        },
        5000));
    EXPECT_TRUE(ShowsSoon("No file is playing.", {}));

    // A raw file has no tracks to choose.
    ASSERT_TRUE(fPlugin->InitPlaying(shell::fixture("a2_0_48k_192.ac3").c_str(), &fInfo));
    EXPECT_TRUE(ShowsSoon("The file playing has no tracks to choose from.", {}));
    fPlugin->CleanupPlaying();
    EXPECT_TRUE(ShowsSoon("No file is playing.", {}));

    const std::string note = "AC-3 tracks of the file playing (the marked one plays):";
    ASSERT_TRUE(fPlugin->InitPlaying(shell::fixture("vob_two.vob").c_str(), &fInfo));
    EXPECT_TRUE(ShowsSoon(note, {"> 1: 0x80  2/0  128 kbit/s", "   2: 0x81  1/0  96 kbit/s"}));
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(Next(), kFrameBytes);

    int x = 0, y = 0;
    ASSERT_TRUE(ButtonCentre(1, &x, &y));
    ASSERT_TRUE(xdisplay::click(x, y));
    EXPECT_TRUE(ShowsSoon(note, {"   1: 0x80  2/0  128 kbit/s", "> 2: 0x81  1/0  96 kbit/s"}));
    EXPECT_EQ(fPlugin->CurrentTrack(), 1);
    // The host's next buffers carry out the switch; the play goes on to its end.
    int frames = 10;
    while (Next() == kFrameBytes)
        ++frames;
    EXPECT_EQ(frames, 50);
    EXPECT_EQ(fPlugin->CurrentTrack(), 1);

    xdisplay::Image image;
    EXPECT_TRUE(xdisplay::capture_window(id, &image, fTemp + "/prefs-streams.png"));
    printf("screenshot: %s/prefs-streams.png\n", fTemp.c_str());

    fPlugin->CleanupPlaying();
    EXPECT_TRUE(ShowsSoon("No file is playing.", {}));
}

TEST_F(StreamsTab, ADiscsTitleShowsItsTracksLanguagesAndItsChapters)
{
    if (shell::run({"/bin/sh", "-c", "command -v dvdauthor >/dev/null"}).status != 0)
        GTEST_SKIP() << "dvdauthor is not installed (scripts/install-deps.sh installs it)";
    const shell::RunResult authored =
        shell::run({"/bin/sh", std::string(SORVIL_FIXTURES) + "/../make_test_disc.sh", fTemp + "/disc"});
    ASSERT_EQ(authored.status, 0) << authored.err;
    std::string id;
    OpenStreamsTab(&id);

    ASSERT_TRUE(fPlugin->InitPlaying((fTemp + "/disc/DVD").c_str(), &fInfo));
    EXPECT_TRUE(ShowsSoon("AC-3 tracks of the file playing (the marked one plays):",
                          {"> 1: 0x80  3/2+LFE  384 kbit/s  en", "   2: 0x81  2/0  192 kbit/s  fr"}));
    EXPECT_EQ(Chapters(), "Title 1, chapters:\n1 0:00   2 0:03   3 0:06   4 0:09");
    xdisplay::Image image;
    EXPECT_TRUE(xdisplay::capture_window(id, &image, fTemp + "/prefs-streams-disc.png"));
    printf("screenshot: %s/prefs-streams-disc.png\n", fTemp.c_str());

    fPlugin->CleanupPlaying();
    EXPECT_TRUE(ShowsSoon("No file is playing.", {}));
    EXPECT_EQ(Chapters(), "");
    shell::run({"/bin/rm", "-rf", fTemp + "/disc"});
}

}  // namespace
