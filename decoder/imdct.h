// Inverse MDCT: 256 coefficients to 256 windowed, overlapped time samples per channel.
#pragma once

#include "decoder/records.h"

void imdct_init();
// Channel by channel into samples->channel; or, when the block is folded first (fold->first),
// into samples->side, and the channels too when rows is set (an observer wants them).
void imdct(const bsi_s *bsi, const audblk_s *audblk, const stream_coeffs_s *coeffs, const stream_fold_s *fold,
           bool rows, stream_samples_s *samples);
// The block a transform of no coefficients gives: each channel's overlap from the last block,
// which its window fades out (or the sides' overlap, as a carry, after a folded block).
// Nothing is left to overlap the next block.
void imdct_tail(const bsi_s *b, stream_samples_s *samples);
// Forgets the overlap: the next block starts from silence.
void imdct_clear_tail();
void imdct_do_512(const float *data, float *out, float *dly);
// imdct_do_512 for a block of which only data[0..15] can be non-zero (the LFE's seven bins):
// the same samples at a fraction of the cost.
void imdct_do_512_low(const float *data, float *out, float *dly);
void imdct_do_256(const float *data, float *out, float *dly);
