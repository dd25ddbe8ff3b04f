#include "demux/demux_bitstream.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "demux/demux_queue.h"

static const int32_t demux_putmask[9] = {0, 1, 3, 7, 15, 31, 63, 127, 255};
static const int32_t demux_mask[8] = {1, 2, 4, 8, 16, 32, 64, 128};

// Byte source: the file in blocks of 1 MiB. The area lives as long as the image.
static unsigned char *fast_buf;
static int32_t fast_len;
static int32_t fast_pos;

// The add-on image can be unloaded and loaded again: the area goes with it.
struct fast_buf_owner {
    ~fast_buf_owner()
    {
        free(fast_buf);
        fast_buf = nullptr;
    }
} s_fast_buf_owner;

// The reader that Feof answers for; the parser keeps one stream open at a time.
static bit_stream_struc *s_open_reader;

static bool alloc_fast_buf()
{
    if (!fast_buf)
        fast_buf = static_cast<unsigned char *>(malloc(kFastBufBlock + 16));
    if (!fast_buf) {
        printf("Unable to allocate %s\n", "fast_buf");
        return false;
    }
    return true;
}

int32_t FastReadChar(unsigned char *c, int32_t cmd, FILE *file)
{
    if (cmd == 0) {
        fast_len = fast_pos = 0;
        return 0;
    }
    if (!c || !alloc_fast_buf())
        return 0;
    if (fast_pos >= fast_len) {
        size_t got = file ? fread(fast_buf, 1, kFastBufBlock, file) : 0;
        fast_len = int32_t(got);
        fast_pos = 0;
        if (got == 0)
            return 0;
    }
    *c = fast_buf[fast_pos++];
    return 1;
}

static bool is_hex_digit(int ch) { return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'); }

static int hex_value(int ch) { return ch <= '9' ? ch - '0' : ch - 'A' + 10; }

// Text mode needs every byte to be an upper-case hex digit or a line end (26 is the old
// end-of-text mark). An empty file counts as text.
static bool scan_is_hex_text(FILE *file)
{
    int ch;
    while ((ch = fgetc(file)) != EOF) {
        if (ch != 10 && ch != 13 && ch != 26 && !is_hex_digit(ch))
            return false;
    }
    return true;
}

int32_t demux_alloc_buffer(bit_stream_struc *bs, int32_t size)
{
    demux_desalloc_buffer(bs);
    // A fill keeps four unread bytes and needs room above them.
    if (size < 8)
        size = 8;
    bs->buffer = static_cast<unsigned char *>(calloc(size_t(size), 1));
    if (!bs->buffer) {
        printf("Unable to allocate %s\n", "buffer");
        bs->buffer_size = 0;
        return -1;
    }
    bs->buffer_size = size;
    return 0;
}

void demux_desalloc_buffer(bit_stream_struc *bs)
{
    free(bs->buffer);
    bs->buffer = nullptr;
    bs->buffer_size = 0;
}

// The reader starts over at the file's current position, with nothing buffered.
static void start_reading(bit_stream_struc *bs)
{
    bs->total_bits = 0;
    bs->byte_index = 0;
    bs->bit_index = 0;
    bs->end_index = kDemuxEndUnset;
    bs->at_end = 0;
    s_open_reader = bs;
}

int32_t demux_open_bit_stream_r(bit_stream_struc *bs, FILE *file, int32_t size)
{
    FastReadChar(nullptr, 0, nullptr);
    if (s_open_reader == bs)
        s_open_reader = nullptr;
    bs->file = nullptr;
    demux_desalloc_buffer(bs);
    if (!file) {
        fprintf(stderr, "\ndemux_open_bit_stream_r() : invalid *FILE pointer.");
        return -1;
    }
    // Pipes and terminals cannot be rewound after the format scan.
    if (fseek(file, 0, SEEK_SET) != 0) {
        fprintf(stderr, "\ndemux_open_bit_stream_r() : Could not seek -> pos 0.");
        return -1;
    }
    bool hex = scan_is_hex_text(file);
    if (fseek(file, 0, SEEK_SET) != 0) {
        fprintf(stderr, "\ndemux_open_bit_stream_r() : Could not seek -> pos 0.");
        return -1;
    }
    if (!alloc_fast_buf() || demux_alloc_buffer(bs, size) != 0)
        return -1;
    bs->file = file;
    bs->hex_text = hex ? 1 : 0;
    start_reading(bs);
    return 0;
}

int32_t demux_reposition_bit_stream_r(bit_stream_struc *bs, int64_t pos)
{
    if (!bs->file || !bs->buffer || bs->hex_text || pos < 0 || fseeko(bs->file, pos, SEEK_SET) != 0)
        return -1;
    FastReadChar(nullptr, 0, nullptr);
    start_reading(bs);
    return 0;
}

void demux_close_bit_stream_r(bit_stream_struc *bs)
{
    if (bs->file)
        fclose(bs->file);
    bs->file = nullptr;
    demux_desalloc_buffer(bs);
    if (s_open_reader == bs)
        s_open_reader = nullptr;
}

// Marks the end of the file's data at window position pos. Everything from there down
// reads as zeros, whatever earlier fills left behind.
static void mark_end(bit_stream_struc *bs, int32_t pos)
{
    bs->end_index = pos;
    memset(bs->buffer, 0, size_t(pos) + 1);
}

void demux_refill_buffer(bit_stream_struc *bs)
{
    if (!bs->buffer || bs->end_index != kDemuxEndUnset)
        return;
    for (int32_t i = bs->buffer_size - (bs->byte_index + 2); i >= 0; --i) {
        if (!bs->hex_text) {
            unsigned char c;
            if (!FastReadChar(&c, 1, bs->file)) {
                mark_end(bs, i);
                return;
            }
            bs->buffer[i] = c;
            continue;
        }
        int value = 0;
        int digits = 0;
        while (digits < 2) {
            unsigned char ch;
            if (fread(&ch, 1, 1, bs->file) != 1)
                break;
            if (is_hex_digit(ch)) {
                value = (value << 4) | hex_value(ch);
                ++digits;
            }
        }
        if (digits < 2) {
            mark_end(bs, i);
            return;
        }
        bs->buffer[i] = static_cast<unsigned char>(value);
    }
}

// Moves the unread bytes at positions 0..byte_index to the top of the window and fills
// the rest below them.
static void shift_and_refill(bit_stream_struc *bs)
{
    int32_t keep = bs->byte_index + 1;
    if (keep > 0)
        memmove(bs->buffer + bs->buffer_size - keep, bs->buffer, size_t(keep));
    demux_refill_buffer(bs);
    bs->byte_index = bs->buffer_size - 1;
}

static void byte_step(bit_stream_struc *bs)
{
    bs->bit_index = 8;
    if (bs->byte_index >= 0)
        --bs->byte_index;  // stops at -1: reads below the window yield zeros
    if (bs->end_index == kDemuxEndUnset && bs->byte_index <= 3)
        shift_and_refill(bs);
    if (bs->end_index != kDemuxEndUnset && bs->byte_index <= bs->end_index)
        bs->at_end = 1;
}

static inline uint32_t byte_at(const bit_stream_struc *bs, int32_t index)
{
    return index >= 0 ? bs->buffer[index] : 0;
}

static int32_t clamp_width(int32_t n)
{
    if (n > kDemuxMaxBits) {
        printf("Cannot read or write more than %d bits at a time.\n", kDemuxMaxBits);
        return kDemuxMaxBits;
    }
    return n < 0 ? 0 : n;
}

uint32_t demux_getbits(bit_stream_struc *bs, int32_t n)
{
    n = clamp_width(n);
    if (!bs->buffer || n == 0)
        return 0;
    bs->total_bits += n;
    uint32_t value = 0;
    while (n > 0) {
        if (bs->bit_index == 0)
            byte_step(bs);
        int32_t k = bs->bit_index < n ? bs->bit_index : n;
        uint32_t bits =
            (byte_at(bs, bs->byte_index) & uint32_t(demux_putmask[bs->bit_index])) >> (bs->bit_index - k);
        value = (value << k) | bits;
        bs->bit_index -= k;
        n -= k;
    }
    return value;
}

uint32_t demux_get1bit(bit_stream_struc *bs)
{
    if (!bs->buffer)
        return 0;
    bs->total_bits += 1;
    if (bs->bit_index == 0)
        byte_step(bs);
    --bs->bit_index;
    return (byte_at(bs, bs->byte_index) & uint32_t(demux_mask[bs->bit_index])) >> bs->bit_index;
}

uint32_t demux_look_ahead(bit_stream_struc *bs, int32_t n)
{
    n = clamp_width(n);
    if (!bs->buffer || n == 0)
        return 0;
    // Before the first read the window is still empty; a fill moves nothing unread.
    if (bs->end_index == kDemuxEndUnset && bs->byte_index <= 3)
        shift_and_refill(bs);
    int32_t index = bs->byte_index;
    int32_t bit = bs->bit_index;
    uint32_t value = 0;
    while (n > 0) {
        if (bit == 0) {
            bit = 8;
            if (index >= 0)
                --index;
        }
        int32_t k = bit < n ? bit : n;
        uint32_t bits = (byte_at(bs, index) & uint32_t(demux_putmask[bit])) >> (bit - k);
        value = (value << k) | bits;
        bit -= k;
        n -= k;
    }
    return value;
}

// Index of the first byte at or after from that is not zero, or len.
static int32_t zeros_end(const unsigned char *p, int32_t from, int32_t len)
{
    while (from + 8 <= len) {
        uint64_t word;
        memcpy(&word, p + from, 8);
        if (word != 0)
            break;
        from += 8;
    }
    while (from < len && p[from] == 0)
        ++from;
    return from;
}

// Index of the first zero byte at or after from, or len.
static int32_t nonzeros_end(const unsigned char *p, int32_t from, int32_t len)
{
    const void *zero = from < len ? memchr(p + from, 0, size_t(len - from)) : nullptr;
    return zero ? int32_t(static_cast<const unsigned char *>(zero) - p) : len;
}

// Binary mode, on a byte boundary: passes over the bytes that follow while they are zeros
// (zeros) or while none is (!zeros), through the window and then the byte source a block at
// a time, and returns their count. The last byte passed becomes the current one, so a start
// code prefix that the run's zeros begin still completes on the next read. *stop is set when
// a search that has passed *passed bytes gives up; the skip then ends where it is.
static int64_t skip_run(bit_stream_struc *bs, bool zeros, int64_t *passed, bool *stop)
{
    int32_t low = bs->end_index == kDemuxEndUnset ? 0 : bs->end_index + 1;
    int32_t i = bs->byte_index - 1;
    while (i >= low && (bs->buffer[i] == 0) == zeros)
        --i;
    int64_t skipped = bs->byte_index - 1 - i;
    if (skipped > 0)
        bs->byte_index = i + 1;
    // The window holds data beyond the run, or nothing follows it: the window is enough.
    if (i >= low || bs->end_index != kDemuxEndUnset)
        return skipped;
    unsigned char last = bs->buffer[bs->byte_index >= 0 ? bs->byte_index : 0];
    for (;;) {
        if (fast_pos >= fast_len) {
            if (input_search_gives_up(*passed + skipped)) {
                *stop = true;
                break;
            }
            size_t got = bs->file ? fread(fast_buf, 1, kFastBufBlock, bs->file) : 0;
            fast_len = int32_t(got);
            fast_pos = 0;
            if (got == 0)
                break;
        }
        int32_t end =
            zeros ? zeros_end(fast_buf, fast_pos, fast_len) : nonzeros_end(fast_buf, fast_pos, fast_len);
        if (end > fast_pos) {
            skipped += end - fast_pos;
            last = fast_buf[end - 1];
            fast_pos = end;
        }
        if (fast_pos < fast_len)
            break;
    }
    // The window starts again from the last byte passed, already read.
    bs->buffer[0] = last;
    bs->byte_index = 0;
    shift_and_refill(bs);
    return skipped;
}

int32_t demux_seek_sync(bit_stream_struc *bs, uint32_t pattern, int32_t n)
{
    n = clamp_width(n);
    if (!bs->buffer)
        return 0;
    uint64_t mask = (uint64_t(1) << n) - 1;
    int32_t r = int32_t(std::fmod(bs->total_bits, 8.0));
    if (r != 0)
        demux_getbits(bs, 8 - r);
    uint64_t value = demux_getbits(bs, n);
    // Holes and padding of gigabytes are passed in bulk: no start code prefix ends on a
    // zero, and none ends inside a run without zeros once its first byte has been read.
    bool bulk = !bs->hex_text && pattern == 1 && n == 24;
    // Gigabytes without a start code (a hole in the file) take long: every MiB the search asks
    // whether to give up, as at the end of the input.
    int64_t next_check = 0xFFFFF;
    for (int64_t passed = 0; (value & mask) != pattern && !bs->at_end; passed++) {
        bool zeros = (value & 0xFF) == 0;
        // A run of one byte is left to the plain step: mixed data costs no more than before.
        if (bulk && bs->bit_index == 0 && bs->byte_index > 0 &&
            (bs->buffer[bs->byte_index - 1] == 0) == zeros) {
            bool stop = false;
            int64_t k = skip_run(bs, zeros, &passed, &stop);
            if (stop)
                return 0;
            if (k > 0) {
                bs->total_bits += 8.0 * double(k);
                passed += k;
                // Zeros leave zeros behind; a run without zeros leaves a last byte that is
                // not 1 after a zero, so no prefix is pending.
                value = zeros ? 0 : 0xFFFF00u | bs->buffer[bs->byte_index];
            }
        }
        if (passed >= next_check) {
            if (input_search_gives_up(passed))
                return 0;
            next_check = (passed | 0xFFFFF) + 1;
        }
        value = (value << 8) | demux_getbits(bs, 8);
    }
    return bs->at_end ? 0 : 1;
}

int32_t Feof(FILE *file)
{
    if (!file)
        return -1;
    const bit_stream_struc *bs = s_open_reader;
    if (!bs || !bs->buffer)
        return 1;
    if (bs->end_index == kDemuxEndUnset)
        return 0;
    // Ended once no unread bit is left above end_index.
    if (bs->byte_index <= bs->end_index)
        return 1;
    return (bs->byte_index == bs->end_index + 1 && bs->bit_index == 0) ? 1 : 0;
}
