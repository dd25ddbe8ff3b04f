// The plug-in object: file recognition, song information, playback of AC-3 and DVD program
// streams through the decode thread.
#pragma once

#include "plugin/input_plugin.h"

constexpr int kFrameBytes = 6144;  // one AC-3 frame: 1536 stereo frames of 16-bit samples

class MyPlugin : public InputPlugin {
public:
    MyPlugin();
    virtual ~MyPlugin();

    virtual void Init();
    virtual void Cleanup();
    virtual bool About(bool quiet);
    virtual bool Prefs(bool quiet);
    virtual bool Edit(const char *path, bool quiet);
    virtual bool GetMimeType(BMimeType *type, int index);
    virtual bool IsOur(const char *path);
    virtual bool GetSongInfo(const char *path, PlayerInfoStruct *info);
    virtual void AbortPlaying();
    virtual void Pause(bool on);
    virtual void NewSpeed(long speed);
    virtual void NewVolume(long volume);
    virtual bool InitPlaying(const char *path, PlayerInfoStruct *info);
    virtual int GetAudio(char **buffer, int size);
    virtual void JumpTo(long ms);
    virtual void CleanupPlaying();

    PlayerInfoStruct *PlayInfo;
    char *OutBuffer;  // kFrameBytes, malloc'd by the constructor, freed by Cleanup
};

extern "C" __attribute__((visibility("default"))) InputPlugin *NewPlugin(int *version);
