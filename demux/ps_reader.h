// The program stream parser's input: the file's bytes in a window that is refilled in large
// blocks, so that a whole unit (a pack header, a packet with the start code after it) can be
// looked at in place, and skipped or copied out in one step. Files made only of upper-case
// hexadecimal digits and line ends are read as text, two digits to a byte.
//
// The reader never closes its file: the file belongs to whoever opened the stream.
#pragma once

#include <cstdint>
#include <cstdio>

struct ps_reader {
    FILE *file;
    unsigned char *buf;  // kPsReaderWindow bytes, owned
    int32_t pos;         // the next byte to read
    int32_t len;         // bytes of file data in buf
    int64_t base;        // the stream position of buf[0]
    bool eof;            // the file holds no more bytes than those in buf
    bool hex_text;
    int32_t hex_high;  // in text mode, a first digit read whose second is still to come; -1 none
};

// The largest unit looked at whole: a packet of the longest length with the next start code.
constexpr int32_t kPsReaderUnit = 6 + 65535 + 4;
constexpr int32_t kPsReaderWindow = 256 * 1024;

// 0 when open; -1 after printing why (an input that cannot be moved to its start, no memory),
// with the reader closed.
int32_t ps_reader_open(ps_reader *r, FILE *file);
void ps_reader_close(ps_reader *r);  // releases the window; closing twice is harmless
bool ps_reader_is_open(const ps_reader *r);
// Goes on reading an open byte-mode stream from file position pos: 0, or -1 (nothing changed)
// for a closed reader, text mode or a failed seek.
int32_t ps_reader_reposition(ps_reader *r, int64_t pos);

// Makes up to n (at most kPsReaderUnit) bytes readable in one piece at the reader's position;
// returns how many are there, fewer than n only at the end of the input.
int32_t ps_reader_fill(ps_reader *r, int32_t n);
// The next n (at most kPsReaderUnit) bytes, read as zeros past the end of the input.
const unsigned char *ps_reader_look(ps_reader *r, int32_t n);
// Consumes n bytes that were made readable (by ps_reader_fill or ps_reader_look); past the
// end of the input only the bytes that were there are consumed.
inline void ps_reader_take(ps_reader *r, int32_t n) { r->pos = n < r->len - r->pos ? r->pos + n : r->len; }
inline const unsigned char *ps_reader_at(const ps_reader *r) { return r->buf + r->pos; }
// Every byte of the input has been read.
inline bool ps_reader_ended(const ps_reader *r) { return r->pos >= r->len && r->eof; }
// The stream position of the next byte.
inline int64_t ps_reader_position(const ps_reader *r) { return r->base + r->pos; }
