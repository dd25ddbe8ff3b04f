#include "host/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "decoder/output_frame.h"

volatile sig_atomic_t g_interrupted = 0;

namespace {

// The handler wakes the stop thread through this pipe's write end (-1 while there is none).
volatile sig_atomic_t g_wakeFd = -1;

void on_signal(int signal)
{
    g_interrupted = signal;
    int fd = g_wakeFd;
    if (fd >= 0) {
        int saved = errno;
        char c = 's';
        (void)!write(fd, &c, 1);
        errno = saved;
    }
}

}  // namespace

void install_stop_signals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // A closed terminal (SIGHUP) stops the play as Ctrl-C does: the WAV sizes are patched
    // and the plug-in unloaded, which saves its settings.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Past a file size limit (ulimit -f) a write fails with EFBIG, reported as a full disk
    // is, instead of the process being killed with the WAV header unpatched.
    signal(SIGXFSZ, SIG_IGN);
}

StopThread::StopThread(InputPlugin *plugin) : fPlugin(plugin)
{
    if (pipe2(fPipe, O_CLOEXEC) != 0) {
        fPipe[0] = fPipe[1] = -1;
        return;
    }
    // The signals go to the other threads: a read here is never interrupted by them.
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    fThread = std::thread([this] { Run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    g_wakeFd = fPipe[1];
}

StopThread::~StopThread()
{
    if (fThread.joinable()) {
        char c = 'q';
        while (write(fPipe[1], &c, 1) < 0 && errno == EINTR) {
        }
        fThread.join();
    }
    // The write end stays open: a late signal's write must not reach a reused descriptor.
    if (fPipe[0] >= 0)
        close(fPipe[0]);
}

int StopThread::GetAudio(char **buffer)
{
    {
        std::lock_guard<std::mutex> hold(fLock);
        if (g_interrupted || fStopped)
            return 0;
        fInGetAudio = true;
    }
    int n = fPlugin->GetAudio(buffer, kFrameBytes);
    std::lock_guard<std::mutex> hold(fLock);
    fInGetAudio = false;
    return fStopped ? 0 : n;
}

void StopThread::CleanupPlaying()
{
    std::lock_guard<std::mutex> hold(fLock);
    if (!fStopped)
        fPlugin->CleanupPlaying();
    fStopped = false;
}

void StopThread::Run()
{
    char c;
    for (;;) {
        ssize_t got = read(fPipe[0], &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || c == 'q')
            return;
        std::lock_guard<std::mutex> hold(fLock);
        if (fInGetAudio && !fStopped) {
            fPlugin->CleanupPlaying();
            fStopped = true;
        }
    }
}

StopThread *g_stopThread = nullptr;

int get_audio(InputPlugin *plugin, char **buffer)
{
    return g_stopThread ? g_stopThread->GetAudio(buffer) : plugin->GetAudio(buffer, kFrameBytes);
}

void cleanup_playing(InputPlugin *plugin)
{
    if (g_stopThread)
        g_stopThread->CleanupPlaying();
    else
        plugin->CleanupPlaying();
}
