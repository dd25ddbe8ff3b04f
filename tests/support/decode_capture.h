// Our decoder run over a whole file, keeping every channel's time samples and the output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sig {

// Our decoder run over a whole file, with the time samples of every row after each block's
// transform and the 16-bit stereo output of every frame.
struct Decoded {
    bool opened = false;
    int acmod = -1;
    int lfeon = 0;
    int cmixlev = 0;
    int surmixlev = 0;
    int nfchans = 0;
    int sample_rate = 0;
    int bit_rate = 0;
    unsigned frames = 0;           // DecodeAc3 calls that returned a frame
    unsigned blocks = 0;           // blocks that reached the transform
    unsigned sanity_problems = 0;  // problems seen by the sanity check during the run
    unsigned exp_errors = 0;       // exponent errors summed over all frames
    unsigned coupled_blocks = 0;
    unsigned rematrixed_blocks = 0;  // 2/0 blocks with at least one rematrixing flag
    unsigned short_blocks = 0;       // channel blocks with blksw set
    unsigned dithered_channels = 0;  // channel blocks with dithflag set
    std::vector<float> rows[6];      // 256 samples per block
    std::vector<int16_t> stereo;     // interleaved, 1536 frames per decoded frame
};

// Decodes with the gains currently in ThePrefs (copied when the stream opens).
bool decode_file(const std::string &path, Decoded &out, unsigned max_frames = 0);

}  // namespace sig
