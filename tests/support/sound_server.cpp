/*
 * Runs programs in the background and builds on that a private PulseAudio daemon whose null sink
 * can be recorded. Start makes a temporary folder, writes the daemon's script there, launches it
 * and asks pactl until the sink shows up. StartRecording waits for parec in the same way, and
 * StopRecording reads back the file that parec wrote. pactl and parec find the daemon through Env,
 * which is built from fDir, so they are of use only between Start and Stop.
 */
#include "support/sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace sound {

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Without a '=' the whole entry is the name, so a bare DISPLAY matches an inherited DISPLAY=:0.
std::string name_of(const std::string &entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

bool Child::Start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                  const std::string &outPath, const std::string &errPath)
{
    // One object holds one process id, so an earlier child is ended before its id is overwritten.
    Stop();
    std::vector<std::string> envStrings;
    for (char **e = environ; *e; e++) {
        std::string entry(*e);
        bool replaced = false;
        for (const std::string &change : env)
            replaced = replaced || name_of(change) == name_of(entry);
        if (!replaced)
            envStrings.push_back(entry);
    }
    // Bare names have done their work by dropping the inherited variable and are not passed on.
    for (const std::string &change : env)
        if (change.find('=') != std::string::npos)
            envStrings.push_back(change);
    std::vector<char *> envp, args;
    for (auto &s : envStrings)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::vector<std::string> argCopy(argv);
    for (auto &s : argCopy)
        args.push_back(&s[0]);
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.empty() ? "/dev/null" : outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.empty() ? "/dev/null" : errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawnp returns its error instead of setting errno, and SoundServer builds its
        // messages from errno.
        errno = rc;
        return false;
    }
    fPid = pid;
    fStatus = -1;
    return true;
}

bool Child::Running()
{
    // A process id of -1 would make waitpid collect whichever child has ended.
    if (fPid <= 0)
        return false;
    int status = 0;
    pid_t r = waitpid(fPid, &status, WNOHANG);
    if (r == fPid) {
        fStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Once reaped, the id may be given to another process, so it is forgotten here and Stop
        // cannot signal it.
        fPid = -1;
        return false;
    }
    return r == 0;
}

int Child::Wait(int timeoutMs)
{
    // Only the sleeps are counted, so the real limit is slightly longer than timeoutMs.
    for (int waited = 0; Running(); waited += 5) {
        if (waited >= timeoutMs)
            return -1;
        sleep_ms(5);
    }
    return fStatus;
}

int Child::Stop(int sig)
{
    // kill with -1 would signal every process the user may signal, so a child that has ended or
    // never started just returns its last status.
    if (fPid <= 0)
        return fStatus;
    kill(fPid, sig);
    // Wait can return -1 without a timeout, so fPid shows whether a child is still left. After 5
    // seconds it gets SIGKILL, which it cannot catch.
    if (Wait(5000) < 0 && fPid > 0) {
        kill(fPid, SIGKILL);
        Wait(5000);
    }
    return fStatus;
}

std::vector<std::string> SoundServer::Env() const
{
    // The client library would otherwise look for a server of the user's, or start one.
    return {"PULSE_SERVER=unix:" + fDir + "/run/native", "PULSE_RUNTIME_PATH=" + fDir + "/client",
            "PULSE_STATE_PATH=" + fDir + "/client", "PULSE_COOKIE=" + fDir + "/client/cookie"};
}

bool SoundServer::Pactl(const std::vector<std::string> &args, std::string *out)
{
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Each call overwrites the same file, so calls must not overlap.
    std::string path = fDir + "/pactl.out";
    Child pactl;
    if (!pactl.Start(argv, Env(), path))
        return false;
    bool ok = pactl.Wait(5000) == 0;
    // The output is read even when pactl failed or ran out of time.
    if (out)
        *out = read_text(path);
    return ok;
}

bool SoundServer::Start(int rate)
{
    Stop();
    fRate = rate;
    // A socket path must fit in 108 bytes: a short folder of its own under /tmp.
    char pattern[] = "/tmp/sorvil-pulse-XXXXXX";
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array.
    if (!mkdtemp(pattern)) {
        fError = std::string("cannot make a runtime folder: ") + strerror(errno);
        return false;
    }
    fDir = pattern;
    for (const char *sub : {"/run", "/state", "/home", "/config", "/client"})
        mkdir((fDir + sub).c_str(), 0700);
    // No rewinds: with them the sink mixes a new stream into audio it has already rendered,
    // and the monitor, which got the earlier rendering, would miss the stream's first samples.
    std::ofstream config(fDir + "/server.pa");
    // The daemon is started with -n, which skips the default script, so the modules it needs must
    // be loaded here. The socket path has to match PULSE_SERVER in Env, and auth-anonymous admits
    // clients without a shared cookie.
    config << "load-module module-null-sink sink_name=sorvil rate=" << rate
           << " channels=2 format=s16le norewinds=1\n"
           << "set-default-sink sorvil\n"
           << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << fDir << "/run/native\n";
    // Closing flushes the script to disk before the daemon reads it.
    config.close();
    // As root (so on CI) too: a per-user daemon, with every folder it uses in ours.
    std::vector<std::string> argv = {"pulseaudio",
                                     "--daemonize=no",
                                     "--system=false",
                                     "--exit-idle-time=-1",
                                     "--use-pid-file=no",
                                     "--disallow-module-loading=no",
                                     "-n",
                                     "-F",
                                     fDir + "/server.pa",
                                     "--log-target=file:" + fDir + "/server.log"};
    // The last three entries are bare names: they remove the user's sound server, session bus and
    // display from the daemon's environment.
    std::vector<std::string> env = {"HOME=" + fDir + "/home",
                                    "XDG_RUNTIME_DIR=" + fDir + "/run",
                                    "XDG_CONFIG_HOME=" + fDir + "/config",
                                    "PULSE_RUNTIME_PATH=" + fDir + "/run",
                                    "PULSE_STATE_PATH=" + fDir + "/state",
                                    "PULSE_SERVER",
                                    "DBUS_SESSION_BUS_ADDRESS",
                                    "DISPLAY"};
    if (!fDaemon.Start(argv, env, std::string(), fDir + "/server.err")) {
        fError = std::string("cannot run pulseaudio: ") + strerror(errno);
        return false;
    }
    // A running process does not yet accept clients, so it counts as started only when pactl gets
    // an answer that names the sink. A daemon that exits ends the wait early; otherwise the sleeps
    // add up to 10 seconds, with the pactl calls on top.
    for (int waited = 0; waited < 10000; waited += 50) {
        if (!fDaemon.Running())
            break;
        std::string info;
        if (Pactl({"info"}, &info) && info.find("sorvil") != std::string::npos)
            return true;
        sleep_ms(50);
    }
    // The logs lie in the folder that Stop removes, so they must be read first.
    fError = "pulseaudio did not start: " + read_text(fDir + "/server.err") + read_text(fDir + "/server.log");
    Stop();
    return false;
}

void SoundServer::Stop()
{
    // The recorder is a client of the daemon, so it ends first, and the folder goes only when
    // neither uses it. Clearing fDir makes a second Stop, such as the destructor's, skip the
    // removal.
    fRecorder.Stop(SIGINT);
    fDaemon.Stop(SIGTERM);
    if (!fDir.empty()) {
        std::string cmd = "rm -rf '" + fDir + "'";
        if (system(cmd.c_str()) != 0) {
        }
        fDir.clear();
    }
}

bool SoundServer::StartRecording(const std::string &path)
{
    fRecordPath = path;
    std::vector<std::string> argv = {"parec",          "--device=" + std::string(Monitor()),
                                     "--format=s16le", "--rate=" + std::to_string(fRate),
                                     "--channels=2",   "--latency-msec=10",
                                     "--raw"};
    if (!fRecorder.Start(argv, Env(), path, fDir + "/parec.err")) {
        fError = std::string("cannot run parec: ") + strerror(errno);
        return false;
    }
    // The server is the test's own, so a listed source output is taken to be parec's. Sound played
    // before that stream exists would be missing from the recording.
    for (int waited = 0; waited < 5000; waited += 20) {
        std::string outputs;
        if (!fRecorder.Running())
            break;
        if (Pactl({"list", "short", "source-outputs"}, &outputs) && !outputs.empty())
            return true;
        sleep_ms(20);
    }
    fError = "parec did not start recording: " + read_text(fDir + "/parec.err");
    fRecorder.Stop(SIGKILL);
    return false;
}

bool SoundServer::StopRecording(std::vector<int16_t> &samples, int tailMs)
{
    // The sink plays in real time, so sound already handed over may still be on its way to the
    // monitor.
    sleep_ms(tailMs);
    // Stop waits for parec to exit, so the file is read after its last write.
    fRecorder.Stop(SIGINT);
    std::string data = read_text(fRecordPath);
    // A stereo frame is 4 bytes and a partial one is dropped: 10 bytes give 2 frames, so 4 samples
    // and 8 bytes copied.
    samples.assign(data.size() / 4 * 2, 0);
    memcpy(samples.data(), data.data(), samples.size() * 2);
    return !data.empty();
}

}  // namespace sound
