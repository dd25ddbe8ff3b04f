// "-" as an input file: standard input. The plug-in reads a file by its path and seeks in it
// (to measure it, to find the last time stamps, to jump), so standard input is played in
// place when it is a regular file, and a pipe is first copied to a temporary file. The copy
// is unlinked as soon as it is made and reached through its descriptor, so that no way of
// ending, a kill included, leaves it behind; it is bounded, so that an endless pipe cannot
// fill the disk.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>

// How a file is named in messages: "-" is "standard input".
std::string display_name(const std::string &file);

class StandardInput {
public:
    StandardInput();
    ~StandardInput();  // closes the copy

    // True when the next Path copies a pipe (which waits for its end), for the caller to say so.
    bool WillCopy() const;

    // The path to hand to the plug-in for "-"; empty with the reason in error. Standard input
    // is read once: a second "-" is refused.
    std::string Path(std::string &error, const volatile sig_atomic_t &interrupted);

private:
    std::string Copy(const volatile sig_atomic_t &interrupted);

    bool fTaken = false;
    int fCopy = -1;
    uint64_t fLimit;  // the most bytes copied
};
