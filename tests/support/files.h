// Test files: a 16-bit PCM WAV file read back, bytes written to a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sig {

// Interleaved 16-bit samples.
struct Wav {
    int channels = 0;
    int rate = 0;
    std::vector<int16_t> samples;
    size_t frames() const { return channels ? samples.size() / channels : 0; }
};

bool read_wav(const std::string &path, Wav &out, std::string *error);
bool write_file(const std::string &path, const void *data, size_t size);

}  // namespace sig
