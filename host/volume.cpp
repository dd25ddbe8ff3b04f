/*
 * Keeps a level in decibels and a mute flag, turns them into a fixed-point factor on each change,
 * and scales samples by it in place.
 */
#include "host/volume.h"

#include <cmath>

void Volume::Step(int steps)
{
    fMuted = false;
    int db = fDb + steps * kStepDb;
    fDb = db > 0 ? 0 : db < kMinDb ? kMinDb : db;
    SetFactor();
}

void Volume::ToggleMute()
{
    fMuted = !fMuted;
    SetFactor();
}

std::string Volume::Text() const { return fMuted ? "muted" : "vol " + std::to_string(fDb) + " dB"; }

void Volume::SetFactor()
{
    // At -6 dB the factor is 16423, so Apply turns a sample of 1000 into 501.
    fFactor = fMuted ? 0 : int32_t(std::lround(32768.0 * std::pow(10.0, fDb / 20.0)));
}

void Volume::Apply(int16_t *samples, size_t count) const
{
    if (IsUnity())
        return;
    // Below unity the product always fits in 16 bits; rounded to the nearest.
    for (size_t i = 0; i < count; i++)
        samples[i] = int16_t((int32_t(samples[i]) * fFactor + (1 << 14)) >> 15);
}
