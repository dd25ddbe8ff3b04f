// The preferences window: the five gain sliders on the "DownMix Levels" tab, the tracks of
// the file playing on the "Streams" tab, the listening controls on the "Listening" tab. At most one window
// exists; WindowSemaphore is held while it does.
#pragma once

#include <atomic>
#include <vector>

#include "platform/interface.h"
#include "platform/kernel.h"

class BSlider;
class RI3RuView_L0S0;

// Message codes of the window and its views.
enum {
    kGainLevelMsg = 1,
    kGain2LevelMsg = 2,
    kGainCenterMsg = 3,
    kGainRearMsg = 4,
    kGainLfeMsg = 5,
    kTrackMsg = 6,                // a track's button: "index"
    kTracksChangedMsg = 7,        // a play started or stopped, or another track was chosen
    kDrcModeMsg = 8,              // a dynamic range button: "index" (the mode)
    kDrcCutMsg = 9,               // the cut slider moved
    kDrcBoostMsg = 10,            // the boost slider moved
    kDialogueLevelMsg = 11,       // the dialogue level slider moved
    kFoldDownMsg = 12,            // a fold-down button: "index"
    kDualMonoMsg = 13,            // a dual-mono button: "index"
    kListeningChangedMsg = 14,    // the saved listening controls changed elsewhere (a key)
    kShowWindowMsg = 0x53686F57,  // 'ShoW': bring the window to the front
    kDataMsg = 0x44415441,        // 'DATA': ignored everywhere
};

class RI3RuMainWindow : public BWindow {
public:
    RI3RuMainWindow(BRect frame, const char *title, window_look look, window_feel feel, uint32 flags,
                    uint32 workspace);
    ~RI3RuMainWindow() override;

    void MessageReceived(BMessage *message) override;
    bool QuitRequested() override;

    static void CreateWindow();
    static void ShowWindow();
    static void WaitForNoWindow(long count);
    // Tells the window, if there is one, to show the tracks again. Any thread.
    static void TracksChanged();
    // Tells the window, if there is one, to show the saved listening controls again. Any thread.
    static void ListeningChanged();

    // B_BAD_VALUE until MyPlugin::Init creates it.
    static std::atomic<sem_id> WindowSemaphore;
    static std::atomic<RI3RuMainWindow *> the_win;

private:
    RI3RuView_L0S0 *fTopView;
};

class RI3RuView_L0S0 : public BView {
public:
    RI3RuView_L0S0(BRect frame, const char *name, uint32 resizingMode, uint32 flags);
    ~RI3RuView_L0S0() override;

    void MessageReceived(BMessage *message) override;
    void AttachedToWindow() override;
};

class RI3RuDownMixView : public BView {
public:
    RI3RuDownMixView(BRect frame, const char *name, uint32 resizingMode, uint32 flags);
    ~RI3RuDownMixView() override;

    void MessageReceived(BMessage *message) override;
    void AttachedToWindow() override;

    void SetGainSliderLabel();

    BSlider *gain_level_slider;
    BSlider *gain2_level_slider;
    BSlider *gain_center_slider;
    BSlider *gain_rear_slider;
    BSlider *gain_lfe_slider;
};

class BButton;
class BTextView;

// A line that says what plays, and a button per track of the file playing: the current one
// marked, a press on another switches to it.
class RI3RuStreamsView : public BView {
public:
    RI3RuStreamsView(BRect frame, const char *name, uint32 resizingMode, uint32 flags);
    ~RI3RuStreamsView() override;

    void MessageReceived(BMessage *message) override;
    void AttachedToWindow() override;

    void ShowTracks();
    void ShowChapters(float top);

    BTextView *note;
    std::vector<BButton *> track_buttons;
    BTextView *chapters;  // a disc's title: its chapters; empty for another file
};

// The listening controls as saved: a row of buttons per mode (the chosen one marked), sliders
// for the cut and boost scales and the dialogue level. A change is saved and heard from the
// next frame; a choice given to sorvil-play for one run is shown as saved, not as heard.
class RI3RuListeningView : public BView {
public:
    RI3RuListeningView(BRect frame, const char *name, uint32 resizingMode, uint32 flags);
    ~RI3RuListeningView() override;

    void MessageReceived(BMessage *message) override;
    void AttachedToWindow() override;

    // Marks the chosen buttons and labels the sliders from ThePrefs.
    void ShowListening();

    // The dialogue slider's leftmost value, which stands for off; -31..-1 are the levels.
    static constexpr int32 kDialogueOff = -32;

    std::vector<BButton *> drc_buttons;  // off, line, heavy
    BSlider *drc_cut_slider;
    BSlider *drc_boost_slider;
    BSlider *dialogue_slider;
    std::vector<BButton *> fold_buttons;  // design, Lo/Ro, Lt/Rt, stream
    std::vector<BButton *> dual_buttons;  // both, first, second
};
