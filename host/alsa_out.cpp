/*
 * Plays interleaved 16-bit stereo through an ALSA device; built without ALSA, it supplies stubs
 * whose Open fails. Write needs a successful Open first, blocks until the device has taken the
 * frames, and recovers from underruns itself. Pause, Drop and Close share the handle and two
 * flags: fPaused is what the caller asked for, fHeld whether the device itself is holding queued
 * sound.
 */
#include "host/alsa_out.h"

#include <cerrno>

#ifdef SORVIL_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

AlsaOutput::~AlsaOutput() { Close(); }

#ifdef SORVIL_HAVE_ALSA

namespace {

// The devices of Debian's libasound2-plugins: unknown to ALSA without it.
bool is_packaged_plugin(const std::string &device)
{
    // The type is what precedes the first colon: "jack:x" gives "jack". Without a colon, find
    // returns npos and substr keeps the whole name.
    std::string type = device.substr(0, device.find(':'));
    for (const char *name : {"pulse", "jack", "oss", "a52", "upmix", "vdownmix", "speex", "speexrate"})
        if (type == name)
            return true;
    return false;
}

}  // namespace

bool AlsaOutput::Open(const std::string &device, int32_t sampleRate)
{
    Close();
    fMissingPlugin = false;
    snd_pcm_t *pcm = nullptr;
    int err = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        fError = snd_strerror(err);
        fMissingPlugin = err == -ENOENT && is_packaged_plugin(device);
        return false;
    }
    // Half a second of latency; ALSA resamples when the device lacks the stream's rate.
    err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 2, unsigned(sampleRate),
                             1, 500000);
    if (err < 0) {
        fError = snd_strerror(err);
        snd_pcm_close(pcm);
        return false;
    }
    // Stored only once both calls have succeeded, so IsOpen stays false after a failed Open.
    fHandle = pcm;
    fRate = sampleRate;
    fPaused = false;
    fUnderruns = 0;
    return true;
}

bool AlsaOutput::Write(const int16_t *frames, size_t count)
{
    snd_pcm_t *pcm = static_cast<snd_pcm_t *>(fHandle);
    while (count > 0) {
        snd_pcm_sframes_t n = snd_pcm_writei(pcm, frames, count);
        if (n < 0) {
            if (n == -EPIPE)
                fUnderruns++;
            // An underrun (the host fell behind) or a suspend: recover and go on.
            n = snd_pcm_recover(pcm, int(n), 1);
            if (n < 0) {
                fError = snd_strerror(int(n));
                return false;
            }
            continue;
        }
        // A write may take fewer frames than asked; 100 frames taken move the pointer 200 samples,
        // two per frame.
        frames += size_t(n) * 2;
        count -= size_t(n);
    }
    return true;
}

void AlsaOutput::Drain()
{
    if (fHandle)
        snd_pcm_drain(static_cast<snd_pcm_t *>(fHandle));
}

void AlsaOutput::Pause(bool on)
{
    snd_pcm_t *pcm = static_cast<snd_pcm_t *>(fHandle);
    if (!pcm || on == fPaused)
        return;
    fPaused = on;
    if (on) {
        fHeld = snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING && snd_pcm_pause(pcm, 1) == 0;
        if (!fHeld) {
            // Draining leaves the device stopped, and it must be prepared again before it accepts
            // a write. Resuming then has nothing to release, as fHeld is false.
            snd_pcm_drain(pcm);
            snd_pcm_prepare(pcm);
        }
    } else if (fHeld) {
        if (snd_pcm_pause(pcm, 0) != 0)
            snd_pcm_prepare(pcm);
        fHeld = false;
    }
}

// Leaves fPaused as it was: after a Drop while paused, Pause(false) only clears that flag.
void AlsaOutput::Drop()
{
    snd_pcm_t *pcm = static_cast<snd_pcm_t *>(fHandle);
    if (!pcm)
        return;
    snd_pcm_drop(pcm);
    snd_pcm_prepare(pcm);
    fHeld = false;  // prepared: the next write starts it
}

long AlsaOutput::QueuedFrames() const
{
    snd_pcm_sframes_t delay = 0;
    if (!fHandle || snd_pcm_delay(static_cast<snd_pcm_t *>(fHandle), &delay) != 0 || delay < 0)
        return 0;
    return long(delay);
}

// Does not drain: to hear the tail, call Drain first. The underrun count survives until the next
// successful Open.
void AlsaOutput::Close()
{
    if (fHandle)
        snd_pcm_close(static_cast<snd_pcm_t *>(fHandle));
    fHandle = nullptr;
    fRate = 0;
    fPaused = false;
    fHeld = false;
}

#else

bool AlsaOutput::Open(const std::string &, int32_t)
{
    fError = "built without ALSA";
    return false;
}

bool AlsaOutput::Write(const int16_t *, size_t) { return false; }

void AlsaOutput::Drain() {}

void AlsaOutput::Pause(bool) {}

void AlsaOutput::Drop() {}

long AlsaOutput::QueuedFrames() const { return 0; }

void AlsaOutput::Close() { fHandle = nullptr; }

#endif
