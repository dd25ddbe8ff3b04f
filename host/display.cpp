#include "host/display.h"

#include <cstdlib>

#ifdef SORVIL_HOST_X11
#include <X11/Xlib.h>
#endif

std::string display_problem()
{
#ifdef SORVIL_HOST_X11
    const char *name = getenv("DISPLAY");
    if (!name || !*name)
        return "no display (DISPLAY is not set)";
    // The plug-in says so only on its diagnostics: asked here, the user hears why.
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return std::string("cannot open display '") + name + "'";
    XCloseDisplay(display);
    return std::string();
#else
    return "built without the window toolkit";
#endif
}
