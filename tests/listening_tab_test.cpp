// The preferences window's Listening tab on a real X server: it shows the saved controls,
// and each click or drag saves its control and has it heard at once, leaving what the host
// chose for its run in the other controls.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "output/listening.h"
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

struct Shown {
    std::vector<std::string> drc, fold, dual;
    std::string cut, boost, dialogue;
    bool operator==(const Shown &o) const
    {
        return drc == o.drc && fold == o.fold && dual == o.dual && cut == o.cut && boost == o.boost &&
               dialogue == o.dialogue;
    }
};

std::ostream &operator<<(std::ostream &os, const Shown &s)
{
    auto row = [&](const std::vector<std::string> &labels) {
        for (const std::string &l : labels)
            os << "[" << l << "]";
        os << " ";
    };
    row(s.drc);
    os << s.cut << " " << s.boost << " " << s.dialogue << " ";
    row(s.fold);
    row(s.dual);
    return os;
}

class ListeningTab : public PluginWindowTest {
protected:
    ListeningTab() : PluginWindowTest("listening_tab", "listening_tab_test") {}

    void TearDown() override
    {
        PluginWindowTest::TearDown();
        set_listening(listening_s());
    }

    // Opens the window and picks the tab by clicks along the tab row, as a user would.
    RI3RuListeningView *OpenTab(std::string *id)
    {
        EXPECT_TRUE(fPlugin->Prefs(false));
        *id = xdisplay::wait_for_window(kPrefsTitle);
        if (id->empty())
            return nullptr;
        xdisplay::Geometry g;
        EXPECT_TRUE(xdisplay::window_geometry(*id, &g));
        RI3RuMainWindow *window = RI3RuMainWindow::the_win;
        if (window == nullptr)
            return nullptr;
        window->Lock();
        BTabView *tabs = dynamic_cast<BTabView *>(window->FindView("tab_view"));
        RI3RuListeningView *view = dynamic_cast<RI3RuListeningView *>(window->FindView("Listening_View"));
        window->Unlock();
        if (tabs == nullptr || view == nullptr)
            return nullptr;
        bool chosen = xdisplay::wait_until(
            [&] {
                for (int x = 150; x < 235; x += 8) {
                    xdisplay::click(g.x + 5 + x, g.y + 5 + 11);
                    window->Lock();
                    const int32_t selected = tabs->Selection();
                    window->Unlock();
                    if (selected == 2)
                        return true;
                }
                return false;
            },
            5000);
        return chosen ? view : nullptr;
    }

    static Shown ShownBy(RI3RuListeningView *view)
    {
        Shown s;
        BWindow *window = view->Window();
        window->Lock();
        for (BButton *b : view->drc_buttons)
            s.drc.push_back(b->Label());
        for (BButton *b : view->fold_buttons)
            s.fold.push_back(b->Label());
        for (BButton *b : view->dual_buttons)
            s.dual.push_back(b->Label());
        s.cut = view->drc_cut_slider->Label();
        s.boost = view->drc_boost_slider->Label();
        s.dialogue = view->dialogue_slider->Label();
        window->Unlock();
        return s;
    }

    static bool ShowsSoon(RI3RuListeningView *view, const Shown &want)
    {
        Shown got;
        const bool ok = xdisplay::wait_until([&] { return (got = ShownBy(view)) == want; }, 5000);
        EXPECT_TRUE(ok) << "shown: " << got << "\nwanted: " << want;
        return ok;
    }

    static bool ClickOn(BView *control)
    {
        BWindow *window = control->Window();
        window->Lock();
        BRect r = control->ConvertToScreen(control->Bounds());
        window->Unlock();
        return xdisplay::click(int(r.left + r.Width() / 2), int(r.top + r.Height() / 2));
    }

    static bool Drag(BSlider *slider, int32_t from, int32_t to)
    {
        BPoint a = slider->ScreenPointForValue(from), b = slider->ScreenPointForValue(to);
        // The pointer off the start first: a synchronous move to where it already is waits
        // for a motion that never comes.
        xdisplay::xdotool({"mousemove", std::to_string(int(a.x)), std::to_string(int(a.y) + 30)});
        return xdisplay::drag(int(a.x), int(a.y), int(b.x), int(b.y));
    }
};

TEST_F(ListeningTab, ClicksAndDragsSaveTheControlsAndAreHeard)
{
    // The host's choice for its run: Lt/Rt, 30 % boost.
    listening_s forThisRun = listening_setting();
    forThisRun.fold = fold_down::ltrt;
    forThisRun.drc_boost = 30;
    fPlugin->SetListening(forThisRun);

    std::string id;
    RI3RuListeningView *view = OpenTab(&id);
    ASSERT_NE(view, nullptr);
    // The saved settings of a new installation: today's sound.
    Shown want = {{"> off", "line", "heavy"},
                  {"> design", "Lo/Ro", "Lt/Rt", "stream"},
                  {"> both", "first", "second"},
                  "Cut (100%)",
                  "Boost (100%)",
                  "Dialogue level (off)"};
    ASSERT_TRUE(ShowsSoon(view, want));
    for (BView *control :
         std::vector<BView *>{view->drc_buttons[1], view->drc_cut_slider, view->drc_boost_slider,
                              view->dialogue_slider, view->fold_buttons[2], view->dual_buttons[2]})
        EXPECT_GT(strlen(control->ToolTipText()), 20u) << "each control explains itself";

    // Each control: the click or drag, what the tab shows, what is saved and what is heard.
    ASSERT_TRUE(ClickOn(view->drc_buttons[1]));
    want.drc = {"off", "> line", "heavy"};
    ASSERT_TRUE(ShowsSoon(view, want));
    EXPECT_EQ(ThePrefs.drcmode, int32_t(drc_mode::line));
    EXPECT_EQ(listening_setting().drc, drc_mode::line);

    ASSERT_TRUE(ClickOn(view->fold_buttons[1]));
    want.fold = {"design", "> Lo/Ro", "Lt/Rt", "stream"};
    ASSERT_TRUE(ShowsSoon(view, want));
    EXPECT_EQ(ThePrefs.folddown, int32_t(fold_down::loro));
    EXPECT_EQ(listening_setting().fold, fold_down::loro);

    ASSERT_TRUE(ClickOn(view->dual_buttons[2]));
    want.dual = {"both", "first", "> second"};
    ASSERT_TRUE(ShowsSoon(view, want));
    EXPECT_EQ(ThePrefs.dualmono, int32_t(dual_mono::second));
    EXPECT_EQ(listening_setting().dual, dual_mono::second);
    EXPECT_EQ(listening_setting().drc_boost, 30) << "the run's own choice holds";

    ASSERT_TRUE(Drag(view->drc_cut_slider, 100, 40));
    ASSERT_TRUE(xdisplay::wait_until([] { return ThePrefs.drccut != 100; }, 5000));
    const int32_t cut = ThePrefs.drccut;
    EXPECT_NEAR(cut, 40, 2);
    want.cut = "Cut (" + std::to_string(cut) + "%)";
    ASSERT_TRUE(ShowsSoon(view, want));
    EXPECT_EQ(listening_setting().drc_cut, cut);

    ASSERT_TRUE(Drag(view->dialogue_slider, RI3RuListeningView::kDialogueOff, -20));
    ASSERT_TRUE(xdisplay::wait_until([] { return ThePrefs.dialoguelevel != 0; }, 5000));
    const int32_t level = ThePrefs.dialoguelevel;
    EXPECT_NEAR(level, -20, 1);
    want.dialogue = "Dialogue level (" + std::to_string(level) + " dBFS)";
    ASSERT_TRUE(ShowsSoon(view, want));
    EXPECT_EQ(listening_setting().dialogue_level, level);

    xdisplay::Image image;
    EXPECT_TRUE(xdisplay::capture_window(id, &image, fTemp + "/prefs-listening.png"));
    printf("screenshot: %s/prefs-listening.png\n", fTemp.c_str());

    // All the way left is off again.
    ASSERT_TRUE(Drag(view->dialogue_slider, level, RI3RuListeningView::kDialogueOff));
    ASSERT_TRUE(xdisplay::wait_until([] { return ThePrefs.dialoguelevel == 0; }, 5000));
    want.dialogue = "Dialogue level (off)";
    ASSERT_TRUE(ShowsSoon(view, want));
    EXPECT_EQ(listening_setting().dialogue_level, 0);

    // Saved as the file's listening controls, the boost as it was saved (not the run's 30).
    ASSERT_TRUE(ThePrefs.Save());
    Preferences again(ThePrefs.PrefsDataFile);
    EXPECT_EQ(again.drcmode, int32_t(drc_mode::line));
    EXPECT_EQ(again.drccut, cut);
    EXPECT_EQ(again.drcboost, 100);
    EXPECT_EQ(again.dialoguelevel, 0);
    EXPECT_EQ(again.folddown, int32_t(fold_down::loro));
    EXPECT_EQ(again.dualmono, int32_t(dual_mono::second));
    again.PrefsDataFile.clear();
}

TEST_F(ListeningTab, FollowsTheDynamicRangeKey)
{
    // sorvil-play's d key changes the saved mode while the window is open: the tab shows it.
    std::string id;
    RI3RuListeningView *view = OpenTab(&id);
    ASSERT_NE(view, nullptr);
    Shown want = ShownBy(view);
    fPlugin->SetDrcMode(drc_mode::heavy);
    want.drc = {"off", "line", "> heavy"};
    EXPECT_TRUE(ShowsSoon(view, want));
}

}  // namespace
