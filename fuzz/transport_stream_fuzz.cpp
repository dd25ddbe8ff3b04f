// An MPEG transport stream or M2TS: its AC-3 audio reaches the decoder through the
// transport stream reader.
#include "fuzz/entry_points.h"
#include "fuzz/fuzz_main.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_entry::transport_stream(data, size);
    return 0;
}
