// A Matroska file: its AC-3 tracks reach the decoder through the Matroska reader.
#include "fuzz/entry_points.h"
#include "fuzz/fuzz_main.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_entry::matroska(data, size);
    return 0;
}
