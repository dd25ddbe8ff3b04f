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
    // Patches the sizes and closes. false after any failed write: then a file this writer
    // opened holds the header and the whole sample frames that reached it, its sizes patched
    // to them, or, when not one frame did, is removed (see Salvaged).
    bool Finish();

    enum class Salvage { None, Kept, Removed };
    Salvage Salvaged() const { return fSalvage; }
    uint64_t KeptBytes() const { return fKeptBytes; }  // the data bytes of a Kept file

    int32_t SampleRate() const { return fRate; }
    bool IsOpen() const { return fFile != nullptr; }

private:
    void SalvageOwnedFile();

    FILE *fFile = nullptr;
    std::string fPath;
    bool fFailed = false;
    Salvage fSalvage = Salvage::None;
    uint64_t fKeptBytes = 0;
    bool fOwned = false;
    int32_t fRate = 0;
    int fChannels = 0;
    uint64_t fDataBytes = 0;
    off_t fHeaderAt = -1;  // -1: the header cannot be patched
};

// Writes native-order 16-bit samples as little-endian.
bool write_le16_samples(FILE *file, const void *samples, size_t bytes);
