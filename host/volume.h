// The player's own volume: what + and - (or 9 and 0) and m change while playing to the sound
// card. It scales the samples on their way to the device, in steps of decibels as loudness is
// heard, and never above the decode (0 dB), so it cannot clip. The plug-in's gain levels are
// something else: curves set in its preferences window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Volume {
public:
    static constexpr int kStepDb = 2;
    static constexpr int kMinDb = -60;

    void Step(int steps);  // up (> 0) or down; also ends a mute
    void ToggleMute();

    int Db() const { return fDb; }
    bool Muted() const { return fMuted; }
    bool IsUnity() const { return !fMuted && fDb == 0; }
    std::string Text() const;  // for the status line: "vol 0 dB", "vol -6 dB", "muted"

    // Scales interleaved 16-bit samples in place; at 0 dB they are left as they are.
    void Apply(int16_t *samples, size_t count) const;

private:
    void SetFactor();

    int fDb = 0;
    bool fMuted = false;
    int32_t fFactor = 1 << 15;  // Q15
};
