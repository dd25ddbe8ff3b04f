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

// libdvdread sizes its tables from the IFO's 32-bit fields (up to some GB) and gives up on the
// disc when such an allocation fails. The sanitizer's allocator would end the program instead,
// or, letting one of some GB succeed, take seconds to poison it: it fails them all, as an
// allocation of a size no input needs.
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}
