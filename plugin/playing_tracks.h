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

// Of the file playing: a track's language, as its container gives it ("eng") or else a disc's
// IFO ("en"); false when neither gives one. Of a disc's title playing: the title's number (0 when no disc
// plays), its chapters and their starts (ms from the title's start).
bool playing_track_language(int32_t index, char lang[4]);
int32_t playing_title_number();
int32_t playing_chapter_count();
int32_t playing_chapter_start(int32_t index);  // -1 when there is no such chapter
