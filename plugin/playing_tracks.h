// The tracks of the file being played, for the plug-in's slots and the preferences window:
// any thread may ask, and a choice is carried out from the host's next GetAudio.
#pragma once

#include <cstdint>

#include "plugin/input_plugin.h"

bool playing_a_file();          // between a successful InitPlaying and CleanupPlaying
int32_t playing_track_count();  // 0 when nothing plays, or the file has no tracks to choose
bool playing_track_info(int32_t index, PlayerTrackInfo *info);
int32_t playing_track();                   // the track playing (or asked for), -1 when none
bool choose_playing_track(int32_t index);  // false when it cannot be played in this play
