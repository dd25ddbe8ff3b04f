/*
 * Turns an input kind into the matching reader's table of calls.
 */
#include "demux/container.h"

#include "demux/matroska_input.h"
#include "demux/transport_stream.h"

const demux_ops *demux_ops_for(int32_t kind)
{
    switch (kind) {
    case INPUT_TRANSPORT_STREAM: return transport_stream_ops();
    case INPUT_MATROSKA: return matroska_input_ops();
    // Numbers outside input_kind land here too, since kind is a plain int32_t.
    default: return nullptr;
    }
}
