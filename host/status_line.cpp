#include "host/status_line.h"

#include <time.h>

namespace {

long long now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

}  // namespace

std::string clock_text(long ms)
{
    char text[32];
    if (ms < 0)
        ms = 0;
    snprintf(text, sizeof text, "%ld:%02ld.%ld", ms / 60000, ms / 1000 % 60, ms / 100 % 10);
    return text;
}

void StatusLine::Start(const std::string &name, long lengthMs, bool showSpeed)
{
    fName = name;
    fLength = lengthMs;
    fSpeed = showSpeed;
    fPaused = false;
    fTrack = -1;
    fTracks = 0;
    fChapter = -1;
    fChapters = 0;
    fPosition = 0;
    fAudioMs = 0;
    fStart = now_us();
    fLast = 0;
    fShown = false;
    fActive = true;
}

void StatusLine::SetPosition(long ms) { fPosition = ms; }

void StatusLine::AddAudio(long ms) { fAudioMs += ms; }

void StatusLine::SetPaused(bool paused)
{
    if (paused != fPaused) {
        fPaused = paused;
        Show(true);
    }
}

void StatusLine::SetGain(int32_t level)
{
    if (level != fGain) {
        fGain = level;
        if (fShown)
            Show(true);
    }
}

void StatusLine::SetChapter(int current, int count)
{
    if (current != fChapter || count != fChapters) {
        fChapter = current;
        fChapters = count;
        if (fShown)
            Show(true);
    }
}

void StatusLine::SetTrack(int current, int count)
{
    if (current != fTrack || count != fTracks) {
        fTrack = current;
        fTracks = count;
        if (fShown)
            Show(true);
    }
}

void StatusLine::SetLength(long lengthMs) { fLength = lengthMs; }

void StatusLine::End()
{
    if (fActive && fAudioMs > 0)
        Show(true);
    if (fEnabled && fShown)
        fputc('\n', fOut);
    fShown = false;
    fActive = false;
}

void StatusLine::Message(const std::string &text)
{
    if (fEnabled && fShown)
        fputs("\r\033[K", fOut);
    fprintf(fOut, "%s\n", text.c_str());
    if (fEnabled && fShown)
        Draw();
}

void StatusLine::Show(bool now)
{
    if (!fEnabled || !fActive)
        return;
    if (!now && fShown && now_us() - fLast < 100000)
        return;
    Draw();
}

void StatusLine::Draw()
{
    long long t = now_us();
    fLast = t;
    std::string line = fName + "  " + clock_text(fPosition);
    if (fLength > 0)
        line += " / " + clock_text(fLength);
    double wall = (t - fStart) / 1e6;
    if (fSpeed && wall > 0.05) {
        char speed[32];
        snprintf(speed, sizeof speed, "  %.1fx", fAudioMs / 1000.0 / wall);
        line += speed;
    }
    if (fTracks > 1 && fTrack >= 0)
        line += "  track " + std::to_string(fTrack + 1) + "/" + std::to_string(fTracks);
    if (fChapters > 1 && fChapter >= 0)
        line += "  chapter " + std::to_string(fChapter + 1) + "/" + std::to_string(fChapters);
    if (fGain >= 0)
        line += "  gain " + std::to_string(fGain);
    if (fPaused)
        line += "  [paused]";
    fprintf(fOut, "\r%s\033[K", line.c_str());
    fflush(fOut);
    fShown = true;
}
