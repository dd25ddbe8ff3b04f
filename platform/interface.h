// The interface and application kits, as far as the plug-in's windows use them, drawn with FLTK.
//
// Threads: FLTK is not thread-safe, so one interface thread, started on first use, owns every
// FLTK call; the kit classes hand their drawing work to it and wait. Each BWindow is a BLooper
// with its own message loop thread, started by its first Show(): MessageReceived, QuitRequested
// and the views' hooks run there. A window is built on the thread that constructs it and may be
// touched there until it is shown; after that only from its own thread, or between Lock() and
// Unlock(). BMessenger and PostMessage may be used from any thread.
//
// Without a display (none named, none reachable, or the connection lost) windows still exist
// and their loops still run, but nothing is drawn; interface_display_available() tells callers
// beforehand, and nothing here ends the process for want of one.
#pragma once

#include "platform/alert.h"
#include "platform/control.h"
#include "platform/font.h"
#include "platform/interface_defs.h"
#include "platform/looper.h"
#include "platform/tab_view.h"
#include "platform/text_view.h"
#include "platform/view.h"
#include "platform/window.h"

// Connects to the display named by $DISPLAY and starts the interface thread, the first time it
// is called; false when there is no display to draw on (the reason is not printed).
bool interface_display_available();
