// A look inside the byte queue, for tests of where its bytes go.
#pragma once

#include <cstdlib>

#include "demux/demux_queue.h"

struct demux_buffer_probe {
    static int32_t read_pos(const demux_buffer &q) { return q.read_pos; }
    static int32_t write_pos(const demux_buffer &q) { return q.write_pos; }
    static const unsigned char *storage(const demux_buffer &q) { return q.storage; }
    // What the constructor leaves when its allocations fail.
    static void lose_memory(demux_buffer &q)
    {
        free(q.storage);
        free(q.scratch);
        q.storage = q.scratch = nullptr;
    }
};
