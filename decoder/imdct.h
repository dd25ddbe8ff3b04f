// Inverse MDCT: 256 coefficients to 256 windowed, overlapped time samples per channel.
#pragma once

#include "decoder/records.h"

void imdct_init();
void imdct(bsi_s *bsi, audblk_s *audblk, stream_coeffs_s *coeffs, stream_samples_s *samples);
void imdct_do_512(const float *data, float *out, float *dly);
void imdct_do_256(const float *data, float *out, float *dly);
