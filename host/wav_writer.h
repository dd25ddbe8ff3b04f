// A 16-bit PCM WAV file written as it goes: the header carries placeholder sizes until
// Finish patches them (left as they are when the output cannot seek, e.g. a pipe, or appends).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

class WavWriter {
public:
    ~WavWriter();

    // false with errno set on failure.
    bool Open(const std::string &path, int32_t sampleRate, int channels);
    bool Open(FILE *stream, int32_t sampleRate, int channels);  // stream stays open
    bool Write(const void *samples, size_t bytes);              // native-order 16-bit samples
    bool Finish();                                              // patches the sizes and closes

    int32_t SampleRate() const { return fRate; }
    bool IsOpen() const { return fFile != nullptr; }

private:
    FILE *fFile = nullptr;
    bool fOwned = false;
    int32_t fRate = 0;
    int fChannels = 0;
    uint64_t fDataBytes = 0;
    off_t fHeaderAt = -1;  // -1: the header cannot be patched
};

// Writes native-order 16-bit samples as little-endian.
bool write_le16_samples(FILE *file, const void *samples, size_t bytes);
