// The plug-in object: file recognition, song information, playback of AC-3 and DVD program
// streams through the decode thread.
#pragma once

#include "decoder/output_frame.h"
#include "plugin/input_plugin.h"

class MyPlugin : public InputPlugin {
public:
    MyPlugin();
    ~MyPlugin() override;

    void Init() override;
    void Cleanup() override;
    bool About(bool quiet) override;
    bool Prefs(bool quiet) override;
    bool Edit(const char *path, bool quiet) override;
    bool GetMimeType(BMimeType *type, int index) override;
    bool IsOur(const char *path) override;
    bool GetSongInfo(const char *path, PlayerInfoStruct *info) override;
    void AbortPlaying() override;
    void Pause(bool on) override;
    void NewSpeed(long speed) override;
    void NewVolume(long volume) override;
    bool InitPlaying(const char *path, PlayerInfoStruct *info) override;
    int GetAudio(char **buffer, int size) override;
    void JumpTo(long ms) override;
    void CleanupPlaying() override;
    int32_t GainLevel() override;
    void SetGainLevel(int32_t level) override;
    int CountTracks() override;
    bool GetTrackInfo(int index, PlayerTrackInfo *info) override;
    int CurrentTrack() override;
    bool SelectTrack(int index) override;
    void SetListening(const listening_s &wanted) override;
    bool GetListening(listening_s *now) override;
    void SetDrcMode(drc_mode mode) override;
    bool GetStreamLevels(PlayerStreamLevels *levels) override;
    const char *OpenProblem() override;
    void SelectTitle(int title, int chapter) override;
    int CountTitles() override;
    bool GetTitleInfo(int index, PlayerTitleInfo *info) override;
    int CurrentTitle() override;
    int CountChapters() override;
    int32_t ChapterStart(int index) override;
    int CurrentChapter() override;
    bool GetTrackLanguage(int index, char *lang, int size) override;
    const char *PlayProblem() override;
    const char *Container() override;

    PlayerInfoStruct *PlayInfo;

private:
    bool StartAgainWithTrack(int index);

public:
    char *OutBuffer;  // kFrameBytes, malloc'd by the constructor, freed by Cleanup
};

extern "C" __attribute__((visibility("default"))) InputPlugin *NewPlugin(int *version);
