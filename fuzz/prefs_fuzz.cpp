// A settings file: loaded, saved into a new folder, loaded again unchanged.
#include "fuzz/entry_points.h"
#include "fuzz/fuzz_main.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_entry::preferences(data, size);
    return 0;
}
