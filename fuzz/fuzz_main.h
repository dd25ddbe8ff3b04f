// Common to the fuzz programs: the settings record that the image constructs at load and
// saves at unload must not touch the user's own file.
#pragma once

#include <cstdlib>

#ifndef SORVIL_FUZZ_CONFIG_HOME
#error "SORVIL_FUZZ_CONFIG_HOME names the settings folder of the fuzz programs"
#endif

// Runs before the static constructors of the program (ThePrefs among them).
__attribute__((constructor(101))) static void use_fuzz_settings_folder()
{
    setenv("XDG_CONFIG_HOME", SORVIL_FUZZ_CONFIG_HOME, 1);
}
