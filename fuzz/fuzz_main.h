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

// libdvdread sizes its tables from the IFO's fields and gives up on the disc when an
// allocation of a damaged size fails; the sanitizer's allocator would end the program instead.
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}
