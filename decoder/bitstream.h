// The AC-3 bit reader: fields of up to 32 bits, MSB first, from the demux queue.
#pragma once

#include <cstdint>

struct bitstream_s {
    bool input;             // false once the input (the demux queue) has ended
    uint32_t current_word;  // unconsumed bits, left-aligned
    uint32_t bits_left;     // 1..32 while input lasts, 0 after the end
    uint32_t total_bits;    // bits handed out in the current frame
};

// Reads from the demux queue; the input's file belongs to whoever opened it.
bitstream_s *bitstream_open();
void bitstream_close(bitstream_s *bs);
uint32_t bitstream_load_word(bitstream_s *bs);

// Skips n bits, 32 at a time.
void bitstream_skip(bitstream_s *bs, uint32_t n);

// Reads k whole 32-bit fields into out, exactly as k calls of bitstream_get(bs, 32) would.
void bitstream_get_words(bitstream_s *bs, uint32_t *out, uint32_t k);

// Reads count fields of n (0..16) bits into out, exactly as count calls of bitstream_get(bs, n)
// would; 7-bit fields (exponent groups) take a faster path.
void bitstream_get_fields(bitstream_s *bs, uint16_t *out, uint32_t count, uint32_t n);

// Copies the next n bytes' worth of bits (from the reader's position, on a byte boundary or
// not) to dst without reading them; returns how many whole bytes the input still holds, up to
// n (at most demux_buffer::kAcceptLimit).
uint32_t bitstream_peek_bytes(const bitstream_s *bs, uint8_t *dst, uint32_t n);

// Reads n (0..32) bits. Split so the common case, a field inside the current word, inlines.
uint32_t bitstream_get_slow(bitstream_s *bs, uint32_t n);
inline uint32_t bitstream_get(bitstream_s *r, uint32_t n)
{
    if (n < r->bits_left) {
        uint32_t v = n ? r->current_word >> (32 - n) : 0;
        r->current_word = n ? r->current_word << n : r->current_word;
        r->bits_left -= n;
        r->total_bits += n;
        return v;
    }
    return bitstream_get_slow(r, n);
}
