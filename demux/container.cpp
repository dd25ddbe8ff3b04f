#include "demux/container.h"

const demux_ops *demux_ops_for(int32_t kind)
{
    switch (kind) {
    case INPUT_TRANSPORT_STREAM:
    case INPUT_MATROSKA:
    default: return nullptr;
    }
}
