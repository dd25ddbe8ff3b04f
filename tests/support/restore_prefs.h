// Tests that change the gains put back what was loaded, since the settings record is written
// back to the (test) settings folder when the program ends. Register it once per program:
//   ::testing::AddGlobalTestEnvironment(new RestorePrefs);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "settings/preferences.h"

class RestorePrefs : public ::testing::Environment {
public:
    void SetUp() override
    {
        saved_[0] = ThePrefs.gainlevel;
        saved_[1] = ThePrefs.gain2level;
        saved_[2] = ThePrefs.gaincenter;
        saved_[3] = ThePrefs.gainrear;
        saved_[4] = ThePrefs.gainlfe;
    }
    void TearDown() override
    {
        ThePrefs.gainlevel = saved_[0];
        ThePrefs.gain2level = saved_[1];
        ThePrefs.gaincenter = saved_[2];
        ThePrefs.gainrear = saved_[3];
        ThePrefs.gainlfe = saved_[4];
        ThePrefs.changed = true;
    }

private:
    int32_t saved_[5] = {};
};
