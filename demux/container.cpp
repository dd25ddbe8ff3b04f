#include "demux/container.h"

#include "demux/matroska_input.h"

const demux_ops *demux_ops_for(int32_t kind)
{
    switch (kind) {
    case INPUT_MATROSKA: return matroska_input_ops();
    case INPUT_TRANSPORT_STREAM:
    default: return nullptr;
    }
}
