// A DVD folder: its IFO files and a VOB file, read through libdvdread as a disc is.
#include "fuzz/entry_points.h"
#include "fuzz/fuzz_main.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_entry::dvd_disc(data, size);
    return 0;
}
