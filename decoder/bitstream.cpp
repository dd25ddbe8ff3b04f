#include "decoder/bitstream.h"

#include <cstdlib>

#include "decoder/vector_clones.h"
#include "demux/demux_queue.h"

bitstream_s *bitstream_open()
{
    bitstream_s *bs = static_cast<bitstream_s *>(malloc(sizeof(bitstream_s)));
    if (!bs)
        return nullptr;
    bs->input = true;
    bs->current_word = 0;
    bs->bits_left = 0;
    bs->total_bits = 0;
    reset_autofillhandler();
    bitstream_load_word(bs);
    return bs;
}

void bitstream_close(bitstream_s *bs) { free(bs); }

static inline uint32_t big_endian(const unsigned char *b)
{
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

// The next word, taken straight from the queue, when the input is live and the word is
// queued in one piece; false (nothing taken) otherwise, and pull_words takes it.
static inline bool take_next_word(bitstream_s *bs, uint32_t *next)
{
    const unsigned char *b;
    if (!bs->input || !(b = g_ac3demuxQ.take_run(4)))
        return false;
    *next = big_endian(b);
    return true;
}

// Pulls n words' bytes through my_fread, which refills the queue and reports a short supply;
// returns the whole words delivered. The input has ended when a pull comes short or takes the
// last bytes of a source that has reported its end: no word is loaded after that. (A look
// ahead may have met the end while bytes are still queued.)
static uint32_t pull_words(bitstream_s *bs, unsigned char *dst, uint32_t n)
{
    const uint32_t got = my_fread(dst, 4, n, nullptr);
    if (got < n || (g_ac3demuxQ.input_ended() && g_ac3demuxQ.queued() == 0))
        bs->input = false;
    return got;
}

uint32_t bitstream_load_word(bitstream_s *bs)
{
    if (take_next_word(bs, &bs->current_word)) {
        bs->bits_left = 32;
        return 4;
    }
    unsigned char b[4] = {0, 0, 0, 0};
    const uint32_t items = bs->input ? pull_words(bs, b, 1) : 0;
    bs->current_word = big_endian(b);
    bs->bits_left = 32 * items;
    return 4 * items;
}

void bitstream_skip(bitstream_s *bs, uint32_t n)
{
    while (n > 32) {
        bitstream_get(bs, 32);
        n -= 32;
    }
    bitstream_get(bs, n);
}

uint32_t bitstream_peek_bytes(const bitstream_s *bs, uint8_t *dst, uint32_t n)
{
    const uint32_t held = bs->bits_left;  // left-aligned in current_word
    uint32_t whole = held / 8 < n ? held / 8 : n;
    for (uint32_t i = 0; i < whole; i++)
        dst[i] = uint8_t(bs->current_word >> (24 - 8 * i));
    if (whole == n || !bs->input)
        return whole;
    const uint32_t from_queue = uint32_t(g_ac3demuxQ.peek(dst + whole, int32_t(n - whole)));
    const uint32_t odd = held % 8;
    if (odd) {
        // The reader stands inside a byte: each byte of the stream is the held bits' tail
        // followed by the head of the next queued byte.
        uint32_t carry = (bs->current_word >> (24 - 8 * whole)) >> (8 - odd);
        for (uint32_t i = whole; i < whole + from_queue; i++) {
            const uint32_t b = dst[i];
            dst[i] = uint8_t((carry << (8 - odd)) | (b >> odd));
            carry = b & ((1u << odd) - 1);
        }
    }
    return whole + from_queue;
}

// Any field that bitstream_get does not take from the current word. Kept out of line so that
// the common crossing below needs no stack frame.
__attribute__((noinline)) static uint32_t get_general(bitstream_s *bs, uint32_t n)
{
    if (n == 0)
        return 0;
    if (n > 32)
        n = 32;
    bs->total_bits += n;
    const uint32_t left = bs->bits_left;
    if (left == 0)  // input has ended: nothing more to hand out
        return 0;
    if (n < left) {
        uint32_t v = bs->current_word >> (32 - n);
        bs->current_word <<= n;
        bs->bits_left = left - n;
        return v;
    }
    uint32_t result = bs->current_word >> (32 - left);
    bitstream_load_word(bs);
    const uint32_t rest = n - left;
    if (rest) {
        result = (result << rest) | (bs->current_word >> (32 - rest));
        bs->current_word <<= rest;
        bs->bits_left = bs->bits_left >= rest ? bs->bits_left - rest : 0;
    }
    return result;
}

uint32_t bitstream_get_slow(bitstream_s *bs, uint32_t n)
{
    // The common crossing, kept free of calls: the field takes the rest of this word and the
    // head of the next, which is queued in one piece. It takes the same bytes from the queue
    // as bitstream_load_word would.
    const uint32_t left = bs->bits_left;
    uint32_t next;
    if (n - 1 < 32 && left - 1 < n && take_next_word(bs, &next)) {
        const uint32_t rest = n - left;  // 0..31
        const uint64_t wide = uint64_t(next) << rest;
        const uint32_t result = ((bs->current_word >> (32 - left)) << rest) | uint32_t(wide >> 32);
        bs->current_word = uint32_t(wide);
        bs->bits_left = 32 - rest;
        bs->total_bits += n;
        return result;
    }
    return get_general(bs, n);
}

// The n 32-bit fields that follow the left (1..32) unconsumed bits of cur in the stream whose
// next n words are at src; returns the new current word. Each field is formed from two loaded
// words, with no value carried from one to the next, so that the loop vectorises.
SORVIL_VECTOR_CLONES
static uint32_t shift_words(const unsigned char *src, uint32_t *out, size_t n, uint32_t left, uint32_t cur)
{
    if (left == 32) {  // a whole word is still unread: the fields lag one word behind
        out[0] = cur;
        for (size_t i = 1; i < n; i++)
            out[i] = big_endian(src + 4 * (i - 1));
        return big_endian(src + 4 * (n - 1));
    }
    const uint32_t shift = 32 - left;
    out[0] = cur | (big_endian(src) >> left);
    for (size_t i = 1; i < n; i++)
        out[i] = (big_endian(src + 4 * (i - 1)) << shift) | (big_endian(src + 4 * i) >> left);
    return big_endian(src + 4 * (n - 1)) << shift;
}

void bitstream_get_words(bitstream_s *bs, uint32_t *out, uint32_t k)
{
    // A 32-bit field takes the rest of the current word and the head of the next one, so each
    // field loads exactly one word. The words already queued are taken in one go; the others
    // (all of them once the input has ended) go word by word, so that refills, the short-supply
    // message and the end of input come exactly where they would.
    demux_buffer &q = g_ac3demuxQ;
    uint32_t fast = 0;
    if (bs->input && bs->bits_left && !q.input_ended()) {
        const uint32_t queued = uint32_t(q.queued()) / 4;
        fast = k < queued ? k : queued;
    }
    if (const unsigned char *src = fast ? q.take_run(int32_t(4 * fast)) : nullptr) {
        bs->current_word = shift_words(src, out, fast, bs->bits_left, bs->current_word);
        bs->total_bits += 32 * fast;
    } else if (fast) {  // not in one piece (or before the first pull has switched autofill on)
        unsigned char *bytes = reinterpret_cast<unsigned char *>(out);
        fast = pull_words(bs, bytes, fast);
        const uint32_t shift = 32 - bs->bits_left;
        uint32_t cur = bs->current_word;  // consumed bits are shifted out: its tail is zero
        for (uint32_t i = 0; i < fast; i++) {
            const uint64_t wide = uint64_t(big_endian(bytes + 4 * i)) << shift;
            out[i] = cur | uint32_t(wide >> 32);
            cur = uint32_t(wide);
        }
        bs->current_word = cur;
        bs->total_bits += 32 * fast;
    }
    for (uint32_t i = fast; i < k; i++)
        out[i] = bitstream_get(bs, 32);
}

// The reader's state stays in registers for the whole run: a field inside the current word is
// a shift, and a crossing whose next word is queued in one piece is taken here as in
// bitstream_get_slow; anything else goes through it.
template <uint32_t N>
static void get_fields(bitstream_s *bs, uint16_t *out, uint32_t count)
{
    const uint32_t total = bs->total_bits + count * N;  // every field counts, however it is read
    uint32_t word = bs->current_word, left = bs->bits_left, next;
    for (uint32_t i = 0; i < count; i++) {
        if (N < left) {
            out[i] = uint16_t(word >> (32 - N));
            word <<= N;
            left -= N;
        } else if (left && take_next_word(bs, &next)) {
            const uint32_t rest = N - left;
            const uint64_t wide = uint64_t(next) << rest;
            out[i] = uint16_t(((word >> (32 - left)) << rest) | uint32_t(wide >> 32));
            word = uint32_t(wide);
            left = 32 - rest;
        } else {
            bs->current_word = word;
            bs->bits_left = left;
            out[i] = uint16_t(bitstream_get_slow(bs, N));
            word = bs->current_word;
            left = bs->bits_left;
        }
    }
    bs->current_word = word;
    bs->bits_left = left;
    bs->total_bits = total;
}

void bitstream_get_fields(bitstream_s *bs, uint16_t *out, uint32_t count, uint32_t n)
{
    if (n == 7) {  // exponent groups
        get_fields<7>(bs, out, count);
        return;
    }
    for (uint32_t i = 0; i < count; i++)
        out[i] = uint16_t(bitstream_get(bs, n));
}
