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

void PlayerControls::Taken(const PlayerInfoStruct &info)
{
    if (fPlace) {
        fPlace = false;
        fStartMs = long(info.CurrentTime) - (fRate > 0 ? 1536000 / fRate : 0);
        if (fStartMs < 0)
            fStartMs = 0;
        fFrames = 0;
    }
    fFrames += 1536;
}

void PlayerControls::Moved() { fPlace = true; }

long PlayerControls::DecodedMs() const { return fStartMs + (fRate > 0 ? long(fFrames * 1000 / fRate) : 0); }

long PlayerControls::HeardMs() const
{
    long queued = fRate > 0 ? long(int64_t(fDevice.QueuedFrames()) * 1000 / fRate) : 0;
    long ms = DecodedMs() - queued;
    return ms < 0 ? 0 : ms;
}

bool PlayerControls::JumpTo(const PlayerInfoStruct &info, long targetMs)
{
    // Without a length the plug-in maps no time onto the stream: it would only move the
    // reported position while the sound goes on where it was.
    if (info.InfoKind != 4 || info.SongLength <= 0) {
        if (!fNoSeekSaid)
            fStatus.Message("sorvil-play: " + fName +
                            ": cannot seek: the stream has no length (only .ac3 files and program streams "
                            "with time stamps have one); it plays on from where it is");
        fNoSeekSaid = true;
        return false;
    }
    fPlugin->JumpTo(targetMs);
    Moved();
    return true;
}

void PlayerControls::Reset()
{
    if (fPaused) {
        fPaused = false;
        fPlugin->Pause(false);
        fDevice.Pause(false);
    }
}

bool PlayerControls::Seek(const PlayerInfoStruct &info, long deltaMs)
{
    long target = HeardMs() + deltaMs;
    if (target < 0)
        target = 0;
    // The plug-in would only move the reported position and play on.
    if (info.InfoKind == 4 && info.SongLength > 0 && target >= info.SongLength)
        return false;
    if (!JumpTo(info, target))
        return true;  // the play goes on where it is
    // What the device holds is from before the jump: the new position is heard at once.
    fDevice.Drop();
    fStatus.SetPosition(target);
    fStatus.Show(true);
    return true;
}

void PlayerControls::StepVolume(int steps)
{
    fVolume.Step(steps);
    fStatus.SetVolume(fVolume.Text());
}

void PlayerControls::ShowKeys()
{
    static const char *const kKeys[] = {
        "keys: space pause/resume   left/right seek 10 s   down/up seek 60 s",
        "      + or 0 volume up, - or 9 down (2 dB steps)   m mute",
        "      t next AC-3 track   Page Down/Page Up next/previous chapter of a DVD",
        "      d dynamic range: off, line, heavy (saved)",
        "      n next file   q quit   h or ? these keys",
    };
    for (const char *line : kKeys)
        fStatus.Message(std::string("sorvil-play: ") + line);
}

// The next AC-3 track of a program stream, in substream order and round to the first; one
// the plug-in refuses (another sample rate) is passed over. What the device holds still plays:
// the plug-in joins the tracks with a fade at the frame it hands out next, and dropping the
// queue would cut the programme short by as much.
void PlayerControls::NextTrack()
{
    int count = fPlugin->CountTracks();
    int current = fPlugin->CurrentTrack();
    if (count < 2 || current < 0) {
        fStatus.Message("sorvil-play: this file has one AC-3 track: t has nothing to switch to");
        return;
    }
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
    fStatus.Message("sorvil-play: the other AC-3 tracks have another sample rate: t cannot switch");
}

void PlayerControls::StepChapter(int step)
{
    const int count = fPlugin->CountChapters();
    if (count == 0)
        return;
    constexpr long kBackToStartMs = 5000;  // as mpv's chapter-seek-threshold
    const long heard = HeardMs();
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
    Moved();
    fDevice.Drop();
    fStatus.SetPosition(to);
    fStatus.SetChapter(target, count);
    fStatus.Message("sorvil-play: chapter " + std::to_string(target + 1) + " of " + std::to_string(count));
}

// Off, line, heavy and round again: heard from the next frame and saved as the preferences
// window saves it; the other listening controls stay as this run set them.
void PlayerControls::NextDrcMode()
{
    listening_s now;
    if (!fPlugin->GetListening(&now)) {
        fStatus.Message("sorvil-play: this plug-in has no dynamic range control: d does nothing");
        return;
    }
    const drc_mode next = drc_mode((int32_t(now.drc) + 1) % 3);
    fPlugin->SetDrcMode(next);
    if (fPlugin->GetListening(&now))
        fStatus.SetDrc(mode_name(now.drc));
    fStatus.Message(std::string("sorvil-play: dynamic range ") + mode_name(next) + " (saved)");
}

PlayAction PlayerControls::Poll(const PlayerInfoStruct &info)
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
            if (!Seek(info, seek_step(key))) {
                Reset();
                fDevice.Drop();
                return PlayAction::NextFile;
            }
            break;
        }
        case Key::VolumeUp: StepVolume(1); break;
        case Key::VolumeDown: StepVolume(-1); break;
        case Key::Mute:
            fVolume.ToggleMute();
            fStatus.SetVolume(fVolume.Text());
            break;
        case Key::Help: ShowKeys(); break;
        case Key::Unknown:
            fStatus.Message(std::string("sorvil-play: ") + keyboard_unknown_name() +
                            " does nothing here; h shows the keys");
            break;
        case Key::Track: NextTrack(); break;
        case Key::ChapterNext: StepChapter(1); break;
        case Key::ChapterBack: StepChapter(-1); break;
        case Key::Drc: NextDrcMode(); break;
        case Key::Next:
        case Key::Quit:
            Reset();
            fDevice.Drop();
            return key == Key::Next ? PlayAction::NextFile : PlayAction::Quit;
        default: break;
        }
    }
}
