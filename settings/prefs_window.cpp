// The preferences window. Moving a slider writes the gain straight into ThePrefs and raises
// its changed flag; the decode thread takes the new gains before its next frame. The
// listening controls go into ThePrefs and to the decoder together. Nothing is saved here:
// the record is written when the image is unloaded.

#include "settings/prefs_window.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "plugin/playing_tracks.h"
#include "settings/preferences.h"

// Builds a tabbed window over shared settings and turns control messages into writes to them. The
// static methods may run on other threads, so they reach a live window by posting messages through
// a BMessenger built from the_win, and the window hands those on to the page concerned. Pages
// create their controls in AttachedToWindow and make themselves the target, so a slider or button
// reports to its own page. After a change a page redraws its labels from the stored values, not
// from the control. The destructor ends the cycle: it clears the_win, wakes WaitForNoWindow and
// gives the semaphore back.
std::atomic<sem_id> RI3RuMainWindow::WindowSemaphore(B_BAD_VALUE);
// Null while no window exists. The constructor sets it and the destructor clears it.
std::atomic<RI3RuMainWindow *> RI3RuMainWindow::the_win(nullptr);

// Lets WaitForNoWindow return as soon as the window is gone instead of at its next poll.
static std::mutex sWindowGoneLock;
// Paired with sWindowGoneLock; the condition waited for is that the_win is null.
static std::condition_variable sWindowGone;

// Publishes the window in the_win and gives it one view that fills it. Neither this constructor
// nor CreateWindow acquires WindowSemaphore, yet the destructor releases it, so the caller must
// hold it before a window is made.
RI3RuMainWindow::RI3RuMainWindow(BRect frame, const char *title, window_look look, window_feel feel,
                                 uint32 flags, uint32 workspace)
    : BWindow(frame, title, look, feel, flags, workspace), fTopView(nullptr)
{
    the_win = this;

    // Once added, the view belongs to the window and is deleted with it. It follows all sides, so
    // it keeps filling the window's bounds.
    fTopView = new RI3RuView_L0S0(Bounds(), "view_L0S0", B_FOLLOW_ALL_SIDES, B_WILL_DRAW);
    fTopView->SetViewColor(216, 216, 216, 0);
    AddChild(fTopView);
}

RI3RuMainWindow::~RI3RuMainWindow()
{
    // the_win is cleared before the semaphore is given back: a Prefs request that takes it
    // at once makes a new window, whose the_win must not be wiped out by this one.
    {
        // The pointer changes under the lock so that a waiter which has just found it set, but is
        // not yet asleep, cannot miss the notification that follows.
        std::lock_guard<std::mutex> lock(sWindowGoneLock);
        RI3RuMainWindow *self = this;
        // Clears the pointer when it still names this window and leaves a newer window's pointer
        // alone. The exchange needs a variable it can overwrite on failure, hence the copy of
        // this.
        the_win.compare_exchange_strong(self, nullptr);
    }
    sWindowGone.notify_all();
    release_sem(WindowSemaphore);
}

// Runs in the window's own thread, where its views may be changed. Requests posted by ShowWindow,
// TracksChanged and ListeningChanged end up here.
void RI3RuMainWindow::MessageReceived(BMessage *message)
{
    switch (message->what) {
    // Hide calls are counted: hiding a window that is already hidden would need two Shows to bring
    // it back, so the Hide is skipped in that case.
    case kShowWindowMsg:
        // Hiding and showing again brings it to the front on the current workspace.
        if (!IsHidden())
            Hide();
        Minimize(false);
        Show();
        break;
    // The page is looked up by the name it was created with. If no view has that name, or it is of
    // another class, the cast gives null and the message is dropped.
    case kTracksChangedMsg:
        if (RI3RuStreamsView *streams = dynamic_cast<RI3RuStreamsView *>(FindView("Streams_View")))
            streams->ShowTracks();
        break;
    case kListeningChangedMsg:
        if (RI3RuListeningView *listening = dynamic_cast<RI3RuListeningView *>(FindView("Listening_View")))
            listening->ShowListening();
        break;
    case kDataMsg:
    case B_QUIT_REQUESTED: break;
    default: BWindow::MessageReceived(message); break;
    }
}

// Agreeing lets the window close and delete itself, which runs the destructor. There is nothing to
// confirm, since the controls write their changes as they are used.
bool RI3RuMainWindow::QuitRequested() { return true; }

// Makes the window 240 by 320 and centres it on the main screen. It does not look for an existing
// window; the semaphore's holder has to see to that.
void RI3RuMainWindow::CreateWindow()
{
    BScreen screen(B_MAIN_SCREEN_ID);
    BRect screenFrame = screen.Frame();

    BRect frame(10, 20, 250, 340);
    // Half the screen minus half the window: with a right edge of 1919 the left side lands at
    // 959.5 - 120 = 839.5.
    frame.OffsetTo(screenFrame.right / 2 - 240 / 2, screenFrame.bottom / 2 - 320 / 2);

    RI3RuMainWindow *window =
        new RI3RuMainWindow(frame, "Sorvil plugin Prefs", B_TITLED_WINDOW_LOOK, B_NORMAL_WINDOW_FEEL,
                            B_NOT_RESIZABLE | B_NOT_ZOOMABLE, B_CURRENT_WORKSPACE);
    // The first Show also starts the window's message thread, so from here on the window must be
    // treated as running concurrently with the caller.
    window->Show();
}

// Posts a request instead of calling the window, so the caller needs no window lock. With the_win
// null the messenger is not valid and nothing is sent.
void RI3RuMainWindow::ShowWindow()
{
    BMessenger messenger(the_win.load());
    if (messenger.IsValid())
        messenger.SendMessage(kShowWindowMsg);
}

// Takes the same route as ShowWindow. The buttons are rebuilt later, in the window's thread, from
// whatever is playing at that moment, so the message carries no track data.
void RI3RuMainWindow::TracksChanged()
{
    BMessenger messenger(the_win.load());
    if (messenger.IsValid())
        messenger.SendMessage(kTracksChangedMsg);
}

// The message carries no values either: the Listening page reads the saved record again when it
// arrives.
void RI3RuMainWindow::ListeningChanged()
{
    BMessenger messenger(the_win.load());
    if (messenger.IsValid())
        messenger.SendMessage(kListeningChangedMsg);
}

// Waits up to count tenths of a second for the window to go: 5 gives 500000 microseconds. A count
// of zero or less skips the wait. It also returns when the time runs out with the window still
// open and does not report which happened, so a caller that cares must look at the_win.
void RI3RuMainWindow::WaitForNoWindow(long count)
{
    // Read before the wait, because afterwards a null pointer no longer tells whether there was a
    // window whose thread needs time to finish. Without a window the call returns at once.
    bool hadWindow = the_win.load() != nullptr;
    if (count > 0) {
        std::unique_lock<std::mutex> lock(sWindowGoneLock);
        sWindowGone.wait_for(lock, std::chrono::microseconds(int64(count) * 100000),
                             [] { return the_win.load() == nullptr; });
    }
    // The window's thread still runs for a moment after its destructor.
    if (hadWindow)
        snooze(400000);
}

// #pragma mark - RI3RuView_L0S0

RI3RuView_L0S0::RI3RuView_L0S0(BRect frame, const char *name, uint32 resizingMode, uint32 flags)
    : BView(frame, name, resizingMode, flags)
{
}

RI3RuView_L0S0::~RI3RuView_L0S0() {}

// Stops kDataMsg here; BView would pass a message it does not know on to the next handler.
void RI3RuView_L0S0::MessageReceived(BMessage *message)
{
    if (message->what == kDataMsg)
        return;
    BView::MessageReceived(message);
}

// Builds the tab view and its three pages when the view joins the window, since the sizes are
// derived from its bounds.
void RI3RuView_L0S0::AttachedToWindow()
{
    BRect frame = Bounds();
    frame.InsetBy(5, 5);
    BTabView *tabView =
        new BTabView(frame, "tab_view", B_WIDTH_AS_USUAL, B_FOLLOW_ALL_SIDES,
                     B_FULL_UPDATE_ON_RESIZE | B_WILL_DRAW | B_NAVIGABLE_JUMP | B_FRAME_EVENTS | B_NAVIGABLE);

    // The page area is the tab view less a margin of 5 on each side, and less the height of the
    // tab strip at the bottom, so that a page is not laid out taller than the room below the tabs.
    BRect content = tabView->Bounds();
    content.InsetBy(5, 5);
    content.bottom -= tabView->TabHeight();

    BTab *tab = new BTab();
    tabView->AddTab(new RI3RuDownMixView(content, "Down_Mix_View", B_FOLLOW_ALL_SIDES, B_WILL_DRAW), tab);
    tab->SetLabel("DownMix Levels");

    tab = new BTab();
    // This view name, like "Listening_View" below, must match the one the window passes to
    // FindView, or change messages no longer reach the page.
    tabView->AddTab(new RI3RuStreamsView(content, "Streams_View", B_FOLLOW_ALL_SIDES, B_WILL_DRAW), tab);
    tab->SetLabel("Streams");

    tab = new BTab();
    tabView->AddTab(new RI3RuListeningView(content, "Listening_View", B_FOLLOW_ALL_SIDES, B_WILL_DRAW), tab);
    tab->SetLabel("Listening");

    // The pages have no window until the tab view has one. Their controls are made in their own
    // AttachedToWindow, so their slider pointers are still null up to that point.
    AddChild(tabView);
}

// #pragma mark - RI3RuDownMixView

RI3RuDownMixView::RI3RuDownMixView(BRect frame, const char *name, uint32 resizingMode, uint32 flags)
    : BView(frame, name, resizingMode, flags),
      gain_level_slider(nullptr),
      gain2_level_slider(nullptr),
      gain_center_slider(nullptr),
      gain_rear_slider(nullptr),
      gain_lfe_slider(nullptr)
{
}

// The sliders are child views, which BView's destructor deletes; the pointers here do not own
// them.
RI3RuDownMixView::~RI3RuDownMixView() {}

// Maps the message code to a slider and its setting, then stores the value and redraws the labels.
// Moving the centre slider to 150 stores 150 in gaincenter, raises the changed flag and gives
// "Gain Center (150%)".
void RI3RuDownMixView::MessageReceived(BMessage *message)
{
    BSlider *slider = nullptr;
    std::atomic<int32_t> *field = nullptr;
    switch (message->what) {
    case kGainLevelMsg:
        slider = gain_level_slider;
        field = &ThePrefs.gainlevel;
        break;
    case kGain2LevelMsg:
        slider = gain2_level_slider;
        field = &ThePrefs.gain2level;
        break;
    case kGainCenterMsg:
        slider = gain_center_slider;
        field = &ThePrefs.gaincenter;
        break;
    case kGainRearMsg:
        slider = gain_rear_slider;
        field = &ThePrefs.gainrear;
        break;
    case kGainLfeMsg:
        slider = gain_lfe_slider;
        field = &ThePrefs.gainlfe;
        break;
    case kDataMsg: return;
    default: BView::MessageReceived(message); return;
    }
    // The pointers stay null until AttachedToWindow has made the sliders, so a gain message that
    // arrives earlier changes nothing.
    if (slider == nullptr)
        return;

    // Relaxed is enough for the value itself, because the release store of the flag below orders
    // it. Storing the flag first would let a reader take the flag and still see the old gain.
    field->store(slider->Value(), std::memory_order_relaxed);
    // Release: a reader that sees the flag also sees the value stored before it.
    ThePrefs.changed.store(true, std::memory_order_release);
    SetGainSliderLabel();
}

// Creates the five sliders from a table, one below the other, each preset from its stored gain.
void RI3RuDownMixView::AttachedToWindow()
{
    if (Parent() != nullptr)
        SetViewColor(Parent()->ViewColor());

    struct SliderSetup {
        // Points at the member, not at a slider: the member is still null when the table is built
        // and is filled in by the loop.
        BSlider **slider;
        uint32 code;
        int32 maximum;
        const char *maxLabel;
        std::atomic<int32_t> *value;
        const char *help;
    };
    // None of them is a volume: each bends the samples by a curve, which a user hears as
    // loudness and distortion together.
    const SliderSetup setups[] = {
        {&gain_level_slider, kGainLevelMsg, 100, "100%", &ThePrefs.gainlevel,
         "Makes quiet passages louder and squeezes loud ones (soft limiting);\n"
         "distorts loud sound. 0%: off, the decoder's own output."},
        {&gain2_level_slider, kGain2LevelMsg, 500, "500%", &ThePrefs.gain2level,
         "As Gain Level, with a steeper curve: loud sound is cut harder.\n0%: off."},
        {&gain_center_slider, kGainCenterMsg, 500, "500%", &ThePrefs.gaincenter,
         "Shapes the centre (dialogue) channel before the mix: louder when\n"
         "quiet, softer when loud. 0 or 1%: off."},
        {&gain_rear_slider, kGainRearMsg, 500, "500%", &ThePrefs.gainrear,
         "Shapes the two surround channels before the mix: louder when quiet,\n"
         "softer when loud. 0 or 1%: off."},
        {&gain_lfe_slider, kGainLfeMsg, 500, "500%", &ThePrefs.gainlfe,
         "Shapes the low-frequency effects (LFE) channel before the mix:\n"
         "louder when quiet, softer when loud. 0 or 1%: off."},
    };

    // Sliders are 50 high with a gap of 5, so their tops lie at 5, 60, 115, 170 and 225.
    BRect frame = Bounds();
    frame.left += 5;
    frame.right -= 5;
    frame.top += 5;
    frame.bottom = frame.top + 50;
    const rgb_color fill = {5, 5, 255, 255};

    for (const SliderSetup &setup : setups) {
        BSlider *slider =
            new BSlider(frame, "", "", new BMessage(setup.code), 0, setup.maximum, B_BLOCK_THUMB,
                        B_FOLLOW_LEFT | B_FOLLOW_TOP, B_NAVIGABLE | B_WILL_DRAW | B_FRAME_EVENTS);
        slider->SetLimitLabels("0%", setup.maxLabel);
        slider->SetHashMarks(B_HASH_MARKS_BOTTOM);
        // Six marks include both ends, so they fall on steps of 20 on the 0 to 100 slider and
        // steps of 100 on the 0 to 500 ones.
        slider->SetHashMarkCount(6);
        slider->UseFillColor(true, &fill);
        slider->SetToolTip(setup.help);
        // A stored value beyond the limits shows the thumb at the end; the label keeps it.
        slider->SetValue(setup.value->load(std::memory_order_relaxed));
        AddChild(slider);
        // A control reports to its window unless told otherwise, and the window has no case for
        // the gain codes. The target must already belong to a window, which is why this is not
        // done in the constructor.
        slider->SetTarget(this);
        *setup.slider = slider;

        frame.top = frame.bottom + 5;
        frame.bottom = frame.top + 50;
    }

    SetGainSliderLabel();
}

// Writes all five labels from ThePrefs, not from the thumbs, so a stored 700 on a slider that ends
// at 500 still reads 700%.
void RI3RuDownMixView::SetGainSliderLabel()
{
    struct LabelSetup {
        BSlider *slider;
        const char *format;
        std::atomic<int32_t> *value;
    };
    // Built anew on each call because it copies the slider pointers, which change from null when
    // the page is attached.
    const LabelSetup setups[] = {
        {gain_level_slider, "Gain Level (%d%%)", &ThePrefs.gainlevel},
        {gain2_level_slider, "Gain 2 Level (%d%%)", &ThePrefs.gain2level},
        {gain_center_slider, "Gain Center (%d%%)", &ThePrefs.gaincenter},
        {gain_rear_slider, "Gain Rear (%d%%)", &ThePrefs.gainrear},
        {gain_lfe_slider, "Gain Lfe (%d%%)", &ThePrefs.gainlfe},
    };

    for (const LabelSetup &setup : setups) {
        if (setup.slider == nullptr)
            continue;
        char label[100];
        snprintf(label, sizeof(label), setup.format, int(setup.value->load(std::memory_order_relaxed)));
        setup.slider->SetLabel(label);
    }
}

// #pragma mark - RI3RuStreamsView

RI3RuStreamsView::RI3RuStreamsView(BRect frame, const char *name, uint32 resizingMode, uint32 flags)
    : BView(frame, name, resizingMode, flags), note(nullptr), chapters(nullptr)
{
}

// BView's destructor deletes the note, the buttons and the chapter list, as they are its children.
RI3RuStreamsView::~RI3RuStreamsView() {}

// A button press switches the track and rebuilds the list. The press arrives through the window's
// message queue, so the button that sent it is not in the middle of a call when ShowTracks deletes
// it.
void RI3RuStreamsView::MessageReceived(BMessage *message)
{
    int32 index;
    switch (message->what) {
    case kTrackMsg:
        // A message without an index chooses nothing, but the list is still refreshed.
        if (message->FindInt32("index", &index) == B_OK)
            choose_playing_track(index);
        ShowTracks();
        return;
    case kTracksChangedMsg: ShowTracks(); return;
    case kDataMsg: return;
    default: BView::MessageReceived(message); return;
    }
}

// Places the note in the top 34 units of the page; buttons and chapters are left to ShowTracks,
// which runs again whenever the tracks change.
void RI3RuStreamsView::AttachedToWindow()
{
    if (Parent() != nullptr)
        SetViewColor(Parent()->ViewColor());
    BRect frame = Bounds();
    frame.InsetBy(5, 5);
    frame.bottom = frame.top + 34;
    BRect text = frame;
    // The text rectangle is in the text view's own coordinates, so it starts at 0,0 while the
    // frame keeps its place in the page.
    text.OffsetTo(0, 0);
    note = new BTextView(frame, "streams_note", text, B_FOLLOW_LEFT | B_FOLLOW_TOP, B_WILL_DRAW);
    note->MakeEditable(false);
    note->SetViewColor(ViewColor());
    AddChild(note);
    ShowTracks();
}

// The channel modes by acmod, as the standard writes them.
static const char *channel_mode(int32_t acmod)
{
    // Indexed by acmod: 7 gives "3/2". Values outside 0 to 7 give "?" instead of reading past the
    // table.
    static const char *const kModes[8] = {"1+1", "1/0", "2/0", "3/0", "2/1", "3/1", "2/2", "3/2"};
    return acmod >= 0 && acmod < 8 ? kModes[acmod] : "?";
}

// Rebuilds the page from the current playback state: old buttons out, note text, one button per
// readable track, then the chapters. Must run in the window's thread, as it adds and removes
// views.
void RI3RuStreamsView::ShowTracks()
{
    // A removed child no longer belongs to the page, so it has to be deleted here.
    for (BButton *button : track_buttons) {
        RemoveChild(button);
        delete button;
    }
    // Without this the next call would remove and delete the same buttons again.
    track_buttons.clear();

    const int32_t count = playing_track_count();
    const int32_t current = playing_track();
    if (note != nullptr) {
        if (!playing_a_file())
            note->SetText("No file is playing.");
        else if (count == 0)
            note->SetText("The file playing has no tracks to choose from.");
        else
            note->SetText("AC-3 tracks of the file playing (the marked one plays):");
    }

    // The first button starts at 45, below the note, which ends at 39. Buttons are 24 high and
    // follow at steps of 28.
    BRect frame = Bounds();
    frame.InsetBy(5, 5);
    frame.top += 40;
    frame.bottom = frame.top + 24;
    for (int32_t i = 0; i < count; ++i) {
        PlayerTrackInfo t;
        // A track whose details cannot be had is left out. It leaves no gap, since the frame moves
        // on after a button is added, and later tracks keep their own number and index.
        if (!playing_track_info(i, &t))
            continue;
        // For the first track, if current, with Id 0x80, channel mode 7, LFE and a bit rate of
        // 448: "> 1: 0x80  3/2+LFE  448 kbit/s".
        char label[96];
        snprintf(label, sizeof label, "%s %d: 0x%02X  %s%s  %d kbit/s", i == current ? ">" : "  ", int(i + 1),
                 unsigned(t.Id), channel_mode(t.ChannelMode), t.Lfe ? "+LFE" : "", int(t.BitRate));
        char lang[3];
        // The language text is preferred; failing that, the numeric code is shown if it is not
        // negative; otherwise the label ends at the bit rate. Either is appended within the space
        // the label has left.
        if (playing_track_language(i, lang))
            snprintf(label + strlen(label), sizeof label - strlen(label), "  %s", lang);
        else if (t.Language >= 0)
            snprintf(label + strlen(label), sizeof label - strlen(label), "  lang %d", int(t.Language));
        BMessage *press = new BMessage(kTrackMsg);
        // The buttons share one message code, so the index is what tells the handler which track
        // was pressed.
        press->AddInt32("index", i);
        BButton *button = new BButton(frame, "track_button", label, press);
        AddChild(button);
        button->SetTarget(this);
        track_buttons.push_back(button);
        frame.OffsetBy(0, 28);
    }
    // The top is where the next button would have gone: 45 with no buttons, 101 with two.
    ShowChapters(frame.top);
}

// Below the tracks: the chapters of a disc's title, with their starts.
void RI3RuStreamsView::ShowChapters(float top)
{
    // The old list goes before the count is checked, so that moving from a disc's title to another
    // file also takes it off the page.
    if (chapters != nullptr) {
        RemoveChild(chapters);
        delete chapters;
        chapters = nullptr;
    }
    const int32_t count = playing_chapter_count();
    if (count == 0)
        return;
    std::string text = "Title " + std::to_string(playing_title_number()) + ", chapters:";
    for (int32_t i = 0; i < count; ++i) {
        // Minutes are not split into hours: a start at 3725000 ms reads 62:05. A new line begins
        // before chapters 1, 7, 13 and so on, six to a line.
        const int32_t ms = playing_chapter_start(i);
        char entry[48];
        snprintf(entry, sizeof entry, "%s%d %d:%02d", i % 6 == 0 ? "\n" : "   ", int(i + 1), int(ms / 60000),
                 int(ms / 1000 % 60));
        text += entry;
    }
    BRect frame = Bounds();
    frame.InsetBy(5, 5);
    frame.top = top + 4;
    BRect inner = frame;
    inner.OffsetTo(0, 0);
    chapters = new BTextView(frame, "streams_chapters", inner, B_FOLLOW_LEFT | B_FOLLOW_TOP, B_WILL_DRAW);
    chapters->MakeEditable(false);
    chapters->SetViewColor(ViewColor());
    chapters->SetText(text.c_str());
    AddChild(chapters);
}

// #pragma mark - RI3RuListeningView

namespace {

// One button of a row: its text without the mark, and its tooltip.
struct Choice {
    const char *label;
    const char *help;
};

// The order is part of the meaning: a button's position is converted straight to drc_mode, and the
// saved mode is converted back to a position to mark it. Reordering the entries without the enum
// would select the wrong mode.
const Choice kDrcChoices[] = {
    {"off", "Dynamic range: off. The programme as mixed, its full range\nfrom whisper to explosion."},
    {"line",
     "Dynamic range: line. The stream's own compression words:\nloud passages cut, quiet ones "
     "raised, as far as\nthe Cut and Boost sliders say."},
    {"heavy",
     "Dynamic range: heavy. The stream's stronger compression,\nfor small speakers or listening "
     "at night; its words\nare applied whole."},
};
// Positions must match the values of fold_down in the same way.
const Choice kFoldChoices[] = {
    {"design", "Fold-down: the plug-in's own mix of more channels into\nstereo."},
    {"Lo/Ro", "Fold-down: Lo/Ro, plain stereo from the stream's centre\nand surround levels."},
    {"Lt/Rt", "Fold-down: Lt/Rt, stereo that a matrix surround decoder\n(Pro Logic) spreads out again."},
    {"stream", "Fold-down: what the stream asks for (Lt/Rt or Lo/Ro);\nLo/Ro when it does not say."},
};
// Positions must match the values of dual_mono in the same way.
const Choice kDualChoices[] = {
    {"both", "Dual mono (two programmes, 1+1): the first on the\nleft, the second on the right."},
    {"first", "Dual mono (1+1): the first programme on both sides."},
    {"second", "Dual mono (1+1): the second programme on both sides\n(often another language)."},
};

}  // namespace

RI3RuListeningView::RI3RuListeningView(BRect frame, const char *name, uint32 resizingMode, uint32 flags)
    : BView(frame, name, resizingMode, flags),
      drc_cut_slider(nullptr),
      drc_boost_slider(nullptr),
      dialogue_slider(nullptr)
{
}

RI3RuListeningView::~RI3RuListeningView() {}

// Fills in one member of wanted and names it in field, then passes both on. The other members hold
// no choice of the user, so field must match the member that was set.
void RI3RuListeningView::MessageReceived(BMessage *message)
{
    listening_s wanted;
    unsigned field = 0;
    int32 index = 0;
    switch (message->what) {
    case kDrcModeMsg:
        if (message->FindInt32("index", &index) != B_OK)
            return;
        wanted.drc = drc_mode(index);
        field = kListenDrc;
        break;
    case kDrcCutMsg:
        wanted.drc_cut = drc_cut_slider->Value();
        field = kListenDrcCut;
        break;
    case kDrcBoostMsg:
        wanted.drc_boost = drc_boost_slider->Value();
        field = kListenDrcBoost;
        break;
    case kDialogueLevelMsg: {
        const int32 value = dialogue_slider->Value();
        // The leftmost position, -32, is stored as 0 for off; -31 and above are stored as they
        // are. ShowListening does the reverse.
        wanted.dialogue_level = value <= kDialogueOff ? 0 : value;
        field = kListenDialogue;
        break;
    }
    case kFoldDownMsg:
        if (message->FindInt32("index", &index) != B_OK)
            return;
        wanted.fold = fold_down(index);
        field = kListenFold;
        break;
    case kDualMonoMsg:
        if (message->FindInt32("index", &index) != B_OK)
            return;
        wanted.dual = dual_mono(index);
        field = kListenDual;
        break;
    case kDataMsg: return;
    default: BView::MessageReceived(message); return;
    }
    change_saved_listening(wanted, field);
    // Shows the record as saved, which also moves the "> " mark to the button just pressed.
    ShowListening();
}

// Lays the page out from top to bottom. The lambdas share left, width and top by reference;
// caption and buttons move top past what they add, so the order of the calls is the order on the
// page.
void RI3RuListeningView::AttachedToWindow()
{
    if (Parent() != nullptr)
        SetViewColor(Parent()->ViewColor());
    const float left = 5, width = Bounds().Width() - 10;
    float top = 5;

    auto caption = [&](const char *text, const char *help) {
        BRect frame(left, top, left + width, top + 15);
        BRect inside = frame;
        inside.OffsetTo(0, 0);
        BTextView *line =
            new BTextView(frame, "listening_caption", inside, B_FOLLOW_LEFT | B_FOLLOW_TOP, B_WILL_DRAW);
        line->MakeEditable(false);
        line->SetViewColor(ViewColor());
        line->SetText(text);
        line->SetToolTip(help);
        AddChild(line);
        // 15 for the line and 2 of space below it.
        top += 17;
    };
    // At most three to a row: a marked label ("> stream") needs the room.
    auto buttons = [&](const Choice *choices, size_t count, uint32 code, std::vector<BButton *> &out) {
        // Up to three buttons share one row; more are split over two, rounded up: four give two
        // rows of two.
        const size_t perRow = count > 3 ? (count + 1) / 2 : count;
        // What remains after the gaps of 4 is divided evenly: with a width of 220, three buttons
        // get (220 - 8) / 3, about 70.7 each.
        const float each = (width - 4 * float(perRow - 1)) / float(perRow);
        for (size_t i = 0; i < count; i++) {
            const float x = left + float(i % perRow) * (each + 4);
            const float y = top + float(i / perRow) * 26;
            BMessage *press = new BMessage(code);
            press->AddInt32("index", int32(i));
            BButton *button =
                new BButton(BRect(x, y, x + each, y + 22), "listening_button", choices[i].label, press);
            button->SetToolTip(choices[i].help);
            AddChild(button);
            button->SetTarget(this);
            // Kept in the order of choices, because ShowListening pairs button i with choices[i].
            out.push_back(button);
        }
        // The row count is rounded up, so a partly filled row also gets its height: four buttons
        // move top by 2 * 26 + 1 = 53.
        top += 26 * float((count + perRow - 1) / perRow) + 1;
    };
    const rgb_color fill = {5, 5, 255, 255};
    // Leaves top alone, unlike the other two, because the cut and boost sliders sit side by side;
    // the caller moves top after the row.
    auto slider = [&](BRect frame, uint32 code, int32 lo, int32 hi, const char *loLabel, const char *hiLabel,
                      const char *help) {
        BSlider *s = new BSlider(frame, "", "", new BMessage(code), lo, hi, B_BLOCK_THUMB,
                                 B_FOLLOW_LEFT | B_FOLLOW_TOP, B_NAVIGABLE | B_WILL_DRAW | B_FRAME_EVENTS);
        s->SetLimitLabels(loLabel, hiLabel);
        s->SetHashMarks(B_HASH_MARKS_BOTTOM);
        s->SetHashMarkCount(5);
        s->UseFillColor(true, &fill);
        s->SetToolTip(help);
        AddChild(s);
        s->SetTarget(this);
        return s;
    };

    caption("Dynamic range",
            "How far loud and quiet passages are brought together,\nby the words the stream carries.");
    buttons(kDrcChoices, 3, kDrcModeMsg, drc_buttons);
    // Two halves with a gap of 6: a width of 220 gives 107 each.
    const float half = (width - 6) / 2;
    drc_cut_slider =
        slider(BRect(left, top, left + half, top + 50), kDrcCutMsg, 0, 100, "0%", "100%",
               "Line mode: how much of the stream's cuts of loud\npassages is applied. 100%: all, 0%: none.");
    drc_boost_slider = slider(
        BRect(left + half + 6, top, left + width, top + 50), kDrcBoostMsg, 0, 100, "0%", "100%",
        "Line mode: how much of the stream's boosts of quiet\npassages is applied. 100%: all, 0%: none.");
    top += 55;
    dialogue_slider =
        slider(BRect(left, top, left + width, top + 50), kDialogueLevelMsg, kDialogueOff,
               kDialogueLevelHighest, "off", "-1 dB",
               "Brings dialogue to this level (dBFS) from the level the\nstream states, so programmes match. "
               "Off (far left):\nthe level as decoded.");
    top += 55;
    caption("Fold-down to stereo", "How a programme of more channels becomes stereo.");
    buttons(kFoldChoices, 4, kFoldDownMsg, fold_buttons);
    caption("Dual mono (1+1)", "Which programme of a dual-mono stream is heard, and where.");
    buttons(kDualChoices, 3, kDualMonoMsg, dual_buttons);
    // The controls were made without marks, slider labels or values; this fills them in.
    ShowListening();
}

// Brings the buttons and sliders in line with the saved record. It may run before the page is
// attached: the button rows are then empty and the sliders null, and both are skipped.
void RI3RuListeningView::ShowListening()
{
    // One copy serves the whole update, so the controls are all drawn from the same reading.
    const listening_s l = saved_listening();
    auto mark = [](std::vector<BButton *> &row, const Choice *choices, int32 chosen) {
        for (size_t i = 0; i < row.size(); i++) {
            std::string label = std::string(int32(i) == chosen ? "> " : "") + choices[i].label;
            // Buttons that already read correctly are left alone; after a press, usually just the
            // old and the new choice change.
            if (label != row[i]->Label())
                row[i]->SetLabel(label.c_str());
        }
    };
    mark(drc_buttons, kDrcChoices, int32(l.drc));
    mark(fold_buttons, kFoldChoices, int32(l.fold));
    mark(dual_buttons, kDualChoices, int32(l.dual));

    char label[100];
    if (drc_cut_slider != nullptr) {
        // Setting a value from code does not send the slider's message, so this does not lead back
        // into MessageReceived.
        drc_cut_slider->SetValue(l.drc_cut);
        snprintf(label, sizeof label, "Cut (%d%%)", int(l.drc_cut));
        drc_cut_slider->SetLabel(label);
    }
    if (drc_boost_slider != nullptr) {
        drc_boost_slider->SetValue(l.drc_boost);
        snprintf(label, sizeof label, "Boost (%d%%)", int(l.drc_boost));
        drc_boost_slider->SetLabel(label);
    }
    if (dialogue_slider != nullptr) {
        // A stored 0 is off and puts the thumb at -32, the far left. A stored -27 is shown as it
        // is, with the label "Dialogue level (-27 dBFS)".
        dialogue_slider->SetValue(l.dialogue_level == 0 ? kDialogueOff : l.dialogue_level);
        if (l.dialogue_level == 0)
            snprintf(label, sizeof label, "Dialogue level (off)");
        else
            snprintf(label, sizeof label, "Dialogue level (%d dBFS)", int(l.dialogue_level));
        dialogue_slider->SetLabel(label);
    }
}
