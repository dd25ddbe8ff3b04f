// Concealment of the blocks a damaged frame cannot give: the overlap of the last decoded block
// fades out through its window, silence follows, and the next decoded block fades back in
// through its own window (it overlaps with nothing). No concealed sample is louder than the
// last decoded block.
#pragma once

#include <cstdint>

#include "decoder/records.h"

constexpr int kBlockSamples = 512;  // 256 stereo frames of 16-bit samples

// A new stream: nothing to fade out.
void conceal_start();

// A block was decoded into out (kBlockSamples): its overlap is what a concealment fades out,
// and its loudest sample the most a concealed one may reach.
void conceal_follow(const int16_t *out, const bsi_s *b);

// Writes `count` concealed blocks to out.
void conceal_blocks(int16_t *out, int count);

// The transform's overlap belongs to no block that was played: nothing to fade out.
void conceal_drop_tail();
