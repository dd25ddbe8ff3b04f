// ffmpeg for the tests: a shell command's output, ffmpeg as the reference decoder, and where
// its channels are among ours.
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

std::string shell_quote(const std::string &s);

// Runs a shell command and collects its standard output; false when it cannot be run or
// exits with a non-zero status.
bool run_capture(const std::string &cmd, std::string &out);

bool have_ffmpeg();

// Runs `ffmpeg -nostdin -v error -y ARGS` (args shell-quoted by the caller): "" when it
// succeeded, else what it said.
std::string ffmpeg(const std::string &args);

// ffmpeg's float decode of an AC-3 file with no dynamic range compression, in ffmpeg's own
// channel order, plus any further decoder options (e.g. {"-cons_noisegen", "1"}).
bool ffmpeg_decode(const std::string &path, const std::vector<std::string> &decoder_options, Pcm &out,
                   std::string *error);

// For each of our sample rows (0..4 the full-bandwidth channels in stream order, 5 the LFE),
// the channel index of ffmpeg's decode, or -1 when the mode has no such row. ffmpeg orders
// its channels FL FR FC LFE BL/BC BR, ours follow the stream: L C R S or L C R Ls Rs.
std::vector<int> ffmpeg_channel_of_row(int acmod, int lfeon);

}  // namespace sig
