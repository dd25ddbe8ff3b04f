// Fold-down of the block's channels into 256 interleaved stereo 16-bit frames.
#pragma once

#include <cstdint>

#include "decoder/records.h"

// The block's samples: its sides when it was folded before its transform, else its channels.
void downmix(stream_samples_s *samples, int16_t *out, const bsi_s *bsi);
void mix321to20(stream_samples_s *samples, int16_t *out);

// The fold-down's weights for the block, and whether it is taken on the coefficients
// (fold->first): in modes of three channels or more (fewer take no fewer transforms), unless a
// channel gain's curve is on.
void fold_weights(const bsi_s *bsi, stream_fold_s *fold);
