// The preferences window: the five gain sliders on the "DownMix Levels" tab, an empty
// "Streams" tab. At most one window exists; WindowSemaphore is held while it does.
#pragma once

#include <atomic>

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
	kShowWindowMsg = 0x53686F57,	// 'ShoW': bring the window to the front
	kDataMsg = 0x44415441,			// 'DATA': ignored everywhere
};


class RI3RuMainWindow : public BWindow {
public:
								RI3RuMainWindow(BRect frame, const char* title,
									window_look look, window_feel feel, uint32 flags,
									uint32 workspace);
	virtual						~RI3RuMainWindow();

	virtual	void				MessageReceived(BMessage* message);
	virtual	bool				QuitRequested();

	static	void				CreateWindow();
	static	void				ShowWindow();
	static	void				WaitForNoWindow(long count);

	// B_BAD_VALUE until MyPlugin::Init creates it.
	static	std::atomic<sem_id>	WindowSemaphore;
	static	std::atomic<RI3RuMainWindow*> the_win;

private:
			RI3RuView_L0S0*		fTopView;
};


class RI3RuView_L0S0 : public BView {
public:
								RI3RuView_L0S0(BRect frame, const char* name,
									uint32 resizingMode, uint32 flags);
	virtual						~RI3RuView_L0S0();

	virtual	void				MessageReceived(BMessage* message);
	virtual	void				AttachedToWindow();
};


class RI3RuDownMixView : public BView {
public:
								RI3RuDownMixView(BRect frame, const char* name,
									uint32 resizingMode, uint32 flags);
	virtual						~RI3RuDownMixView();

	virtual	void				MessageReceived(BMessage* message);
	virtual	void				AttachedToWindow();

			void				SetGainSliderLabel();

			BSlider*			gain_level_slider;
			BSlider*			gain2_level_slider;
			BSlider*			gain_center_slider;
			BSlider*			gain_rear_slider;
			BSlider*			gain_lfe_slider;
};


class RI3RuStreamsView : public BView {
public:
								RI3RuStreamsView(BRect frame, const char* name,
									uint32 resizingMode, uint32 flags);
	virtual						~RI3RuStreamsView();

	virtual	void				MessageReceived(BMessage* message);
	virtual	void				AttachedToWindow();
};
