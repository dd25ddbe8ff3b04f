// The terminal on standard input as the player's keyboard: raw mode (keys arrive one by one,
// unechoed) while playing, and the terminal's own settings back on every way out.
#pragma once

enum class Key {
    None,
    Pause,        // space
    Back,         // left: 10 s back
    Forward,      // right: 10 s on
    BackFar,      // down: 60 s back
    ForwardFar,   // up: 60 s on
    VolumeUp,     // + or 0
    VolumeDown,   // - or 9
    Mute,         // m
    Help,         // h or ?
    Next,         // n
    Quit,         // q
    Track,        // t
    ChapterNext,  // Page Down
    ChapterBack,  // Page Up
    Drc,          // d: the next dynamic range mode
    Unknown,      // any other key: keyboard_unknown_name() says which
};

// Puts the terminal into raw mode; false (and nothing changed) when standard input is not a
// terminal. Ctrl-C still raises SIGINT. The settings come back with keyboard_stop, at exit, on
// a fatal signal and while the process is stopped (Ctrl-Z).
bool keyboard_start();
void keyboard_stop();
bool keyboard_active();

// The next key pressed, waiting at most timeoutMs (0: only what is there already); Key::None
// when none came.
Key keyboard_read(int timeoutMs);

// The last Key::Unknown as the user knows it: "'x'", "Enter", or "that key" for a sequence.
const char *keyboard_unknown_name();
