// The preferences window and the About box on a real X server (an Xvfb of the test's own),
// driven with real input events and photographed, through the plug-in object as the host
// drives it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "decoder/driver.h"
#include "platform/interface.h"
#include "plugin/my_plugin.h"
#include "settings/preferences.h"
#include "settings/prefs_window.h"
#include "support/plugin_host.h"
#include "support/window_fixture.h"
#include "support/x_display.h"

// FLTK draws text through Xft; fontconfig keeps its caches until the process ends, which a
// sanitizer build would otherwise report as leaks of every test here.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

// When the X connection is lost and the exit handler returns, libX11 unlocks its display lock
// once more than it locked it, inside its own error path.
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_suppressions()
{
    return "mutex:libX11.so\n";
}

namespace {

const char kPrefsTitle[] = "Sorvil plugin Prefs";
const char kFixture[] = "a2_0_48k_192.ac3";

void write_prefs(const std::string &path, const std::vector<int32_t> &fields)
{
    std::vector<unsigned char> data;
    for (int32_t v : fields)
        for (int i = 0; i < 4; i++)
            data.push_back(uint8_t(uint32_t(v) >> (8 * i)));
    ASSERT_TRUE(shell::write_file(path, data));
}

// Decodes frames of an open stream; the last one's samples.
std::vector<int16_t> decode_frames(int count)
{
    std::vector<int16_t> frame(kFrameBytes / 2);
    for (int i = 0; i < count; i++)
        EXPECT_EQ(DecodeAc3(reinterpret_cast<char *>(frame.data())), 0);
    return frame;
}

bool is_fill_blue(const xdisplay::Image &image, int x, int y)
{
    uint8_t r, g, b;
    return image.At(x, y, &r, &g, &b) && r == 5 && g == 5 && b == 255;
}

// A window is on the screen before it is first drawn: photographs it until drawn() holds.
bool capture_drawn(const std::string &id, xdisplay::Image *image, const std::function<bool()> &drawn,
                   const std::string &pngPath = "")
{
    return xdisplay::wait_until([&] { return xdisplay::capture_window(id, image, pngPath) && drawn(); },
                                5000);
}

class PrefsWindowTest : public PluginWindowTest {
protected:
    PrefsWindowTest() : PluginWindowTest("prefs_window", "prefs_window_test") {}

    // Opens the window through the plug-in; its X window id once it is on the screen.
    std::string OpenWindow()
    {
        EXPECT_TRUE(fPlugin->Prefs(false));
        std::string id = xdisplay::wait_for_window(kPrefsTitle);
        EXPECT_FALSE(id.empty()) << "no preferences window on the screen";
        return id;
    }

    RI3RuDownMixView *DownMix()
    {
        RI3RuMainWindow *window = RI3RuMainWindow::the_win;
        if (window == nullptr)
            return nullptr;
        window->Lock();
        BView *view = window->FindView("Down_Mix_View");
        window->Unlock();
        return dynamic_cast<RI3RuDownMixView *>(view);
    }

    // The window's thread writes the labels: read them under its lock.
    static std::string LabelOf(BSlider *slider)
    {
        BWindow *window = slider->Window();
        window->Lock();
        std::string label = slider->Label();
        window->Unlock();
        return label;
    }

    // Where the slider's thumb is at this value, in the window's screenshot.
    static void PointInWindow(BSlider *slider, int32_t value, const xdisplay::Geometry &g, int *x, int *y)
    {
        BPoint p = slider->ScreenPointForValue(value);
        *x = int(p.x) - g.x;
        *y = int(p.y) - g.y;
    }
};

TEST_F(PrefsWindowTest, OpensCentredWithTabsAndFiveSliders)
{
    ThePrefs.gainlevel = 100;  // a bar filled to its end
    std::string id = OpenWindow();
    ASSERT_FALSE(id.empty());
    xdisplay::Geometry g;
    ASSERT_TRUE(xdisplay::window_geometry(id, &g));
    // 240 by 320 units (inclusive) centred on the 1024x768 screen: (1023 / 2 - 120, 767 / 2 - 160).
    EXPECT_EQ(g.width, 241);
    EXPECT_EQ(g.height, 321);
    EXPECT_NEAR(g.x, 391.5, 1);
    EXPECT_NEAR(g.y, 223.5, 1);

    RI3RuMainWindow *window = RI3RuMainWindow::the_win;
    ASSERT_NE(window, nullptr);
    RI3RuDownMixView *mix = DownMix();
    ASSERT_NE(mix, nullptr);
    window->Lock();
    BTabView *tabs = dynamic_cast<BTabView *>(window->FindView("tab_view"));
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->CountTabs(), 3);
    EXPECT_STREQ(tabs->TabAt(0)->Label(), "DownMix Levels");
    EXPECT_STREQ(tabs->TabAt(1)->Label(), "Streams");
    EXPECT_STREQ(tabs->TabAt(2)->Label(), "Listening");
    EXPECT_NE(dynamic_cast<RI3RuStreamsView *>(window->FindView("Streams_View")), nullptr);

    struct Row {
        BSlider *slider;
        int32_t max;
        const char *maxLabel;
        const char *label;
    } rows[] = {
        {mix->gain_level_slider, 100, "100%", "Gain Level (100%)"},
        {mix->gain2_level_slider, 500, "500%", "Gain 2 Level (0%)"},
        {mix->gain_center_slider, 500, "500%", "Gain Center (0%)"},
        {mix->gain_rear_slider, 500, "500%", "Gain Rear (0%)"},
        {mix->gain_lfe_slider, 500, "500%", "Gain Lfe (0%)"},
    };
    float top = 5;
    for (const Row &row : rows) {
        ASSERT_NE(row.slider, nullptr);
        SCOPED_TRACE(row.label);
        int32_t min, max;
        row.slider->GetLimits(&min, &max);
        EXPECT_EQ(min, 0);
        EXPECT_EQ(max, row.max);
        EXPECT_STREQ(row.slider->MinLimitLabel(), "0%");
        EXPECT_STREQ(row.slider->MaxLimitLabel(), row.maxLabel);
        EXPECT_EQ(row.slider->HashMarks(), B_HASH_MARKS_BOTTOM);
        EXPECT_EQ(row.slider->HashMarkCount(), 6);
        rgb_color fill;
        EXPECT_TRUE(row.slider->FillColor(&fill));
        EXPECT_EQ(fill, (rgb_color{5, 5, 255, 255}));
        EXPECT_EQ(row.slider->Style(), B_BLOCK_THUMB);
        EXPECT_STREQ(row.slider->Label(), row.label);
        // Each says what it does, and where it is off.
        EXPECT_NE(std::string(row.slider->ToolTipText()).find("off"), std::string::npos);
        EXPECT_EQ(row.slider->Frame().top, top);
        EXPECT_EQ(row.slider->Frame().Height(), 50);
        EXPECT_EQ(row.slider->Frame().left, 5);
        EXPECT_EQ(row.slider->Frame().right, mix->Bounds().right - 5);
        top += 55;
    }
    window->Unlock();

    // On the screen: the gain level bar (at 100) filled in the fill colour, the gain 2 bar (at 0) not.
    xdisplay::Image image;
    int x, y;
    PointInWindow(mix->gain_level_slider, 50, g, &x, &y);
    EXPECT_TRUE(capture_drawn(
        id, &image, [&] { return is_fill_blue(image, x, y); }, fTemp + "/prefs-window.png"));
    PointInWindow(mix->gain2_level_slider, 50, g, &x, &y);
    EXPECT_FALSE(is_fill_blue(image, x, y));
}

TEST_F(PrefsWindowTest, SecondRequestBringsTheOneWindowBack)
{
    ASSERT_FALSE(OpenWindow().empty());
    RI3RuMainWindow *first = RI3RuMainWindow::the_win;
    // A request is carried out on the window's own thread: it hides the window (the toolkit
    // destroys the X window) and shows it again under a new id, some time after Prefs returns.
    const auto one_shown = [] { return xdisplay::windows_titled(kPrefsTitle).size() == 1u; };

    EXPECT_TRUE(fPlugin->Prefs(false));
    EXPECT_TRUE(xdisplay::wait_until(one_shown, 5000));
    EXPECT_EQ(RI3RuMainWindow::the_win.load(), first);

    // Taken off the screen, as when minimised: the next request puts it back. Unmap whatever
    // is shown until it stays off the screen, since the request above may still show it.
    ASSERT_TRUE(xdisplay::wait_until(
        [] {
            for (const std::string &id : xdisplay::windows_titled(kPrefsTitle))
                xdisplay::xdotool({"windowunmap", "--sync", id});
            usleep(100000);
            return xdisplay::windows_titled(kPrefsTitle).empty();
        },
        5000));
    EXPECT_TRUE(fPlugin->Prefs(false));
    EXPECT_TRUE(xdisplay::wait_until(one_shown, 5000));
    EXPECT_TRUE(
        xdisplay::wait_until([] { return xdisplay::windows_titled(kPrefsTitle, false).size() == 1u; }, 5000));
    EXPECT_EQ(RI3RuMainWindow::the_win.load(), first);
}

TEST_F(PrefsWindowTest, ClosedWindowCanBeOpenedAgain)
{
    ASSERT_FALSE(OpenWindow().empty());
    // What the close box does: ask the window to quit.
    EXPECT_EQ(BMessenger(RI3RuMainWindow::the_win.load()).SendMessage(B_QUIT_REQUESTED), B_OK);
    ASSERT_TRUE(xdisplay::wait_until([] { return RI3RuMainWindow::the_win.load() == nullptr; }, 5000));
    ASSERT_TRUE(
        xdisplay::wait_until([] { return xdisplay::windows_titled(kPrefsTitle, false).empty(); }, 5000));
    EXPECT_FALSE(BMessenger(RI3RuMainWindow::the_win.load()).IsValid());

    ASSERT_FALSE(OpenWindow().empty());
    EXPECT_NE(RI3RuMainWindow::the_win.load(), nullptr);
}

TEST_F(PrefsWindowTest, DraggingTheGainLevelChangesTheNextFrame)
{
    const std::string fixture = shell::fixture(kFixture);
    ThePrefs.gainlevel = 100;
    // The fifth frame at gain level 100, as reference.
    ASSERT_TRUE(OpenAc3(fixture.c_str()));
    std::vector<int16_t> reference = decode_frames(5);
    CloseAc3();

    ASSERT_TRUE(OpenAc3(fixture.c_str()));
    decode_frames(4);
    std::string id = OpenWindow();
    ASSERT_FALSE(id.empty());
    RI3RuDownMixView *mix = DownMix();
    ASSERT_NE(mix, nullptr);
    BSlider *slider = mix->gain_level_slider;
    BPoint from = slider->ScreenPointForValue(100);
    BPoint to = slider->ScreenPointForValue(40);
    ASSERT_TRUE(xdisplay::drag(int(from.x), int(from.y), int(to.x), int(to.y)));
    ASSERT_TRUE(xdisplay::wait_until([] { return ThePrefs.gainlevel != 100; }, 5000));

    int32_t value = ThePrefs.gainlevel;
    EXPECT_NEAR(value, 40, 1);
    EXPECT_EQ(value, slider->Value());
    EXPECT_TRUE(ThePrefs.changed);
    EXPECT_EQ(LabelOf(slider), "Gain Level (" + std::to_string(value) + "%)");
    EXPECT_EQ(ThePrefs.gain2level, 0);
    EXPECT_EQ(LabelOf(mix->gain2_level_slider), "Gain 2 Level (0%)");

    // The fifth frame again, decoded right after the move: scaled by the new gain factor.
    std::vector<int16_t> after = decode_frames(1);
    CloseAc3();
    EXPECT_FALSE(ThePrefs.changed);
    double cross = 0, power = 0;
    for (size_t i = 0; i < reference.size(); i++) {
        cross += double(after[i]) * reference[i];
        power += double(reference[i]) * reference[i];
    }
    ASSERT_GT(power, 0);
    EXPECT_NEAR(cross / power, (1 + value / 100.0) / 2.0, 0.01);
}

TEST_F(PrefsWindowTest, KeysMoveGainRearWhileTheAboutBoxIsOpen)
{
    std::string id = OpenWindow();
    ASSERT_FALSE(id.empty());
    std::future<bool> about = std::async(std::launch::async, [&] { return fPlugin->About(false); });
    std::string alert = xdisplay::wait_for_window("About");
    ASSERT_FALSE(alert.empty());

    // A click on the thumb gives the slider the focus without moving it; the arrow key steps it.
    BSlider *slider = DownMix()->gain_rear_slider;
    BPoint thumb = slider->ScreenPointForValue(0);
    ASSERT_TRUE(xdisplay::click(int(thumb.x), int(thumb.y)));
    EXPECT_EQ(ThePrefs.gainrear, 0);
    ASSERT_TRUE(xdisplay::key(id, {"Right", "Right", "Right"}));
    EXPECT_TRUE(xdisplay::wait_until([] { return ThePrefs.gainrear == 3; }, 5000));
    EXPECT_TRUE(ThePrefs.changed);
    EXPECT_EQ(LabelOf(slider), "Gain Rear (3%)");

    ASSERT_TRUE(xdisplay::key(alert, {"Return"}));
    ASSERT_EQ(about.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(about.get());
    EXPECT_FALSE(xdisplay::windows_titled(kPrefsTitle).empty());
}

TEST_F(PrefsWindowTest, AboutShowsTheBoldNameAndReturnsOnOK)
{
    std::future<bool> about = std::async(std::launch::async, [&] { return fPlugin->About(false); });
    std::string id = xdisplay::wait_for_window("About");
    ASSERT_FALSE(id.empty());

    BAlert *alert = nullptr;
    for (int32_t i = 0; i < be_app->CountWindows(); i++)
        if (BAlert *a = dynamic_cast<BAlert *>(be_app->WindowAt(i)))
            alert = a;
    ASSERT_NE(alert, nullptr);
    alert->Lock();
    EXPECT_STREQ(alert->Title(), "About");
    ASSERT_EQ(alert->CountButtons(), 1);
    EXPECT_STREQ(alert->ButtonAt(0)->Label(), "OK");
    BTextView *text = alert->TextView();
    ASSERT_NE(text, nullptr);
    std::string body = text->Text();
    EXPECT_EQ(body.compare(0, 7, "Sorvil\n"), 0) << body;
    EXPECT_NE(body.find("AC-3 files and the AC-3 audio of DVD program streams"), std::string::npos) << body;
    EXPECT_NE(body.find("Version "), std::string::npos) << body;
    for (int32_t offset = 0; offset < 6; offset++) {
        BFont font;
        text->GetFontAndColor(offset, &font);
        EXPECT_TRUE(font.Face() & B_BOLD_FACE) << offset;
        EXPECT_EQ(font.Size(), 24.0f) << offset;
    }
    BFont rest;
    text->GetFontAndColor(7, &rest);
    EXPECT_FALSE(rest.Face() & B_BOLD_FACE);
    EXPECT_EQ(rest.Size(), be_plain_font->Size());
    alert->Unlock();

    EXPECT_EQ(about.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "About returned before OK was pressed";
    ASSERT_TRUE(xdisplay::key(id, {"Return"}));
    ASSERT_EQ(about.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(about.get());
    EXPECT_TRUE(xdisplay::wait_until([] { return xdisplay::windows_titled("About", false).empty(); }, 5000));
}

TEST_F(PrefsWindowTest, StoredGainAboveTheMaximumPinsTheThumbAndKeepsTheLabel)
{
    write_prefs(ThePrefs.PrefsDataFile, {0, 1000, 0, 0, 0, 0});
    ThePrefs.Init();
    ASSERT_EQ(ThePrefs.gainlevel, 1000);

    std::string id = OpenWindow();
    ASSERT_FALSE(id.empty());
    BSlider *slider = DownMix()->gain_level_slider;
    EXPECT_EQ(slider->Value(), 100);
    EXPECT_EQ(LabelOf(slider), "Gain Level (1000%)");
    EXPECT_EQ(ThePrefs.gainlevel, 1000);  // only moving the slider changes it

    // The bar is filled right up to the thumb at its end.
    xdisplay::Geometry g;
    ASSERT_TRUE(xdisplay::window_geometry(id, &g));
    xdisplay::Image image;
    int x, y;
    PointInWindow(slider, 100, g, &x, &y);
    EXPECT_TRUE(capture_drawn(id, &image, [&] { return is_fill_blue(image, x - 8, y); }));
    EXPECT_FALSE(is_fill_blue(image, x, y));  // the thumb
}

TEST_F(PrefsWindowTest, CleanupClosesTheOpenWindowAndReturns)
{
    ASSERT_FALSE(OpenWindow().empty());
    fPlugin->Cleanup();
    EXPECT_EQ(RI3RuMainWindow::the_win.load(), nullptr);
    // The window is gone when Cleanup returns; the X server may take a moment to show it.
    EXPECT_TRUE(
        xdisplay::wait_until([] { return xdisplay::windows_titled(kPrefsTitle, false).empty(); }, 5000));
    delete fPlugin;
    fPlugin = nullptr;
}

// Without a display neither box can be shown; the host is told and goes on. Each case runs in
// a fresh process, where no earlier test has connected to a display.
TEST(PrefsWindowNoDisplay, AboutAndPrefsSayThereIsNone)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char *display : {static_cast<const char *>(nullptr), ":64999"}) {
        SCOPED_TRACE(display ? display : "DISPLAY unset");
        EXPECT_EXIT(
            {
                if (display)
                    setenv("DISPLAY", display, 1);
                else
                    unsetenv("DISPLAY");
                int version;
                InputPlugin *plugin = NewPlugin(&version);
                plugin->Init();
                bool about = plugin->About(false);
                bool prefs = plugin->Prefs(false);
                plugin->Cleanup();
                delete plugin;
                exit(about && !prefs && RI3RuMainWindow::the_win.load() == nullptr ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "No display available: the About box is not shown");
    }
}

// The X server goes away while both boxes are open: they close, About returns, Cleanup returns.
TEST(PrefsWindowDisplayLost, BoxesCloseAndTheHostGoesOn)
{
#if !SORVIL_HAVE_GUI
    GTEST_SKIP() << "built without the window toolkit (SORVIL_GUI=OFF)";
#endif
    if (!xdisplay::tools_installed())
        GTEST_SKIP() << "Xvfb, xdotool or ImageMagick's import is not installed";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            xdisplay::Xvfb server;
            std::string error;
            if (!server.Start(&error))
                exit(2);
            setenv("DISPLAY", server.Display().c_str(), 1);
            int version;
            InputPlugin *plugin = NewPlugin(&version);
            plugin->Init();
            if (!plugin->Prefs(false) || xdisplay::wait_for_window(kPrefsTitle).empty())
                exit(3);
            std::future<bool> about = std::async(std::launch::async, [&] { return plugin->About(false); });
            if (xdisplay::wait_for_window("About").empty())
                exit(4);
            server.Stop();
            if (about.wait_for(std::chrono::seconds(10)) != std::future_status::ready || !about.get())
                exit(5);
            if (!xdisplay::wait_until([] { return RI3RuMainWindow::the_win.load() == nullptr; }, 10000))
                exit(6);
            if (plugin->Prefs(false))
                exit(7);
            plugin->Cleanup();
            delete plugin;
            exit(0);
        },
        ::testing::ExitedWithCode(0), "Lost the connection to the display");
}

// sorvil-play: --about and --prefs without a display say why (without -v), the file still
// plays, and the exit status is 1. With nothing to play it ends at once.
TEST(SorvilPlayWindows, WithoutDisplayTheFileStillPlays)
{
    std::string out = shell::make_temp_dir("prefs_window_host") + "/out.wav";
    const char *saved = getenv("DISPLAY");
    std::string display = saved ? saved : "";
    unsetenv("DISPLAY");
    shell::RunResult r = shell::run(
        {shell::player_path(), "--about", "--prefs", "--quiet", "-o", out, shell::fixture(kFixture)});
    shell::RunResult alone = shell::run({shell::player_path(), "--about"});
    shell::RunResult unreachable = shell::run({shell::player_path(), "--prefs"}, {"DISPLAY=:64999"});
    if (!display.empty())
        setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(r.status, 1) << r.err;
#if SORVIL_HAVE_GUI
    EXPECT_EQ(
        r.err,
        "sorvil-play: no display (DISPLAY is not set): the About box and the preferences window cannot be "
        "shown\n");
    EXPECT_EQ(alone.err, "sorvil-play: no display (DISPLAY is not set): the About box cannot be shown\n");
    EXPECT_EQ(unreachable.err,
              "sorvil-play: cannot open display ':64999': the preferences window cannot be shown\n");
#endif
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(unreachable.status, 1);
    std::vector<unsigned char> wav;
    ASSERT_TRUE(shell::read_file(out, wav));
    EXPECT_EQ(wav.size(), 44u + 32u * kFrameBytes) << "every one of the fixture's 32 frames";
}

// With a display: the About box of the loaded add-on waits for OK; --prefs opens the window
// while the file plays and closes it at the end, and the add-on unloads cleanly after both.
TEST(SorvilPlayWindows, AboutWaitsForOKAndPrefsClosesAtTheEnd)
{
#if !SORVIL_HAVE_GUI
    GTEST_SKIP() << "built without the window toolkit (SORVIL_GUI=OFF)";
#endif
    if (!xdisplay::tools_installed())
        GTEST_SKIP() << "Xvfb, xdotool or ImageMagick's import is not installed";
    std::string error;
    ASSERT_NE(xdisplay::shared_server(&error), nullptr) << error;
    shell::Watchdog watchdog(120, "sorvil-play windows");

    std::future<shell::RunResult> about = std::async(std::launch::async, [] {
        return shell::run({shell::player_path(), "-v", "--about"});
    });
    // A new process has to load the add-on and the toolkit and connect first, which takes
    // longer the busier the machine is: the wait ends when the box is shown or the program
    // has ended without it, with a bound only against a hang.
    const auto ended = [&] { return about.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    std::string id = xdisplay::wait_for_window("About", 60000, ended);
    ASSERT_FALSE(id.empty()) << (ended()
                                     ? "sorvil-play --about ended without showing the box: " + about.get().err
                                     : std::string("no About box after 60 s"));
    EXPECT_EQ(about.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ASSERT_TRUE(xdisplay::key(id, {"Return"}));
    ASSERT_EQ(about.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    shell::RunResult r = about.get();
    EXPECT_EQ(r.status, 0) << r.err;

    std::string out = shell::make_temp_dir("prefs_window_host") + "/out.wav";
    r = shell::run({shell::player_path(), "--prefs", "--quiet", "-o", out, shell::fixture(kFixture)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("No display"), std::string::npos) << r.err;
    EXPECT_TRUE(xdisplay::windows_titled(kPrefsTitle, false).empty());
}

}  // namespace
