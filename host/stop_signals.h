// Stopping on a signal: SIGINT, SIGTERM and SIGHUP (a closed terminal) stop the play the same
// way, at once even while the decode thread searches a long stretch without frames.
#pragma once

#include <signal.h>

#include <mutex>
#include <thread>

#include "plugin/input_plugin.h"

// The signal that asked us to stop, 0 while none has.
extern volatile sig_atomic_t g_interrupted;

// Sets the handlers of the stop signals, and ignores SIGPIPE (a write to a reader that went
// away fails instead).
void install_stop_signals();

// A signal while GetAudio waits for a frame that the decode thread is still searching for
// (gigabytes without audio) would stop the play only once the search ends. The player's Stop
// calls CleanupPlaying from its own thread, which makes GetAudio give up at once; this thread
// does the same when a signal comes while the host is inside GetAudio.
class StopThread {
public:
    explicit StopThread(InputPlugin *plugin);
    ~StopThread();

    // GetAudio, or 0 when a signal has stopped the play.
    int GetAudio(char **buffer);
    // CleanupPlaying, unless this thread has already called it for the play.
    void CleanupPlaying();

private:
    void Run();

    InputPlugin *fPlugin;
    int fPipe[2] = {-1, -1};
    std::thread fThread;
    std::mutex fLock;
    bool fInGetAudio = false;
    bool fStopped = false;  // CleanupPlaying was called for the play under way
};

// The stop thread of the plays under way, if any: get_audio and cleanup_playing go through it.
extern StopThread *g_stopThread;

int get_audio(InputPlugin *plugin, char **buffer);
void cleanup_playing(InputPlugin *plugin);
