// MPEG-2 program stream parser: extracts AC-3 substream 0x80 of private stream 1.
#pragma once

#include <cstdint>
#include <cstdio>

// null file: reset, 0. Otherwise the bytes appended to g_ac3demuxQ in this call (> 0),
// -1 at the end of the stream (summary printed, file closed), -2 when the file is no
// program stream (file closed).
int32_t demux_ac3(FILE *file);
