// One frame of decoded output, as DecodeAc3 writes it and GetAudio hands it to the host: six
// blocks of 256 stereo sample frames, interleaved 16-bit samples.
#pragma once

constexpr int kFrameSamples = 6 * 256;  // stereo sample frames
constexpr int kFrameBytes = kFrameSamples * 2 * 2;
