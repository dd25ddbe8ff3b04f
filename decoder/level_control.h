// Dynamic range and dialogue level: gains from the stream's own words (dynrng, compr,
// dialnorm) on each channel's transform coefficients, before the inverse transform. A gain on
// a block's coefficients is that gain on the block's windowed samples, so a change from one
// block to the next is cross-faded by the transform's overlap, as the standard intends.
#pragma once

#include "decoder/records.h"
#include "output/listening.h"

// False at the defaults, when the stage is not run at all.
inline bool level_control_on()
{
    const listening_s &l = listening_in_use();
    return l.drc != drc_mode::off || l.dialogue_level != 0;
}

// After decoupling and rematrixing, before the transform: scales each channel's coefficients
// (the LFE's with the first programme's words) by its gain for the block.
void apply_level_control(const bsi_s *bsi, const audblk_s *audblk, stream_coeffs_s *coeffs);

// The gain apply_level_control gives every channel of a mode of one programme (all but 1+1).
float level_control_gain(const bsi_s *bsi, const audblk_s *audblk);

// The gain of one word: dynrng (3-bit exponent, 5-bit mantissa, -24..+24 dB) and compr
// (4 and 4 bits, -48..+48 dB); 0 is 0 dB for both.
float dynrng_gain(u16 word);
float compr_gain(u16 word);
// The gain that brings dialogue at dialnorm (1..31: -1..-31 dBFS; 0, reserved, as 31) to
// target_db.
float dialogue_gain(u16 dialnorm, int32_t target_db);
// The gain of channel ch (0 or 1 of the programme's words; 1 only in 1+1) for the block under
// the controls l; 1 when they are off.
float block_gain(const bsi_s *bsi, const audblk_s *audblk, int programme, const listening_s &l);
