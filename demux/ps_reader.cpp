#include "demux/ps_reader.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t kTextBlock = 64 * 1024;

bool is_hex_digit(int ch) { return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'); }
int hex_value(int ch) { return ch <= '9' ? ch - '0' : ch - 'A' + 10; }
// Bytes a text file may hold besides the digits: line ends and the old end-of-text mark.
bool is_text_filler(int ch) { return ch == 10 || ch == 13 || ch == 26; }

// Text mode needs every byte to be an upper-case hex digit or a line end; an empty file
// counts as text. A program stream's first byte (0) settles it at once.
bool scan_is_hex_text(FILE *file)
{
    unsigned char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof block, file)) > 0)
        for (size_t i = 0; i < n; i++)
            if (!is_hex_digit(block[i]) && !is_text_filler(block[i]))
                return false;
    return true;
}

// Appends up to room bytes decoded from the file's text to dst; returns how many.
int32_t read_text(ps_reader *r, unsigned char *dst, int32_t room, bool *ended)
{
    unsigned char text[kTextBlock];
    int32_t made = 0;
    *ended = false;
    while (made < room) {
        // Two digits a byte, and line ends between them: ask for no more than fits.
        size_t want = size_t(room - made) * 2;
        if (want > sizeof text)
            want = sizeof text;
        const size_t got = fread(text, 1, want, r->file);
        if (got == 0) {
            *ended = true;  // a lone last digit holds no byte
            break;
        }
        for (size_t i = 0; i < got; i++) {
            if (!is_hex_digit(text[i]))
                continue;
            if (r->hex_high < 0) {
                r->hex_high = hex_value(text[i]);
            } else {
                dst[made++] = static_cast<unsigned char>(r->hex_high << 4 | hex_value(text[i]));
                r->hex_high = -1;
            }
        }
    }
    return made;
}

void start_reading(ps_reader *r, int64_t pos)
{
    r->pos = r->len = 0;
    r->base = pos;
    r->eof = false;
    r->hex_high = -1;
}

}  // namespace

int32_t ps_reader_open(ps_reader *r, FILE *file)
{
    ps_reader_close(r);
    if (!file) {
        fprintf(stderr, "\ndemux_open_bit_stream_r() : invalid *FILE pointer.");
        return -1;
    }
    // Pipes and terminals cannot be rewound after the format scan.
    if (fseeko(file, 0, SEEK_SET) != 0) {
        fprintf(stderr, "\ndemux_open_bit_stream_r() : Could not seek -> pos 0.");
        return -1;
    }
    const bool hex = scan_is_hex_text(file);
    if (fseeko(file, 0, SEEK_SET) != 0) {
        fprintf(stderr, "\ndemux_open_bit_stream_r() : Could not seek -> pos 0.");
        return -1;
    }
    r->buf = static_cast<unsigned char *>(malloc(kPsReaderWindow));
    if (!r->buf) {
        fprintf(stderr, "Unable to allocate %s\n", "buffer");
        return -1;
    }
    r->file = file;
    r->hex_text = hex;
    start_reading(r, 0);
    return 0;
}

void ps_reader_close(ps_reader *r)
{
    free(r->buf);
    r->buf = nullptr;
    r->file = nullptr;
    r->pos = r->len = 0;
    r->eof = true;
}

bool ps_reader_is_open(const ps_reader *r) { return r->buf != nullptr; }

int32_t ps_reader_reposition(ps_reader *r, int64_t pos)
{
    if (!r->buf || r->hex_text || pos < 0 || fseeko(r->file, pos, SEEK_SET) != 0)
        return -1;
    start_reading(r, pos);
    return 0;
}

int32_t ps_reader_fill(ps_reader *r, int32_t n)
{
    if (!r->buf)
        return 0;  // a closed reader reads nothing
    int32_t have = r->len - r->pos;
    if (have >= n)
        return n;
    // The unread tail moves to the front, and the rest of the window is read in one go. (At
    // the end too: a look past the end needs room for its zeros.)
    memmove(r->buf, r->buf + r->pos, size_t(have));
    r->base += r->pos;
    r->pos = 0;
    r->len = have;
    while (r->len < n && !r->eof) {
        const int32_t room = kPsReaderWindow - r->len;
        int32_t got;
        if (r->hex_text) {
            bool ended;
            got = read_text(r, r->buf + r->len, room, &ended);
            r->eof = ended;
        } else {
            got = int32_t(fread(r->buf + r->len, 1, size_t(room), r->file));
            r->eof = got == 0;
        }
        r->len += got;
    }
    return r->len < n ? r->len : n;
}

const unsigned char *ps_reader_look(ps_reader *r, int32_t n)
{
    static const unsigned char nothing[kPsReaderUnit] = {};
    if (!r->buf)
        return nothing;
    const int32_t have = ps_reader_fill(r, n);
    if (have < n)  // at the end: what is not there reads as zeros
        memset(r->buf + r->pos + have, 0, size_t(n - have));
    return r->buf + r->pos;
}
