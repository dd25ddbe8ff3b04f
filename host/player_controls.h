// The keys of a play to the sound card: pause, seek, gain level, next file, quit. Between two
// buffers the host hands over whatever was pressed; while paused it waits here.
#pragma once

#include <signal.h>

#include <cstdint>

#include "host/alsa_out.h"
#include "host/status_line.h"
#include "plugin/input_plugin.h"

enum class PlayAction { Continue, NextFile, Quit };

class PlayerControls {
public:
    PlayerControls(InputPlugin *plugin, AlsaOutput &device, StatusLine &status,
                   const volatile sig_atomic_t &interrupted)
        : fPlugin(plugin), fDevice(device), fStatus(status), fInterrupted(interrupted)
    {
    }

    // The keys pressed since the last call, carried out; returns once playing should go on
    // (or the key says otherwise).
    PlayAction Poll(const PlayerInfoStruct &info, int32_t rate);

    // The position being heard: the end of the last buffer less what the device still holds.
    long HeardMs(const PlayerInfoStruct &info, int32_t rate) const;

    // Back to playing, for the next file.
    void Reset();

private:
    // false when the target is past the end of a file with a length: the file has ended.
    bool Seek(const PlayerInfoStruct &info, int32_t rate, long deltaMs);
    void StepGain(int32_t step);
    void NextTrack();
    // Page Down and Page Up: the next chapter, or back to the start of this one (the one
    // before when this one began less than a few seconds ago).
    void StepChapter(const PlayerInfoStruct &info, int32_t rate, int step);

    InputPlugin *fPlugin;
    AlsaOutput &fDevice;
    StatusLine &fStatus;
    const volatile sig_atomic_t &fInterrupted;
    bool fPaused = false;
};

// The gain level after one press of + (step 10) or - (step -10): in steps of ten within the
// preferences window's 0 to 100; a level stored above 100 only goes down.
int32_t next_gain_level(int32_t level, int32_t step);
