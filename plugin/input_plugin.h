// The media player's plug-in contract: the song record it reads and the class it drives.
// The host calls through the virtual slots, so their declaration order is part of the
// contract, as is the field layout of PlayerInfoStruct.
#pragma once

#include <cstddef>
#include <cstdint>

#include "output/listening.h"

class BMimeType;

struct PlayerInfoStruct {
    char Title[100];  // NUL-terminated
    int32_t InfoKind;
    int32_t CurrentTime;     // ms
    int32_t SongLength;      // ms
    int32_t SongBitRate;     // kbit/s
    int32_t SongSampleRate;  // Hz
    int32_t HostReserved;    // the host's
    uint8_t FlagA;
    uint8_t HostFlags[2];  // the host's
    uint8_t FlagB;
};

static_assert(offsetof(PlayerInfoStruct, InfoKind) == 100, "host record layout");
static_assert(offsetof(PlayerInfoStruct, SongSampleRate) == 116, "host record layout");
static_assert(offsetof(PlayerInfoStruct, FlagA) == 124, "host record layout");
static_assert(offsetof(PlayerInfoStruct, FlagB) == 127, "host record layout");
static_assert(sizeof(PlayerInfoStruct) == 128, "host record layout");

// One track of the file being played.
struct PlayerTrackInfo {
    int32_t Id;           // the program stream's substream: 0x80..0x87
    int32_t ChannelMode;  // acmod: 0 (1+1), 1 (1/0), 2 (2/0) ... 7 (3/2); -1 while unknown
    int32_t Lfe;          // 1 with a low-frequency effects channel
    int32_t SampleRate;   // Hz; 0 while unknown
    int32_t BitRate;      // kbit/s; 0 while unknown
    int32_t Language;     // the stream's langcod, -1 when it carries none
};

static_assert(sizeof(PlayerTrackInfo) == 24, "host record layout");

// What a stream says of its own levels, for a host to show.
struct PlayerStreamLevels {
    int32_t dialnorm;                 // dialogue level, -dBFS: 1..31, 0 reserved
    int32_t dialnorm2;                // the second programme's in 1+1, else -1
    bool dynrng;                      // dynamic range words (in its first block)
    bool compr;                       // heavy compression words
    const char *preferred_fold_down;  // "Lt/Rt", "Lo/Ro" or "not indicated"
};

// One title of a disc.
struct PlayerTitleInfo {
    int32_t Number;  // the disc's title number, 1-based
    int32_t Length;  // ms
    int32_t Chapters;
    int32_t Tracks;  // audio tracks, of any coding
};

class InputPlugin {
public:
    InputPlugin() : Name(nullptr), Description(nullptr), HostValue(0), HostFlag(false) {}

    virtual ~InputPlugin() {}
    virtual void Init() = 0;
    virtual void Cleanup() {}
    virtual void *GetUserData() { return nullptr; }
    virtual void SetUserData(void *) {}
    virtual bool About(bool quiet) = 0;
    virtual bool Prefs(bool quiet) = 0;
    virtual bool Edit(const char *path, bool quiet) = 0;
    virtual bool GetMimeType(BMimeType *type, int index) = 0;
    virtual bool IsOur(const char *path) = 0;
    virtual bool GetSongInfo(const char *path, PlayerInfoStruct *info) = 0;
    virtual void AbortPlaying() = 0;
    virtual void Pause(bool on) = 0;
    virtual void NewSpeed(long speed) = 0;
    virtual void NewVolume(long volume) = 0;
    virtual void NewPanning(long) {}
    virtual bool CanCrossFade(char *, char *) { return true; }
    virtual bool InitPlaying(const char *path, PlayerInfoStruct *info) = 0;
    virtual int GetAudio(char **buffer, int size) = 0;
    virtual void JumpTo(long ms) = 0;
    virtual void CleanupPlaying() = 0;

    // Past the media player's slots, for hosts built with this header: the gain level setting
    // (the preferences window's first slider), read and changed as the window does it, so a
    // change is heard from the next frame and saved with the other settings.
    virtual int32_t GainLevel() { return -1; }
    virtual void SetGainLevel(int32_t) {}

    // Past those too: the tracks of the file being played (the AC-3 substreams of a program
    // stream, in substream order; none for a raw file or when nothing plays), the one
    // playing, and a choice of another, which is heard from the next frame on and holds until
    // the file is closed. False when there is no such track, or it cannot be played in this
    // play (another sample rate).
    virtual int CountTracks() { return 0; }
    virtual bool GetTrackInfo(int, PlayerTrackInfo *) { return false; }
    virtual int CurrentTrack() { return -1; }
    virtual bool SelectTrack(int) { return false; }

    // Past those too: the listening controls (dynamic range, dialogue level, fold-down, dual
    // mono), heard from the next frame, out-of-range values read as the nearest; and what the file being
    // played says of its levels, from its first frame (false when nothing plays or that frame was damaged).
    virtual void SetListening(const listening_s &) {}
    virtual bool GetListening(listening_s *) { return false; }  // what was last set
    virtual bool GetStreamLevels(PlayerStreamLevels *) { return false; }

    // And past those: why the last InitPlaying failed (a disc that cannot be read, and what is
    // wrong with it), null when it gave no reason or did not fail; and the title and chapter
    // of a disc (1-based, 0: the longest title, from its first chapter) that the next
    // InitPlaying of a disc plays.
    virtual const char *OpenProblem() { return nullptr; }
    virtual void SelectTitle(int, int) {}

    // And: the titles of the disc playing (none for another file) and the one playing (an
    // index in that list); the chapters of that title, their starts in ms from the title's
    // start (a JumpTo there goes to one), and the one the position given last lies in; and a
    // track's language as its container (ISO 639-2, "eng") or the disc's IFO (ISO 639-1, "en")
    // gives it, false when none does or it does not fit in size bytes with its terminator.
    virtual int CountTitles() { return 0; }
    virtual bool GetTitleInfo(int, PlayerTitleInfo *) { return false; }
    virtual int CurrentTitle() { return -1; }
    virtual int CountChapters() { return 0; }
    virtual int32_t ChapterStart(int) { return -1; }
    virtual int CurrentChapter() { return -1; }
    virtual bool GetTrackLanguage(int, char *, int) { return false; }

    // And: what the file played lacked, for the host to report once the play has ended (a
    // disc's title whose data ends early, a track whose packets stop before the file does:
    // what is there plays); null when nothing.
    virtual const char *PlayProblem() { return nullptr; }
    // Past those too: the dynamic range mode chosen as the preferences window does it, heard
    // from the next frame and saved with the other settings; the other listening controls
    // heard stay as they were set (SetListening's choice for this run holds).
    virtual void SetDrcMode(drc_mode) {}
    // And: the container of the file the last InitPlaying opened ("ac3", "mpeg-ps", "dvd",
    // "wav", "iec61937", "mpeg-ts", "m2ts", "matroska", "webm"); null when none was opened.
    virtual const char *Container() { return nullptr; }

    const char *Name;
    const char *Description;
    int32_t HostValue;  // the host's; 0 at construction
    bool HostFlag;      // the host's; false at construction
};

// The add-on's entry point, looked up by this name.
typedef InputPlugin *(*new_plugin_fn)(int *version);
