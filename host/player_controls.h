// The keys of a play to the sound card: pause, seek, volume, track, dynamic range, next file, quit. Between
// two buffers the host hands over whatever was pressed; while paused it waits here.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>

#include "host/alsa_out.h"
#include "host/status_line.h"
#include "host/volume.h"
#include "plugin/input_plugin.h"

enum class PlayAction { Continue, NextFile, Quit };

class PlayerControls {
public:
    PlayerControls(InputPlugin *plugin, AlsaOutput &device, StatusLine &status, Volume &volume,
                   const volatile sig_atomic_t &interrupted, const std::string &name, int32_t rate)
        : fPlugin(plugin),
          fDevice(device),
          fStatus(status),
          fVolume(volume),
          fInterrupted(interrupted),
          fName(name),
          fRate(rate)
    {
    }

    // The keys pressed since the last call, carried out; returns once playing should go on
    // (or the key says otherwise).
    PlayAction Poll(const PlayerInfoStruct &info);

    // The plug-in reports whole milliseconds advanced by a truncated frame time (34 for the
    // 34.8 ms of a frame at 44.1 kHz): the position is counted here from the sample frames
    // handed out since the plug-in last placed the stream (its start, a seek).
    void Taken(const PlayerInfoStruct &info);  // after each buffer
    void Moved();                              // a seek was asked for: the next buffer places it
    long DecodedMs() const;                    // the end of the last buffer

    // The position being heard: the end of the last buffer less what the device still holds.
    long HeardMs() const;

    // Asks the plug-in for the target; false (said once per file) when the stream cannot seek.
    bool JumpTo(const PlayerInfoStruct &info, long targetMs);

    // Back to playing, for the next file.
    void Reset();

private:
    // false when the target is past the end of a file with a length: the file has ended.
    bool Seek(const PlayerInfoStruct &info, long deltaMs);
    void StepVolume(int steps);
    void NextTrack();
    void NextDrcMode();
    void ShowKeys();
    // Page Down and Page Up: the next chapter, or back to the start of this one (the one
    // before when this one began less than a few seconds ago).
    void StepChapter(int step);

    InputPlugin *fPlugin;
    AlsaOutput &fDevice;
    StatusLine &fStatus;
    Volume &fVolume;
    const volatile sig_atomic_t &fInterrupted;
    bool fPaused = false;
    std::string fName;  // for messages
    int32_t fRate;
    bool fPlace = true;        // the next buffer places the stream
    long fStartMs = 0;         // where the plug-in last placed it
    int64_t fFrames = 0;       // sample frames handed out since
    bool fNoSeekSaid = false;  // that the stream cannot seek, once
};
