// The media player's plug-in contract: the song record it reads and the class it drives.
// The host calls through the virtual slots, so their declaration order is part of the
// contract, as is the field layout of PlayerInfoStruct.
#pragma once

#include <cstddef>
#include <cstdint>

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

    const char *Name;
    const char *Description;
    int32_t HostValue;  // the host's; 0 at construction
    bool HostFlag;      // the host's; false at construction
};

// The add-on's entry point, looked up by this name.
typedef InputPlugin *(*new_plugin_fn)(int *version);
