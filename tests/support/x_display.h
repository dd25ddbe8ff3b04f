// Test helpers for windows: an Xvfb server of the test's own, and xdotool and ImageMagick's
// import driven from the test to find, poke and photograph windows as a user would.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace xdisplay {

// True when Xvfb, xdotool and import are all installed.
bool tools_installed();

// An Xvfb of our own on a free display number (Xvfb picks it: -displayfd), 1024x768x24. It
// also ends when the thread that started it ends, so a crashed test leaves none behind.
class Xvfb {
public:
    Xvfb() = default;
    ~Xvfb();
    Xvfb(const Xvfb &) = delete;
    Xvfb &operator=(const Xvfb &) = delete;

    bool Start(std::string *error);
    void Stop();
    const std::string &Display() const { return fDisplay; }  // ":N"
    bool Running() const { return fPid > 0; }

private:
    pid_t fPid = -1;
    std::string fDisplay;
};

// Started on first use, kept for the rest of the test program, with DISPLAY set to it: the
// interface thread stays connected to the display it first opened.
Xvfb *shared_server(std::string *error);

// Polls until cond is true; false after the given time.
bool wait_until(const std::function<bool()> &cond, int milliseconds);

// Runs xdotool with these arguments; its standard output, false when it failed.
bool xdotool(const std::vector<std::string> &args, std::string *out = nullptr);

// Window ids whose title is exactly this, only those mapped when onlyVisible.
std::vector<std::string> windows_titled(const std::string &title, bool onlyVisible = true);

// Waits until exactly one visible window has this title; its id, or "" on timeout, or as soon
// as gone() holds (the program that was to show it has ended).
std::string wait_for_window(const std::string &title, int milliseconds = 5000,
                            const std::function<bool()> &gone = nullptr);

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};
bool window_geometry(const std::string &id, Geometry *geometry);

// A screenshot of one window, as 8-bit RGB; also written as PNG when pngPath is given.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
    bool At(int x, int y, uint8_t *r, uint8_t *g, uint8_t *b) const;
};
bool capture_window(const std::string &id, Image *image, const std::string &pngPath = "");

// Pointer and keys, with real input events (XTEST).
bool drag(int fromX, int fromY, int toX, int toY);
bool click(int x, int y);
bool key(const std::string &window, const std::vector<std::string> &keys);

}  // namespace xdisplay
