// A raw AC-3 file: opened, decoded frame by frame to its end, closed.
#include "fuzz/entry_points.h"
#include "fuzz/fuzz_main.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_entry::raw_ac3(data, size);
    return 0;
}
