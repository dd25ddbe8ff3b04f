// Which way a file's bytes reach the bit reader: through the program stream parser, or
// straight (a raw AC-3 stream).
#pragma once

#include <cstddef>
#include <cstdint>

// 1 when the file at path is to be demultiplexed: a pack start code at its start, or, for a
// file that starts with neither a pack start code nor an AC-3 sync word, a program stream
// extension in its name (any case).
int32_t use_demuxer_for(const char *path);

// The same decision from the first n (up to 4) bytes of the file at path, already read.
int32_t demuxer_for_head(const unsigned char *head, size_t n, const char *path);
