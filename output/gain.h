// The user's gain stages: channel gains on the float samples before the mix, and two
// soft-limited output gains on the 16-bit stereo block after it.
#pragma once

#include <cstdint>

#include "decoder/records.h"

// Centre, rear and LFE gains on the channels of the stream's mode that carry them.
void PerformPreSampleGain(stream_samples_s *samples, const bsi_s *bsi);
// Whether PerformPreSampleGain changes any of the mode's rows.
bool channel_gains_on(const bsi_s *bsi);
void PerformGlobalGain(int16_t *out);        // 512 values
void PerformCurvedGlobalGain(int16_t *out);  // 512 values

// Saturates a mixed value to the 16-bit range.
inline int16_t saturate16(int32_t v) { return int16_t(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }
