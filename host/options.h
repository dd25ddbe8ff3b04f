// sorvil-play's command line.
#pragma once

#include <string>
#include <vector>

#include "output/listening.h"

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

enum class Mode { None, Wav, Raw, Play, Info };

struct Options {
    Mode mode = Mode::None;
    std::string output;
    std::string device = "default";
    std::string plugin;
    bool seek = false;
    long seekMs = 0;
    int track = 0;  // 1-based; 0: the plug-in's choice
    int title = 0;  // a DVD's title, 1-based; 0: the plug-in's choice (the longest)
    int chapter = 0;
    std::string alang;  // languages to pick a track by, a comma list
    bool quiet = false;
    int verbose = 0;  // -v: what a user can act on; -vv: everything the plug-in says
    bool prefs = false;
    bool about = false;
    listening_s listening;        // the fields named in listeningGiven
    unsigned listeningGiven = 0;  // listening_field bits: given on the command line, for this run only
    std::vector<std::string> files;
};

// Prints a usage error (fmt with one %s) and returns the usage exit status.
int usage_error(const char *fmt, const char *arg);

// A time for --seek in milliseconds: 90 (milliseconds), 1:30, 1:02:03, 90s, 1.5s, 1500ms.
bool parse_time_ms(const char *text, long &ms);

// The given fields of opt.listening put over base.
listening_s listening_for_run(const listening_s &base, const Options &opt);

// Returns -1 when the options are good, else the exit status (--help and --version included).
int parse_args(int argc, char **argv, Options &opt);
