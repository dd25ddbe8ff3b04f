// The dither for mantissas the stream sends without bits: uniform over about +-0.707 of full
// scale, zero mean. Its state is the decoder's own: the host's rand() sequence is neither
// drawn from nor disturbed, and a stream decodes to the same samples every time it is opened.
#pragma once

#include <cstdint>

#include "decoder/records.h"

// Draw n is a hash of n (a counter-based generator), so that a row of draws is computed in
// vector lanes rather than one after another.
inline int16_t dither_at(uint32_t n)
{
    uint32_t x = n;
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    // The hash ends with x ^= x >> 16, which leaves the top 16 bits as they are; only those are
    // used, so that step is left out (the compiler does not see this and would compute it).
    const int16_t r = int16_t(uint16_t(x >> 16) ^ 0x8000);  // (x >> 16) - 32768
    // x 0.707: (r * 181) >> 8 = (r * 46336) >> 16 = ((r * (46336 - 65536)) >> 16) + r, the
    // high half of a 16-bit product, which vector code takes sixteen at a time.
    return int16_t(((int32_t(r) * -19200) >> 16) + r);
}

// Starts the sequence again: called when a stream opens.
void dither_restart();
// Draws since then.
uint32_t dither_drawn();
// The next n draws into out[0..n-1].
void dither_fill(u16 *out, unsigned n);
// Takes the next n draws for the caller to compute (dither_at): the first one's number.
uint32_t dither_take(unsigned n);
