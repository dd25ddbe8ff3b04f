// AC-3 that reaches us inside another file: a RIFF/WAVE file whose data chunk is the AC-3
// stream itself (format tag 0x2000), or IEC 61937 bursts (S/PDIF frames of AC-3, 16-bit
// little-endian words) in a PCM WAV or a raw file. The bytes the bit reader gets are the AC-3
// stream alone: the header and any other chunk are skipped, the bursts unwrapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum wrap_kind {
    WRAP_NONE,     // not wrapped: the file's bytes are the stream (or a program stream)
    WRAP_WAV_AC3,  // a WAV data chunk of AC-3
    WRAP_BURSTS,   // IEC 61937 bursts of AC-3 (in a WAV's data chunk, or the whole file)
    WRAP_PCM_WAV,  // a WAV of other audio: none of ours
};

struct wrap_layout {
    wrap_kind kind = WRAP_NONE;
    int64_t data_start = 0;  // file position of the wrapped bytes
    int64_t data_size = 0;   // their number
};

// How much of a file's start wrap_examine wants to see.
constexpr int32_t kWrapHeadBytes = 64 * 1024;

// What the first n bytes of a file of file_size bytes show. A data chunk that claims more
// than the file holds ends with the file.
wrap_layout wrap_examine(const unsigned char *head, size_t n, int64_t file_size);
// The same from the file at path; WRAP_NONE when it cannot be read.
wrap_layout wrap_examine_file(const char *path);
// The same from an open file that can be repositioned; leaves it at its start.
wrap_layout wrap_examine_stream(FILE *file);

// The wrapped input now read through g_pInfile (WRAP_NONE: none). Set when a stream is
// opened, forgotten when it is closed.
void wrap_begin(const wrap_layout &layout);
void wrap_end();
const wrap_layout &wrap_current();
inline bool wrap_active()
{
    return wrap_current().kind == WRAP_WAV_AC3 || wrap_current().kind == WRAP_BURSTS;
}

// Moves the input to offset (0..data_size) of the wrapped bytes; a burst search starts there.
bool wrap_seek(FILE *file, int64_t offset);

// The length in ms of the wrapped stream: a WAV of AC-3 from its size and bit rate (kbit/s),
// bursts from the sample rate of the S/PDIF signal that carries them.
int32_t wrap_length_ms(int32_t bit_rate, int32_t sample_rate);

// The queue's fill from a wrapped input: up to 2048 AC-3 bytes to area.
int32_t wrap_read(FILE *file, unsigned char *area, int32_t room);
