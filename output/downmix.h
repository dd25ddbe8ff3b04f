// Fold-down of the block's channels into 256 interleaved stereo 16-bit frames.
#pragma once

#include <cstdint>

#include "decoder/records.h"

void downmix(stream_samples_s *samples, int16_t *out, const bsi_s *bsi);
void mix321to20(stream_samples_s *samples, int16_t *out);
