/*
 * Holds the values of a play and turns them into one terminal line that is rewritten in place. The
 * setters store values; those for pause, volume, track, chapter and drc also ask for a redraw on a
 * change, while position, length and audio wait for the next Show. Show decides whether a drawing
 * is due, Draw stamps the time and writes what Text composes. Show does nothing before Start or
 * after End. The resize handler shares one flag with Show and Draw.
 */
#include "host/status_line.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace {

volatile sig_atomic_t g_resized = 0;

// Only sets a flag, because stdio is not safe inside a signal handler; the next Show does the
// drawing.
void on_resize(int) { g_resized = 1; }

// The terminal's width in columns; 0 when it is not known.
int width_of(FILE *out)
{
    struct winsize ws;
    if (ioctl(fileno(out), TIOCGWINSZ, &ws) != 0)
        return 0;
    return ws.ws_col;
}

// Columns a UTF-8 text takes, counting every character as one (continuation bytes none).
size_t columns(const std::string &text)
{
    size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

// The last cols columns of text, whole characters.
std::string last_columns(const std::string &text, size_t cols)
{
    size_t at = text.size(), n = 0;
    // Stepping back ends on a character's lead byte, so the cut never splits a character.
    while (at > 0 && n < cols) {
        at--;
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80)
            n++;
    }
    return text.substr(at);
}

// The first cols columns of text, whole characters.
std::string first_columns(const std::string &text, size_t cols)
{
    size_t at = 0, n = 0;
    while (at < text.size()) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
            // Stops at the lead byte of the next character, so the continuation bytes of the last
            // one kept are still included.
            if (n == cols)
                break;
            n++;
        }
        at++;
    }
    return text.substr(0, at);
}

long long now_us()
{
    struct timespec ts;
    // Monotonic, so setting the system clock disturbs neither the speed nor the redraw interval.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

}  // namespace

std::string clock_text(long ms)
{
    char text[32];
    if (ms < 0)
        ms = 0;
    // Tenths are cut, not rounded, and minutes run on past 59: 83456 ms gives "1:23.4".
    snprintf(text, sizeof text, "%ld:%02ld.%ld", ms / 60000, ms / 1000 % 60, ms / 100 % 10);
    return text;
}

StatusLine::StatusLine(FILE *out, bool enabled) : fOut(out), fEnabled(enabled)
{
    if (!fEnabled)
        return;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_resize;
    // Without SA_RESTART a resize could make a blocking read or write elsewhere fail with EINTR.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGWINCH, &sa, nullptr);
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
    fNow = fStart;
    fLast = 0;
    // Makes the first Show draw whatever the interval. The volume and drc texts are not reset and
    // carry over to the next file.
    fShown = false;
    fActive = true;
}

void StatusLine::SetPosition(long ms) { fPosition = ms; }

void StatusLine::AddAudio(double ms) { fAudioMs += ms; }

void StatusLine::SetPaused(bool paused)
{
    if (paused != fPaused) {
        fPaused = paused;
        Show(true);
    }
}

void StatusLine::SetVolume(const std::string &text)
{
    if (text != fVolume) {
        fVolume = text;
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

void StatusLine::SetDrc(const std::string &mode)
{
    if (mode != fDrc) {
        fDrc = mode;
        if (fShown)
            Show(true);
    }
}

void StatusLine::SetLength(long lengthMs) { fLength = lengthMs; }

void StatusLine::End(long endMs)
{
    if (endMs >= 0)
        fPosition = endMs;
    // Has to come before fActive is cleared, since Show ignores an inactive line.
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
    if (g_resized)
        now = true;
    if (!now && fShown && now_us() - fLast < 100000)
        return;
    Draw();
}

std::string StatusLine::Text(int width) const
{
    std::string tail = "  " + clock_text(fPosition);
    if (fLength > 0)
        tail += " / " + clock_text(fLength);
    // fNow is set by Draw, so the speed is as of the last drawing: 60000 ms of audio after 2 s
    // gives "30.0x".
    double wall = (fNow - fStart) / 1e6;
    if (fSpeed && fAudioMs > 0) {
        // A decode quicker than the clock's millisecond is timed as one.
        char speed[32];
        snprintf(speed, sizeof speed, "  %.1fx", fAudioMs / 1000.0 / (wall > 0.001 ? wall : 0.001));
        tail += speed;
    }
    if (fTracks > 1 && fTrack >= 0)
        tail += "  track " + std::to_string(fTrack + 1) + "/" + std::to_string(fTracks);
    if (fChapters > 1 && fChapter >= 0)
        tail += "  chapter " + std::to_string(fChapter + 1) + "/" + std::to_string(fChapters);
    if (!fDrc.empty() && fDrc != "off")
        tail += "  drc " + fDrc;
    if (!fVolume.empty())
        tail += "  " + fVolume;
    if (fPaused)
        tail += "  [paused]";
    // The last column is left free: a terminal wraps once it is written.
    if (width <= 1)
        return fName + tail;
    // With width 40 and a tail of 20 columns, room is 39, and a name over 19 columns becomes "..."
    // plus its last 16.
    size_t room = size_t(width - 1);
    if (columns(fName) + columns(tail) <= room)
        return fName + tail;
    // The name gives way first, keeping its end (the file's own name, its extension).
    if (columns(tail) + 4 <= room)
        return "..." + last_columns(fName, room - columns(tail) - 3) + tail;
    // No room for even one column of the name: the tail goes alone, without its two leading
    // spaces.
    return first_columns(tail.substr(2), room);
}

void StatusLine::Draw()
{
    long long t = now_us();
    fLast = t;
    fNow = t;
    // Cleared before the width is read, so a resize arriving in between sets it again and causes
    // another drawing.
    if (g_resized)
        g_resized = 0;
    fprintf(fOut, "\r%s\033[K", Text(width_of(fOut)).c_str());
    fflush(fOut);
    fShown = true;
}
