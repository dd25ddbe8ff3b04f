// Test helpers for the plug-in shell: the add-on loaded the way the media player loads it,
// fixture and temporary files, AC-3 frame counting, and running sorvil-play.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "plugin/input_plugin.h"

namespace shell {

std::string plugin_path();  // build/in_sorvil.so
std::string player_path();  // build/sorvil-play
std::string fixture(const std::string &name);

// A fresh folder under the build's test-tmp folder.
std::string make_temp_dir(const std::string &tag);

bool read_file(const std::string &path, std::vector<unsigned char> &data);
// The file's bytes; none when it cannot be read.
std::vector<unsigned char> file_bytes(const std::string &path);
bool write_file(const std::string &path, const std::vector<unsigned char> &data);
bool copy_file(const std::string &from, const std::string &to);
bool file_exists(const std::string &path);

// Frames of a raw AC-3 stream, walked by their sync words and frame sizes; -1 when the
// stream does not start with a frame or breaks off inside one.
int count_ac3_frames(const std::string &path);

// The add-on, loaded with dlopen, its plug-in made with NewPlugin and Init'ed. The
// destructor does what the media player does on the way out: Cleanup, delete, dlclose.
class LoadedPlugin {
public:
    explicit LoadedPlugin(const std::string &path = plugin_path());
    ~LoadedPlugin();
    LoadedPlugin(const LoadedPlugin &) = delete;
    LoadedPlugin &operator=(const LoadedPlugin &) = delete;

    InputPlugin *operator->() const { return fPlugin; }
    InputPlugin *get() const { return fPlugin; }
    const std::string &Error() const { return fError; }
    int Version() const { return fVersion; }
    void *Image() const { return fImage; }
    void Unload();

private:
    void *fImage = nullptr;
    InputPlugin *fPlugin = nullptr;
    int fVersion = 0;
    std::string fError;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program with these arguments (argv[0] included); env entries are added to the
// environment ("NAME=value").
RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
// sorvil-play -q ARGS.
RunResult play(const std::vector<std::string> &args);

// Ends the test program with a message if not cancelled within the given time: a hang in the
// thread handoff then fails the test instead of stalling the run.
class Watchdog {
public:
    Watchdog(int seconds, const char *what);
    ~Watchdog();

private:
    struct State;
    State *fState;
};

}  // namespace shell
