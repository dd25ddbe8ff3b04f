#include "host/player_controls.h"

#include "host/disc_info.h"

#include "host/keyboard.h"

#include <cstdio>
#include <string>

namespace {

constexpr long kStepMs = 10000;
constexpr long kFarStepMs = 60000;
constexpr int kPausedPollMs = 100;

long seek_step(Key key)
{
    switch (key) {
    case Key::Back: return -kStepMs;
    case Key::Forward: return kStepMs;
    case Key::BackFar: return -kFarStepMs;
    default: return kFarStepMs;
    }
}

}  // namespace

int32_t next_gain_level(int32_t level, int32_t step)
{
    int32_t next = level + step;
    if (step > 0 && level >= 100)
        return level;
    if (next > 100)
        next = 100;
    if (next < 0)
        next = 0;
    return next;
}

long PlayerControls::HeardMs(const PlayerInfoStruct &info, int32_t rate) const
{
    long queued = rate > 0 ? long(int64_t(fDevice.QueuedFrames()) * 1000 / rate) : 0;
    long ms = long(info.CurrentTime) - queued;
    return ms < 0 ? 0 : ms;
}

void PlayerControls::Reset()
{
    if (fPaused) {
        fPaused = false;
        fPlugin->Pause(false);
        fDevice.Pause(false);
    }
}

bool PlayerControls::Seek(const PlayerInfoStruct &info, int32_t rate, long deltaMs)
{
    long target = HeardMs(info, rate) + deltaMs;
    if (target < 0)
        target = 0;
    // The plug-in would only move the reported position and play on.
    if (info.InfoKind == 4 && info.SongLength > 0 && target >= info.SongLength)
        return false;
    fPlugin->JumpTo(target);
    // What the device holds is from before the jump: the new position is heard at once.
    fDevice.Drop();
    fStatus.SetPosition(target);
    fStatus.Show(true);
    return true;
}

void PlayerControls::StepGain(int32_t step)
{
    int32_t level = fPlugin->GainLevel();
    if (level < 0)
        return;
    int32_t next = next_gain_level(level, step);
    if (next != level)
        fPlugin->SetGainLevel(next);
    fStatus.SetGain(next);
}

// The next AC-3 track of a program stream, in substream order and round to the first; one
// the plug-in refuses (another sample rate) is passed over. What the device holds still plays:
// the plug-in joins the tracks with a fade at the frame it hands out next, and dropping the
// queue would cut the programme short by as much.
void PlayerControls::NextTrack()
{
    int count = fPlugin->CountTracks();
    int current = fPlugin->CurrentTrack();
    if (count < 2 || current < 0)
        return;
    for (int step = 1; step < count; step++) {
        int track = (current + step) % count;
        if (fPlugin->SelectTrack(track)) {
            PlayerTrackInfo info;
            char id[32] = "";
            const std::string lang = track_language(fPlugin, track);
            if (fPlugin->GetTrackInfo(track, &info))
                snprintf(id, sizeof id, " (0x%02X%s%s)", unsigned(info.Id), lang.empty() ? "" : ", ",
                         lang.c_str());
            fStatus.SetTrack(track, count);
            fStatus.Message("sorvil-play: track " + std::to_string(track + 1) + " of " +
                            std::to_string(count) + id);
            return;
        }
    }
}

void PlayerControls::StepChapter(const PlayerInfoStruct &info, int32_t rate, int step)
{
    const int count = fPlugin->CountChapters();
    if (count == 0)
        return;
    constexpr long kBackToStartMs = 5000;  // as mpv's chapter-seek-threshold
    const long heard = HeardMs(info, rate);
    const int current = chapter_at(fPlugin, heard) - 1;
    int target = current + step;
    if (step < 0 && heard - fPlugin->ChapterStart(current) > kBackToStartMs)
        target = current;
    if (target < 0)
        target = 0;
    if (target >= count)
        return;  // past the last chapter: play on, as mpv does at the end
    const long to = fPlugin->ChapterStart(target);
    fPlugin->JumpTo(to);
    fDevice.Drop();
    fStatus.SetPosition(to);
    fStatus.SetChapter(target, count);
    fStatus.Message("sorvil-play: chapter " + std::to_string(target + 1) + " of " + std::to_string(count));
}

PlayAction PlayerControls::Poll(const PlayerInfoStruct &info, int32_t rate)
{
    for (;;) {
        Key key = keyboard_read(fPaused ? kPausedPollMs : 0);
        if (fInterrupted)
            return PlayAction::Continue;
        if (key == Key::None) {
            // With no keyboard left (the terminal hung up) nobody could resume.
            if (fPaused && !keyboard_active())
                Reset();
            if (!fPaused)
                return PlayAction::Continue;
            fStatus.Show();
            continue;
        }
        switch (key) {
        case Key::Pause:
            fPaused = !fPaused;
            fPlugin->Pause(fPaused);
            fDevice.Pause(fPaused);
            fStatus.SetPaused(fPaused);
            break;
        case Key::Back:
        case Key::Forward:
        case Key::BackFar:
        case Key::ForwardFar: {
            if (!Seek(info, rate, seek_step(key))) {
                Reset();
                fDevice.Drop();
                return PlayAction::NextFile;
            }
            break;
        }
        case Key::GainUp: StepGain(10); break;
        case Key::GainDown: StepGain(-10); break;
        case Key::Track: NextTrack(); break;
        case Key::ChapterNext: StepChapter(info, rate, 1); break;
        case Key::ChapterBack: StepChapter(info, rate, -1); break;
        case Key::Next:
        case Key::Quit:
            Reset();
            fDevice.Drop();
            return key == Key::Next ? PlayAction::NextFile : PlayAction::Quit;
        default: break;
        }
    }
}
