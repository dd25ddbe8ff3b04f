// Playback through an ALSA device; writes block as the device paces them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class AlsaOutput {
public:
    ~AlsaOutput();

    // false with a message in Error() when the device cannot be opened at this rate.
    bool Open(const std::string &device, int32_t sampleRate);
    bool Write(const int16_t *frames, size_t count);  // interleaved stereo frames
    void Drain();                                     // plays out what is queued
    void Close();

    // Holds the device where it is and goes on from the same sample; a device that cannot
    // hold plays out what it has queued first.
    void Pause(bool on);
    void Drop();                                       // discards what is queued (a seek)
    long QueuedFrames() const;                         // written but not yet heard
    unsigned Underruns() const { return fUnderruns; }  // since Open

    bool IsOpen() const { return fHandle != nullptr; }
    int32_t SampleRate() const { return fRate; }
    const std::string &Error() const { return fError; }
    // Whether the last Open failed because the device is one of ALSA's plug-ins that are
    // packaged apart (pulse, jack, ...) and it is not installed.
    bool MissingPlugin() const { return fMissingPlugin; }

private:
    void *fHandle = nullptr;
    int32_t fRate = 0;
    bool fPaused = false;
    bool fHeld = false;  // paused by the device itself
    unsigned fUnderruns = 0;
    std::string fError;
    bool fMissingPlugin = false;
};
