// What the kit classes share among themselves and with the toolkit side, and nothing outside
// platform/ uses: the looper registry's entry points and the messages widgets send to views.
#pragma once

#include <cmath>
#include <cstdint>

#include "platform/interface.h"

// Delivers a message to a handler of the looper with that serial number, from any thread;
// takes ownership of the message and drops it when the looper or the handler is gone.
status_t interface_post_to(uint64_t looperSerial, BHandler *handler, BMessage *message);

// The loopers still running and a way to wait for them, so that unloading the image can close
// the windows and let their threads leave the image's code first.
// ask: post B_QUIT_REQUESTED, so each decides through QuitRequested; else quit them outright.
void interface_quit_all_loopers(bool ask);
bool interface_wait_for_loopers(int milliseconds);

// The application's list of windows, in the order they were made.
void interface_add_window(BWindow *window);
void interface_remove_window(BWindow *window);

// Messages from the widgets to their views.
enum : uint32_t {
    kSliderMoved = 0x5F534C44,    // '_SLD', "be:value": the value the user chose
    kButtonPressed = 0x5F42544E,  // '_BTN'
    kTabSelected = 0x5F544142,    // '_TAB', "index"
};

// The grey of panels, tabs and alerts.
constexpr rgb_color kPanelColor = {216, 216, 216, 255};

// Kit units to whole pixels.
inline int pixels(float units) { return int(std::lround(units)); }

inline int32_t clamp_value(int32_t value, int32_t min, int32_t max)
{
    return value < min ? min : value > max ? max : value;
}
