// A PulseAudio daemon of the test's own, in a temporary runtime folder, with one null sink at
// a given rate whose monitor can be recorded: a sound card that plays in real time, for the
// playback path through ALSA's "pulse" device. Stopped by its process id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sound {

// A program started in the background; killed and reaped by its process id.
class Child {
public:
    Child() = default;
    ~Child() { Stop(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // argv[0] is looked up in PATH. env entries "NAME=value" replace or add a variable, and
    // "NAME" alone removes one. Standard output goes to outPath and standard error to errPath
    // (/dev/null when empty); standard input is /dev/null.
    bool Start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               const std::string &outPath = std::string(), const std::string &errPath = std::string());
    bool Running();
    // Waits up to timeoutMs for the program to end; its exit status, or 128 + signal, or -1.
    int Wait(int timeoutMs);
    // Sends sig, waits, then SIGKILL; the exit status as Wait gives it.
    int Stop(int sig = 15);
    pid_t Pid() const { return fPid; }

private:
    pid_t fPid = -1;
    int fStatus = -1;
};

class SoundServer {
public:
    ~SoundServer() { Stop(); }

    // false with the reason in Error() when the daemon cannot be started.
    bool Start(int rate);
    void Stop();
    const std::string &Error() const { return fError; }

    // For the programs that use the server: where it listens.
    std::vector<std::string> Env() const;
    // The monitor of the null sink, to record what was played.
    static const char *Monitor() { return "sorvil.monitor"; }

    // Starts recording the monitor (interleaved stereo, 16-bit little-endian) into path; returns
    // once the recording stream is connected.
    bool StartRecording(const std::string &path);
    // Stops it after the sink has played out for tailMs, and reads what was recorded.
    bool StopRecording(std::vector<int16_t> &samples, int tailMs = 400);

private:
    bool Pactl(const std::vector<std::string> &args, std::string *out = nullptr);

    std::string fDir;
    std::string fError;
    std::string fRecordPath;
    int fRate = 0;
    Child fDaemon;
    Child fRecorder;
};

}  // namespace sound
