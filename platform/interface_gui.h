// The interface thread: the one thread that makes FLTK calls. Private to platform/interface*.cpp.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/kernel.h"

class BHandler;
class BMessage;

// Starts the thread and connects it to the display, the first time; true while it can draw.
bool gui_start();

// True on the interface thread itself.
bool gui_is_interface_thread();

// Runs fn on the interface thread and waits for it (at once when already on it). False, with fn
// not run, when there is no display or the connection to it was lost.
bool gui_call(const std::function<void()> &fn);

// Delivers a message from the interface thread to a handler of the looper with that serial
// number; takes ownership of the message and drops it when the looper is gone.
status_t interface_post_to(uint64_t looperSerial, BHandler *handler, BMessage *message);

// The loopers still running and a way to wait for them, so that unloading the image can close
// the windows and let their threads leave the image's code first.
// ask: post B_QUIT_REQUESTED, so each decides through QuitRequested; else quit them outright.
void interface_quit_all_loopers(bool ask);
bool interface_wait_for_loopers(int milliseconds);
