// The line on standard error that shows where the play is: file, position / length, the
// decode speed (to a file) or the paused state and volume (to the sound card). Redrawn in
// place, cut to the terminal's width (a longer line would wrap, and every redraw scroll the
// screen) and drawn again when the terminal is resized; a message printed through it appears
// above it, and the line is drawn again below.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class StatusLine {
public:
    StatusLine(FILE *out, bool enabled);

    // lengthMs <= 0: no length known. showSpeed: the ratio of audio to wall time.
    void Start(const std::string &name, long lengthMs, bool showSpeed);
    void SetPosition(long ms);
    void AddAudio(double ms);  // audio handed on, for the speed
    void SetPaused(bool paused);
    void SetVolume(const std::string &text);  // empty: not shown
    void SetTrack(int current, int count);    // 0-based; shown when there are several
    void SetChapter(int current, int count);  // 0-based; shown when there are several
    void SetDrc(const std::string &mode);     // the dynamic range mode; shown when not "off"
    void SetLength(long lengthMs);
    // The file has ended: the line shows where it ended (the length, when the play went to
    // the end) and, decoding to a file, the speed over the whole file.
    void End(long endMs = -1);

    // A whole line of text, printed above the status line.
    void Message(const std::string &text);

    // Draws now if something changed or the last drawing is older than a tenth of a second.
    void Show(bool now = false);

    // The line as drawn, for a terminal of width columns (0: no limit).
    std::string Text(int width) const;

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
    double fAudioMs = 0;
    std::string fVolume;
    int fTrack = -1;
    int fTracks = 0;
    int fChapter = -1;
    int fChapters = 0;
    std::string fDrc;
    long long fStart = 0;
    long long fLast = 0;
    long long fNow = 0;  // when the speed is measured
};

std::string clock_text(long ms);
