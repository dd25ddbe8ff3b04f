/*
 * Lets tests drive the plug-in from outside: loaded in-process with dlopen, or through programs
 * started with posix_spawn whose two output streams and exit status are collected. XDG_CONFIG_HOME
 * is pointed at a test folder before static constructors run, and child programs inherit it unless
 * run is given another value. A Watchdog thread ends the whole process when a test hangs.
 */
#include "support/plugin_host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char **environ;

namespace {

// Before any static constructor of the program (the settings record among them): tests never
// touch the user's own settings, also when a test program is run by hand.
__attribute__((constructor(101))) void use_test_settings_folder()
{
    // The final 1 overwrites a value inherited from the user's shell. Constructor priorities up to
    // 100 are reserved for the implementation, so 101 is the earliest a program may use.
    setenv("XDG_CONFIG_HOME", SORVIL_BUILD_DIR "/test-config", 1);
}

}  // namespace

namespace shell {

std::string plugin_path() { return SORVIL_BUILD_DIR "/in_sorvil.so"; }

std::string player_path() { return SORVIL_BUILD_DIR "/sorvil-play"; }

std::string fixture(const std::string &name) { return std::string(SORVIL_FIXTURES) + "/" + name; }

std::string make_temp_dir(const std::string &tag)
{
    mkdir(SORVIL_TEST_TMP, 0755);
    std::string pattern = std::string(SORVIL_TEST_TMP) + "/" + tag + "-XXXXXX";
    // mkdtemp replaces the six X in place, so pattern holds the real folder name afterwards.
    if (!mkdtemp(&pattern[0]))
        return std::string();
    return pattern;
}

bool read_file(const std::string &path, std::vector<unsigned char> &data)
{
    data.clear();
    FILE *file = fopen(path.c_str(), "rb");
    if (!file)
        return false;
    unsigned char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        data.insert(data.end(), chunk, chunk + n);
    bool ok = !ferror(file);
    fclose(file);
    return ok;
}

std::vector<unsigned char> file_bytes(const std::string &path)
{
    std::vector<unsigned char> data;
    read_file(path, data);
    return data;
}

bool write_file(const std::string &path, const std::vector<unsigned char> &data)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool ok = data.empty() || fwrite(data.data(), 1, data.size(), file) == data.size();
    // fclose comes first so that the file is closed even after a short write; its result counts
    // because buffered data may fail only when flushed.
    return fclose(file) == 0 && ok;
}

bool copy_file(const std::string &from, const std::string &to)
{
    std::vector<unsigned char> data;
    return read_file(from, data) && write_file(to, data);
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int count_ac3_frames(const std::string &path)
{
    static const int kbps[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                 192, 224, 256, 320, 384, 448, 512, 576, 640};
    std::vector<unsigned char> d;
    if (!read_file(path, d))
        return -1;
    size_t pos = 0;
    int frames = 0;
    while (pos < d.size()) {
        // The size code sits in the fifth byte, so at least five bytes must remain.
        if (pos + 5 > d.size() || d[pos] != 0x0B || d[pos + 1] != 0x77)
            return -1;
        int fscod = d[pos + 4] >> 6, frmsizecod = d[pos + 4] & 63;
        if (fscod == 3 || frmsizecod >= 38)
            return -1;
        // Two neighbouring codes share a bit rate, so codes 0 to 37 map onto the 19 entries.
        int rate = kbps[frmsizecod >> 1];
        // Frame sizes in 16-bit words: 48 kHz 2*kbps, 32 kHz 3*kbps, 44.1 kHz
        // kbps*1536/(44.1*16), plus one word for odd codes.
        size_t words = fscod == 0   ? 2 * rate
                       : fscod == 2 ? 3 * rate
                                    : size_t(rate) * 1000 * 1536 / (44100 * 16) + (frmsizecod & 1);
        // Code 20 is 192 kbps: 384 words or 768 bytes at 48 kHz. At 44.1 kHz the division gives
        // 417 words, and code 21 adds one for 418.
        pos += words * 2;
        // A last frame running past the end makes the whole stream invalid, while an empty file
        // counts as 0 frames.
        if (pos > d.size())
            return -1;
        frames++;
    }
    return frames;
}

LoadedPlugin::LoadedPlugin(const std::string &path)
{
    // RTLD_NOW makes an unresolved symbol fail here, with a message, instead of at a later call.
    fImage = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!fImage) {
        fError = dlerror();
        return;
    }
    new_plugin_fn entry = reinterpret_cast<new_plugin_fn>(dlsym(fImage, "NewPlugin"));
    // The image stays loaded on this path with fPlugin null; Unload still closes it.
    if (!entry) {
        fError = "no NewPlugin";
        return;
    }
    fPlugin = entry(&fVersion);
    if (fPlugin)
        fPlugin->Init();
}

LoadedPlugin::~LoadedPlugin() { Unload(); }

void LoadedPlugin::Unload()
{
    // The plug-in's code lives in the image, so Cleanup and delete must come before dlclose.
    // Clearing both pointers makes the destructor's call harmless after an explicit Unload.
    if (fPlugin) {
        fPlugin->Cleanup();
        delete fPlugin;
        fPlugin = nullptr;
    }
    if (fImage) {
        dlclose(fImage);
        fImage = nullptr;
    }
}

RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    RunResult result;
    int out[2], err[2];
    // The child keeps only the copies made by adddup2, which do not carry the close-on-exec flag.
    // The original pipe ends vanish at exec, so no stray write end holds off end of file.
    if (pipe2(out, O_CLOEXEC) != 0)
        return result;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    // An entry of env replaces the inherited one of its name (the first of a name is the one
    // a program sees).
    auto overridden = [&env](const char *entry) {
        for (const std::string &e : env) {
            // The comparison includes the equals sign, so HOME=/x replaces HOME but not HOMEPAGE.
            size_t eq = e.find('=');
            if (eq != std::string::npos && strncmp(entry, e.c_str(), eq + 1) == 0)
                return true;
        }
        return false;
    };
    std::vector<std::string> envStrings;
    for (char **e = environ; *e; e++)
        if (!overridden(*e))
            envStrings.emplace_back(*e);
    // The add-on links FLTK, which leaves allocations of its own behind when dlclose unloads
    // it with the add-on; a sanitizer build would report them as leaks of the program. The
    // add-on's own leaks are found by the tests that load it in-process.
    envStrings.push_back("ASAN_OPTIONS=detect_leaks=0");
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    // These arrays point into envStrings and argCopy, so both must be complete before their
    // addresses are taken: growing them later could move the strings.
    std::vector<char *> envp, args;
    for (auto &s : envStrings)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::vector<std::string> argCopy(argv);
    for (auto &s : argCopy)
        args.push_back(&s[0]);
    args.push_back(nullptr);

    pid_t pid;
    // args[0] is used as a path as it stands, without a search through PATH.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must go, or the reads below would never see end of file.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        // status keeps its -1, which tells a failed start from a program that ran.
        result.err = strerror(rc);
        return result;
    }

    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open = 2;
    // Both pipes are drained together: reading one to its end first could leave the child blocked
    // on the other once that is full.
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            // poll skips negative descriptors, so -1 marks a finished stream. A hang-up is still
            // read, since data may remain in the pipe before read returns 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program killed by signal 9 gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

struct Watchdog::State {
    std::mutex lock;
    std::condition_variable cond;
    bool done = false;
    std::thread thread;
};

Watchdog::Watchdog(int seconds, const char *what) : fState(new State)
{
    State *s = fState;
    // The thread gets its own copy of the text, since what may not outlive the constructor call.
    std::string name = what;
    s->thread = std::thread([s, seconds, name] {
        std::unique_lock<std::mutex> hold(s->lock);
        // The predicate is tested before waiting, so a done set before the thread gets here is not
        // missed, and a spurious wakeup does not end the wait.
        if (!s->cond.wait_for(hold, std::chrono::seconds(seconds), [s] { return s->done; })) {
            fprintf(stderr, "watchdog: %s did not finish within %d s\n", name.c_str(), seconds);
            fflush(stderr);
            // _exit skips destructors and exit handlers, which could themselves wait on the thread
            // that hangs.
            _exit(3);
        }
    });
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> guard(fState->lock);
        fState->done = true;
    }
    fState->cond.notify_all();
    // The thread uses the lock and condition until it returns, so State can be deleted only after
    // the join.
    fState->thread.join();
    delete fState;
}

RunResult play(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {player_path(), "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

}  // namespace shell
