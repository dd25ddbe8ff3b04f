// The interface thread: the one thread that makes FLTK calls. Private to platform/.
#pragma once

#include <functional>

// Starts the thread and connects it to the display, the first time; true while it can draw.
bool gui_start();

// True on the interface thread itself.
bool gui_is_interface_thread();

// Runs fn on the interface thread and waits for it (at once when already on it). False, with fn
// not run, when there is no display or the connection to it was lost.
bool gui_call(const std::function<void()> &fn);
