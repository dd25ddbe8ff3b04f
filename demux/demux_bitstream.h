// The demultiplexer's own bit reader over the input file: fields of up to 32 bits, MSB
// first, a look ahead, and a byte-aligned search for a start code prefix.
//
// The window is filled from its top position downwards and read in the same direction,
// so the file's order runs from higher positions to lower ones. Files made only of
// upper-case hexadecimal digits and line ends are read as text, two digits to a byte.
#pragma once

#include <cstdint>
#include <cstdio>

struct bit_stream_struc {
    FILE *file;             // null when closed
    unsigned char *buffer;  // the window, owned by the reader
    int32_t buffer_size;
    double total_bits;   // bits consumed since the stream was opened
    int32_t byte_index;  // window position of the byte being read
    int32_t bit_index;   // unread bits of that byte, 0..8; 0: the next read starts a byte
    int32_t end_index;   // kDemuxEndUnset, or the first position the last fill did not supply
    int32_t at_end;      // set once a read has started a byte past the file's data
    unsigned char hex_text;
};

constexpr int32_t kDemuxEndUnset = INT32_MIN;
constexpr int32_t kDemuxMaxBits = 32;
constexpr int32_t kFastBufBlock = 1048576;

// 0 when open; otherwise -1 after printing why (null file, an input that cannot be moved
// to its start, no memory). A failed open leaves the reader closed and the file to the
// caller.
int32_t demux_open_bit_stream_r(bit_stream_struc *bs, FILE *file, int32_t size);
void demux_close_bit_stream_r(bit_stream_struc *bs);  // closes the file if still set
// Goes on reading an open byte-mode stream from file position pos, with an empty window:
// 0, or -1 (nothing changed) for a closed reader, hexadecimal text or a failed seek.
int32_t demux_reposition_bit_stream_r(bit_stream_struc *bs, int64_t pos);

uint32_t demux_getbits(bit_stream_struc *bs, int32_t n);
uint32_t demux_get1bit(bit_stream_struc *bs);
uint32_t demux_look_ahead(bit_stream_struc *bs, int32_t n);
// 1 when the n-bit pattern was found on a byte boundary (and consumed), 0 when the input
// ran out first.
int32_t demux_seek_sync(bit_stream_struc *bs, uint32_t pattern, int32_t n);

void demux_refill_buffer(bit_stream_struc *bs);
int32_t demux_alloc_buffer(bit_stream_struc *bs, int32_t size);  // 0, or -1 when out of memory
void demux_desalloc_buffer(bit_stream_struc *bs);

// Byte source in 1 MiB blocks. cmd 0 resets it (no file needed) and returns 0; any other
// cmd reads one byte into *c and returns 1, or 0 when the file has no more bytes.
int32_t FastReadChar(unsigned char *c, int32_t cmd, FILE *file);

// Nonzero when the reader open on file has handed out the file's last byte; a null file
// counts as ended (-1). One reader is served at a time, so file only tells null apart.
int32_t Feof(FILE *file);
