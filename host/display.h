// Whether the plug-in's windows (About box, preferences) can be shown at all.
#pragma once

#include <string>

// Empty when an X display can be opened; otherwise why not, for the user.
std::string display_problem();
