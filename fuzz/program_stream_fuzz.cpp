// A DVD program stream: its AC-3 audio reaches the decoder through the demultiplexer.
#include "fuzz/entry_points.h"
#include "fuzz/fuzz_main.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_entry::program_stream(data, size);
    return 0;
}
