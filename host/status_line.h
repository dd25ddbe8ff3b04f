// The line on standard error that shows where the play is: file, position / length, the
// decode speed (to a file) or the paused state and gain level (to the sound card). Redrawn in
// place; a message printed through it appears above it, and the line is drawn again below.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class StatusLine {
public:
    StatusLine(FILE *out, bool enabled) : fOut(out), fEnabled(enabled) {}

    // lengthMs <= 0: no length known. showSpeed: the ratio of audio to wall time.
    void Start(const std::string &name, long lengthMs, bool showSpeed);
    void SetPosition(long ms);
    void AddAudio(long ms);  // audio handed on, for the speed
    void SetPaused(bool paused);
    void SetGain(int32_t level);              // < 0: not shown
    void SetTrack(int current, int count);    // 0-based; shown when there are several
    void SetChapter(int current, int count);  // 0-based; shown when there are several
    void SetLength(long lengthMs);
    void End();

    // A whole line of text, printed above the status line.
    void Message(const std::string &text);

    // Draws now if something changed or the last drawing is older than a tenth of a second.
    void Show(bool now = false);

private:
    void Draw();

    FILE *fOut;
    bool fEnabled;
    bool fShown = false;
    bool fActive = false;
    bool fSpeed = false;
    bool fPaused = false;
    std::string fName;
    long fLength = -1;
    long fPosition = 0;
    long long fAudioMs = 0;
    int32_t fGain = -1;
    int fTrack = -1;
    int fTracks = 0;
    int fChapter = -1;
    int fChapters = 0;
    long long fStart = 0;
    long long fLast = 0;
};

std::string clock_text(long ms);
