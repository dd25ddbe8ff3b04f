// Measurement helpers for the tests: ffmpeg as the reference decoder, WAV reading, SNR, and a
// run of our own decoder that keeps every channel's time samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sig {

// Interleaved float samples.
struct Pcm {
    int channels = 0;
    int rate = 0;
    std::vector<float> samples;
    size_t frames() const { return channels ? samples.size() / channels : 0; }
    float at(size_t frame, int ch) const { return samples[frame * channels + ch]; }
};

// Interleaved 16-bit samples.
struct Wav {
    int channels = 0;
    int rate = 0;
    std::vector<int16_t> samples;
    size_t frames() const { return channels ? samples.size() / channels : 0; }
};

std::string shell_quote(const std::string &s);

// Runs a shell command and collects its standard output; false when it cannot be run or
// exits with a non-zero status.
bool run_capture(const std::string &cmd, std::string &out);

bool have_ffmpeg();

// ffmpeg's float decode of an AC-3 file with no dynamic range compression, in ffmpeg's own
// channel order, plus any further decoder options (e.g. {"-cons_noisegen", "1"}).
bool ffmpeg_decode(const std::string &path, const std::vector<std::string> &decoder_options, Pcm &out,
                   std::string *error);

// For each of our sample rows (0..4 the full-bandwidth channels in stream order, 5 the LFE),
// the channel index of ffmpeg's decode, or -1 when the mode has no such row. ffmpeg orders
// its channels FL FR FC LFE BL/BC BR, ours follow the stream: L C R S or L C R Ls Rs.
std::vector<int> ffmpeg_channel_of_row(int acmod, int lfeon);

bool read_wav(const std::string &path, Wav &out, std::string *error);
bool write_file(const std::string &path, const void *data, size_t size);

// Signal-to-noise ratio in dB of test against ref; +inf when they are equal.
struct SnrSum {
    double signal = 0;
    double noise = 0;
    void add(double ref, double test)
    {
        signal += ref * ref;
        noise += (ref - test) * (ref - test);
    }
    double db() const;
};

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
