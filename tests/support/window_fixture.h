// The plug-in loaded in the test program, for the tests of its preferences window on the
// tests' shared Xvfb: its settings in a folder of the test's own, the window gone at the end.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/interface.h"
#include "plugin/my_plugin.h"
#include "settings/preferences.h"
#include "settings/prefs_window.h"
#include "support/plugin_host.h"
#include "support/x_display.h"

inline constexpr char kPrefsTitle[] = "Sorvil plugin Prefs";

class PluginWindowTest : public ::testing::Test {
protected:
    // tag names the test's folder, program the test program (for its watchdog's message).
    PluginWindowTest(const char *tag, const char *program) : fTag(tag), fWatchdog{120, program} {}

    void SetUp() override
    {
#if !SORVIL_HAVE_GUI
        GTEST_SKIP() << "built without the window toolkit (SORVIL_GUI=OFF)";
#endif
        if (!xdisplay::tools_installed())
            GTEST_SKIP() << "Xvfb, xdotool or ImageMagick's import is not installed";
        std::string error;
        ASSERT_NE(xdisplay::shared_server(&error), nullptr) << error;
        fTemp = shell::make_temp_dir(fTag);
        ThePrefs.PrefsDataFile = fTemp + "/InpPlugin_Sorvil.preferences";
        ThePrefs.Init();
        int version = 0;
        fPlugin = NewPlugin(&version);
        fPlugin->Init();
    }

    void TearDown() override
    {
        if (fPlugin != nullptr) {
            fPlugin->Cleanup();
            delete fPlugin;
        }
        EXPECT_EQ(RI3RuMainWindow::the_win.load(), nullptr);
    }

    std::string fTag;
    std::string fTemp;
    InputPlugin *fPlugin = nullptr;
    shell::Watchdog fWatchdog;
};
