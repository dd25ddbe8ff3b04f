// sorvil-play: loads in_sorvil.so the way the media player does and plays AC-3 files and DVD
// program streams to a WAV file, to standard output or to an ALSA device.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decoder/output_frame.h"
#include "host/alsa_out.h"
#include "host/keyboard.h"
#include "host/player_controls.h"
#include "host/standard_input.h"
#include "host/status_line.h"
#include "host/wav_writer.h"
#include "platform/storage.h"
#include "plugin/input_plugin.h"

#ifndef SORVIL_VERSION
#define SORVIL_VERSION "unknown"
#endif
#ifndef SORVIL_PLUGIN_FROM_BIN
#define SORVIL_PLUGIN_FROM_BIN "../lib/in_sorvil/in_sorvil.so"
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The signal that asked us to stop (SIGINT, SIGTERM or SIGHUP), 0 while none has.
volatile sig_atomic_t g_interrupted = 0;

// The host's own standard output (--info lines, samples) and standard error (its messages).
// The plug-in prints its diagnostics on both (as it does inside the media player), so
// descriptors 1 and 2 are pointed elsewhere: at standard error with --verbose, else at
// /dev/null, the way a player decides what its user sees.
FILE *g_out = stdout;
FILE *g_err = stderr;

}  // namespace

// From the sanitizer runtimes, when one is linked in: their reports keep the real standard error.
extern "C" void __sanitizer_set_report_fd(void *fd) __attribute__((weak));

namespace {

// A closed standard descriptor would be handed out by the next open or dup, and output meant
// for it would land in the samples. Returns whether standard output was closed.
bool occupy_closed_standard_descriptors()
{
    bool outClosed = false;
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        outClosed = outClosed || fd == STDOUT_FILENO;
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    return outClosed;
}

// Whether path names the file fd writes (and, if so, what kind of file). Asked before fds 1
// and 2 are pointed elsewhere: "/dev/stdout" then still leads to the real standard output.
bool names_file_of(const std::string &path, int fd, mode_t *type = nullptr)
{
    struct stat named, open;
    if (stat(path.c_str(), &named) != 0 || fstat(fd, &open) != 0 || named.st_dev != open.st_dev ||
        named.st_ino != open.st_ino)
        return false;
    if (type)
        *type = open.st_mode & S_IFMT;
    return true;
}

// The output's first failure is reported; what fails after it follows from it.
bool g_outputFailed = false;

void output_failed(const std::string &what, int error)
{
    // A reader that went away (a pipe into head) is no news to the person who chose it.
    if (!g_outputFailed && error != EPIPE)
        fprintf(g_err, "sorvil-play: %s: write error: %s\n", what.c_str(), strerror(error));
    g_outputFailed = true;
}

// Flushes standard output's buffered text; false (reported) when it could not be written.
bool flush_standard_output()
{
    if (fflush(g_out) == 0 && !ferror(g_out))
        return true;
    output_failed("standard output", errno);
    return false;
}

bool route_diagnostics(bool verbose)
{
    fflush(stdout);
    fflush(stderr);
    int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    int err = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    FILE *o = out >= 0 ? fdopen(out, "wb") : nullptr;
    FILE *e = err >= 0 ? fdopen(err, "w") : nullptr;
    if (!o || !e) {
        if (o)
            fclose(o);
        else if (out >= 0)
            close(out);
        if (e)
            fclose(e);
        else if (err >= 0)
            close(err);
        return false;
    }
    setvbuf(e, nullptr, _IONBF, 0);
    // Samples go out in frames of 6 KiB: a buffer of several frames takes one write call for
    // ten of them where the default one (a page for a file or a pipe) takes three for two.
    // (The C library sizes a buffer it allocates itself by the file, so it is given one.)
    static char outBuffer[64 * 1024];
    if (!isatty(out))
        setvbuf(o, outBuffer, _IOFBF, sizeof outBuffer);
    g_out = o;
    g_err = e;
    if (__sanitizer_set_report_fd)
        __sanitizer_set_report_fd(reinterpret_cast<void *>(intptr_t(err)));
    int target = verbose ? err : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (target < 0)
        return false;
    bool ok = dup2(target, STDOUT_FILENO) >= 0 && dup2(target, STDERR_FILENO) >= 0;
    if (target != err)
        close(target);
    return ok;
}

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

// A signal while GetAudio waits for a frame that the decode thread is still searching for
// (gigabytes without audio) would stop the play only once the search ends. The player's Stop
// calls CleanupPlaying from its own thread, which makes GetAudio give up at once; this thread
// does the same when a signal comes while the host is inside GetAudio.
class StopThread {
public:
    explicit StopThread(InputPlugin *plugin) : fPlugin(plugin)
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

    ~StopThread()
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

    // GetAudio, or 0 when a signal has stopped the play.
    int GetAudio(char **buffer)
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

    // CleanupPlaying, unless this thread has already called it for the play.
    void CleanupPlaying()
    {
        std::lock_guard<std::mutex> hold(fLock);
        if (!fStopped)
            fPlugin->CleanupPlaying();
        fStopped = false;
    }

private:
    void Run()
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

    InputPlugin *fPlugin;
    int fPipe[2] = {-1, -1};
    std::thread fThread;
    std::mutex fLock;
    bool fInGetAudio = false;
    bool fStopped = false;  // CleanupPlaying was called for the play under way
};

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

enum class Mode { None, Wav, Raw, Play, Info };

struct Options {
    Mode mode = Mode::None;
    std::string output;
    std::string device = "default";
    std::string plugin;
    bool seek = false;
    long seekMs = 0;
    int track = 0;  // 1-based; 0: the plug-in's choice
    bool quiet = false;
    bool verbose = false;
    bool prefs = false;
    bool about = false;
    std::vector<std::string> files;
};

const char kUsage[] =
    "Usage: sorvil-play [OPTION]... FILE...\n"
    "Decode AC-3 files (.ac3) and DVD program streams (.vob, .mpg) to 16-bit stereo.\n"
    "A FILE of \"-\" is standard input (a pipe is copied to a temporary file first).\n"
    "\n"
    "Output (one of; --play when none is given):\n"
    "  -o, --output OUT   write a WAV file (\"-\" for standard output); several FILEs\n"
    "                     are joined into it when their sample rates agree\n"
    "      --raw          write the bare samples to standard output\n"
    "                     (interleaved stereo, signed 16-bit little-endian)\n"
    "      --play         play through ALSA\n"
    "      --info         print what the plug-in reports, as key=value lines\n"
    "\n"
    "Options:\n"
    "      --device NAME  ALSA device for --play (default: \"default\")\n"
    "      --seek MS      jump to MS milliseconds after the first buffer of each FILE\n"
    "      --track N      play the Nth AC-3 track of a program stream (1 = the first,\n"
    "                     in substream order; --info lists them)\n"
    "      --plugin PATH  load the plug-in from PATH (default: in_sorvil.so beside\n"
    "                     this program, else the installed one)\n"
    "      --prefs        open the plug-in's preferences window (with no FILE: until\n"
    "                     Enter is pressed)\n"
    "      --about        show the plug-in's About box\n"
    "  -q, --quiet        no status line and no notices (errors are still shown)\n"
    "  -v, --verbose      also show the plug-in's own diagnostics (on standard error)\n"
    "                     and the sound card's underruns\n"
    "  -h, --help         show this help and exit\n"
    "      --version      show the version and exit\n"
    "      --             end of the options\n"
    "\n"
    "Keys while playing to the sound card from a terminal: space pause, left/right\n"
    "seek 10 s, down/up seek 60 s, + and - gain level, t next AC-3 track, n next\n"
    "file, q quit.\n"
    "\n"
    "Exit status: 0 on success, 1 when a FILE could not be played or the output\n"
    "failed, 2 for a usage error.\n";

int usage_error(const char *fmt, const char *arg)
{
    fprintf(g_err, "sorvil-play: ");
    fprintf(g_err, fmt, arg);
    fprintf(g_err, "\nTry 'sorvil-play --help' for more information.\n");
    return kExitUsage;
}

bool set_mode(Options &opt, Mode mode)
{
    if (opt.mode != Mode::None && opt.mode != mode)
        return false;
    opt.mode = mode;
    return true;
}

// Returns -1 when the options are good, else the exit status.
int parse_args(int argc, char **argv, Options &opt)
{
    bool optionsDone = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (optionsDone || arg.empty() || arg[0] != '-' || arg == "-") {
            opt.files.push_back(arg);
            continue;
        }
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc)
                return nullptr;
            (void)name;
            return argv[++i];
        };
        if (arg == "--") {
            optionsDone = true;
        } else if (arg == "-h" || arg == "--help") {
            fputs(kUsage, stdout);
            return flush_standard_output() ? kExitOk : kExitFailed;
        } else if (arg == "--version") {
            printf("sorvil-play %s\n", SORVIL_VERSION);
            return flush_standard_output() ? kExitOk : kExitFailed;
        } else if (arg == "-o" || arg == "--output") {
            const char *v = value("-o");
            if (!v)
                return usage_error("option '%s' needs a file name", arg.c_str());
            if (!set_mode(opt, Mode::Wav))
                return usage_error("'%s' cannot be combined with another output", arg.c_str());
            opt.output = v;
        } else if (arg == "--raw" || arg == "--play" || arg == "--info") {
            Mode m = arg == "--raw" ? Mode::Raw : arg == "--play" ? Mode::Play : Mode::Info;
            if (!set_mode(opt, m))
                return usage_error("'%s' cannot be combined with another output", arg.c_str());
        } else if (arg == "--device") {
            const char *v = value("--device");
            if (!v || !*v)
                return usage_error("option '%s' needs a device name", arg.c_str());
            opt.device = v;
        } else if (arg == "--plugin") {
            const char *v = value("--plugin");
            if (!v || !*v)
                return usage_error("option '%s' needs a path", arg.c_str());
            opt.plugin = v;
        } else if (arg == "--seek") {
            const char *v = value("--seek");
            if (!v)
                return usage_error("option '%s' needs a time in milliseconds", arg.c_str());
            char *end = nullptr;
            errno = 0;
            long ms = strtol(v, &end, 10);
            if (errno != 0 || end == v || *end != '\0' || ms < INT32_MIN || ms > INT32_MAX)
                return usage_error("invalid time for --seek: '%s'", v);
            opt.seek = true;
            opt.seekMs = ms;
        } else if (arg == "--track") {
            const char *v = value("--track");
            if (!v)
                return usage_error("option '%s' needs a track number", arg.c_str());
            char *end = nullptr;
            errno = 0;
            long n = strtol(v, &end, 10);
            if (errno != 0 || end == v || *end != '\0' || n < 1 || n > 8)
                return usage_error("invalid track for --track: '%s' (1 to 8)", v);
            opt.track = int(n);
        } else if (arg == "-q" || arg == "--quiet") {
            opt.quiet = true;
        } else if (arg == "-v" || arg == "--verbose") {
            opt.verbose = true;
        } else if (arg == "--prefs") {
            opt.prefs = true;
        } else if (arg == "--about") {
            opt.about = true;
        } else {
            return usage_error("unknown option '%s'", arg.c_str());
        }
    }
    if (opt.files.empty() && !opt.prefs && !opt.about)
        return usage_error("%s", "no input file");
    if (opt.mode == Mode::None)
        opt.mode = Mode::Play;
    // Writing the output would destroy an input before it is read.
    struct stat out;
    if (opt.mode == Mode::Wav && opt.output != "-" && stat(opt.output.c_str(), &out) == 0) {
        for (const std::string &file : opt.files) {
            struct stat in;
            if (stat(file.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
                return usage_error("the output '%s' is also an input", opt.output.c_str());
        }
    }
    return -1;
}

// Beside the program (in the build folder), else where the installation puts it
// (SORVIL_PLUGIN_FROM_BIN, relative to the program's folder): the program works from any
// folder and wherever the installation was moved.
std::string default_plugin_path()
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "in_sorvil.so";
    exe[n] = '\0';
    std::string dir(exe);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    std::string beside = dir + "/in_sorvil.so";
    if (access(beside.c_str(), F_OK) == 0)
        return beside;
    return dir + "/" SORVIL_PLUGIN_FROM_BIN;
}

// Why a file cannot be read at all; empty when it can.
std::string open_problem(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return std::string("cannot open: ") + strerror(errno);
    if (S_ISDIR(st.st_mode))
        return std::string("cannot open: ") + strerror(EISDIR);
    // The plug-in plays regular files only: a FIFO or a device may never end.
    if (!S_ISREG(st.st_mode))
        return "cannot open: not a regular file";
    FILE *file = fopen(path.c_str(), "rb");
    if (!file)
        return std::string("cannot open: ") + strerror(errno);
    fclose(file);
    return std::string();
}

void print_value(const char *key, const char *value)
{
    // One line per key: control characters would break it.
    fprintf(g_out, "%s=", key);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; p++)
        fputc(*p < 0x20 || *p == 0x7F ? '?' : *p, g_out);
    fputc('\n', g_out);
}

// Where decoded buffers go: one WAV file, standard output or the sound card, opened at the
// first file's sample rate.
class Sink {
public:
    Sink(const Options &opt) : fOpt(opt) {}

    // false with the reason in error. fatal is set when nothing further can be written.
    bool Prepare(int32_t rate, std::string &error, bool &fatal)
    {
        fatal = false;
        switch (fOpt.mode) {
        case Mode::Wav:
            if (!fWav.IsOpen() && !fWavUsed) {
                fWavUsed = true;
                bool opened =
                    fOpt.output == "-" ? fWav.Open(g_out, rate, 2) : fWav.Open(fOpt.output, rate, 2);
                if (!opened) {
                    error = fOpt.output + ": cannot write: " + strerror(errno);
                    fatal = true;
                    return false;
                }
            }
            if (!fWav.IsOpen()) {
                fatal = true;
                return false;
            }
            return same_rate(fWav.SampleRate(), rate, error);
        case Mode::Raw:
            if (fRawRate == 0)
                fRawRate = rate;
            return same_rate(fRawRate, rate, error);
        case Mode::Play:
            if (fAlsa.IsOpen() && fAlsa.SampleRate() == rate)
                return true;
            if (fAlsa.IsOpen())
                fAlsa.Drain();
            if (!fAlsa.Open(fOpt.device, rate)) {
                error = "cannot open audio device '" + fOpt.device + "': " + fAlsa.Error();
                fatal = true;
                return false;
            }
            return true;
        default: return true;
        }
    }

    // false when nothing more can be written; error holds what is not yet reported.
    bool Write(const char *buffer, std::string &error)
    {
        bool ok = true;
        switch (fOpt.mode) {
        case Mode::Wav:
            ok = fWav.Write(buffer, kFrameBytes);
            if (!ok)
                output_failed(OutputName(), errno);
            break;
        case Mode::Raw:
            ok = write_le16_samples(g_out, buffer, kFrameBytes);
            if (!ok)
                output_failed(OutputName(), errno);
            break;
        case Mode::Play:
            ok = fAlsa.Write(reinterpret_cast<const int16_t *>(buffer), kFrameBytes / 4);
            if (!ok)
                error = "audio device '" + fOpt.device + "': " + fAlsa.Error();
            break;
        default: break;
        }
        return ok;
    }

    AlsaOutput &Device() { return fAlsa; }

    // Patches the WAV header and closes what was opened; false (reported) on a failed write.
    bool Finish()
    {
        bool ok = true;
        if (fWav.IsOpen() && !fWav.Finish()) {
            output_failed(OutputName(), errno);
            ok = false;
        }
        if (fAlsa.IsOpen()) {
            if (!g_interrupted)
                fAlsa.Drain();
            fAlsa.Close();
        }
        return ok;
    }

private:
    std::string OutputName() const
    {
        return fOpt.mode == Mode::Raw || fOpt.output == "-" ? "standard output" : fOpt.output;
    }

    static bool same_rate(int32_t have, int32_t rate, std::string &error)
    {
        if (have == rate)
            return true;
        error = "sample rate " + std::to_string(rate) + " Hz differs from the " + std::to_string(have) +
                " Hz of the output; decode it to a file of its own";
        return false;
    }

    const Options &fOpt;
    WavWriter fWav;
    bool fWavUsed = false;
    int32_t fRawRate = 0;
    AlsaOutput fAlsa;
};

// The status line of the play, when one is shown: messages go above it.
StatusLine *g_status = nullptr;

void message(const std::string &text)
{
    if (g_status)
        g_status->Message("sorvil-play: " + text);
    else
        fprintf(g_err, "sorvil-play: %s\n", text.c_str());
}

void file_error(const std::string &file, const std::string &why) { message(display_name(file) + ": " + why); }

// The channel modes by acmod, as the standard writes them.
const char *channel_mode(int32_t acmod)
{
    static const char *const kModes[8] = {"1+1", "1/0", "2/0", "3/0", "2/1", "3/1", "2/2", "3/2"};
    return acmod >= 0 && acmod < 8 ? kModes[acmod] : "unknown";
}

// Chooses the track --track asks for, before the first buffer. False (after saying why) when
// the file has no such track.
bool choose_track(InputPlugin *plugin, const std::string &file, int track)
{
    if (track == 0)
        return true;
    int count = plugin->CountTracks();
    if (count == 0) {
        file_error(file, "--track needs a program stream with AC-3 tracks");
        return false;
    }
    if (track > count) {
        file_error(file,
                   "no track " + std::to_string(track) + " (the file has " + std::to_string(count) + ")");
        return false;
    }
    if (!plugin->SelectTrack(track - 1)) {
        file_error(file, "track " + std::to_string(track) + " cannot be played (another sample rate)");
        return false;
    }
    return true;
}

// One line per track: its number for --track, the substream and what its frames say.
void print_tracks(InputPlugin *plugin)
{
    const int current = plugin->CurrentTrack();
    for (int i = 0; i < plugin->CountTracks(); ++i) {
        PlayerTrackInfo t;
        if (!plugin->GetTrackInfo(i, &t))
            continue;
        fprintf(g_out, "track=%d id=0x%02X mode=%s lfe=%d sample_rate=%d bit_rate=%d", i + 1, unsigned(t.Id),
                channel_mode(t.ChannelMode), int(t.Lfe), int(t.SampleRate), int(t.BitRate));
        if (t.Language >= 0)
            fprintf(g_out, " langcod=%d", int(t.Language));
        fprintf(g_out, "%s\n", i == current ? " current=1" : "");
    }
}

// --info: what the media player would learn about the file. Returns false on failure.
bool show_info(InputPlugin *plugin, const std::string &file, const std::string &path, int track)
{
    // A file that cannot be read has nothing to report but why.
    std::string problem = open_problem(path);
    if (!problem.empty()) {
        fflush(g_out);
        file_error(file, problem);
        return false;
    }
    PlayerInfoStruct info;
    memset(&info, 0, sizeof info);
    print_value("file", file.c_str());
    fprintf(g_out, "is_our=%d\n", plugin->IsOur(path.c_str()) ? 1 : 0);
    if (plugin->GetSongInfo(path.c_str(), &info))
        print_value("title", info.Title);
    BMimeType type;
    if (plugin->GetMimeType(&type, 0) && type.Type())
        print_value("mime_type", type.Type());

    if (!plugin->InitPlaying(path.c_str(), &info)) {
        fflush(g_out);
        file_error(file, "not an AC-3 stream or program stream");
        return false;
    }
    fprintf(g_out, "sample_rate=%d\n", info.SongSampleRate);
    fprintf(g_out, "bit_rate=%d\n", info.SongBitRate);
    fprintf(g_out, "song_length_ms=%d\n", info.SongLength);
    fprintf(g_out, "info_kind=%d\n", info.InfoKind);
    bool chosen = choose_track(plugin, file, track);
    print_tracks(plugin);
    plugin->CleanupPlaying();
    return flush_standard_output() && chosen;
}

enum class Result { Ok, Failed, Fatal, Quit };

// file is the name the user gave, path what the plug-in opens (they differ for "-").
Result play_file(InputPlugin *plugin, const std::string &file, const std::string &path, const Options &opt,
                 Sink &sink, StatusLine &status)
{
    std::string problem = open_problem(path);
    if (!problem.empty()) {
        file_error(file, problem);
        return Result::Failed;
    }
    PlayerInfoStruct info;
    memset(&info, 0, sizeof info);
    plugin->GetSongInfo(path.c_str(), &info);
    if (!plugin->InitPlaying(path.c_str(), &info)) {
        file_error(file, "not an AC-3 stream or program stream");
        return Result::Failed;
    }
    if (!choose_track(plugin, file, opt.track)) {
        cleanup_playing(plugin);
        return Result::Failed;
    }

    // The output is opened with the first buffer: a file in which no frame decodes leaves
    // none behind.
    char *buffer = nullptr;
    int n = g_interrupted ? 0 : get_audio(plugin, &buffer);
    if (n == 0) {
        cleanup_playing(plugin);
        if (g_interrupted)
            return Result::Ok;
        file_error(file, "no AC-3 audio found");
        return Result::Failed;
    }

    Result result = Result::Ok;
    std::string error;
    bool fatal = false;
    int32_t rate = info.SongSampleRate;
    if (!sink.Prepare(rate, error, fatal)) {
        if (fatal)
            message(error);
        else
            file_error(file, error);
        cleanup_playing(plugin);
        return fatal ? Result::Fatal : Result::Failed;
    }

    bool playing = opt.mode == Mode::Play;
    AlsaOutput &device = sink.Device();
    PlayerControls controls(plugin, device, status, g_interrupted);
    bool keys = playing && keyboard_active();
    unsigned underruns = device.Underruns();
    int bufferMs = rate > 0 ? 1536000 / rate : 0;
    status.Start(display_name(file), info.InfoKind == 4 ? info.SongLength : -1, !playing);
    if (playing) {
        status.SetGain(plugin->GainLevel());
        status.SetTrack(plugin->CurrentTrack(), plugin->CountTracks());
    }
    bool first = true;
    for (; n != 0 && !g_interrupted; n = get_audio(plugin, &buffer)) {
        if (n != kFrameBytes || buffer == nullptr) {
            file_error(file, "playback failed");
            result = Result::Failed;
            break;
        }
        if (!sink.Write(buffer, error)) {
            if (!error.empty())
                message(error);
            result = Result::Fatal;
            break;
        }
        status.AddAudio(bufferMs);
        status.SetPosition(playing ? controls.HeardMs(info, rate) : info.CurrentTime);
        if (playing)
            status.SetGain(plugin->GainLevel());  // the preferences window may have moved it
        status.Show();
        if (first && opt.seek)
            plugin->JumpTo(opt.seekMs);
        first = false;
        if (keys) {
            PlayAction action = controls.Poll(info, rate);
            if (action == PlayAction::NextFile)
                break;
            if (action == PlayAction::Quit) {
                result = Result::Quit;
                break;
            }
        }
    }
    // At the end of the file what the device still holds is played out: the line shows the end.
    if (playing)
        status.SetPosition(n == 0 ? info.CurrentTime : controls.HeardMs(info, rate));
    status.End();
    controls.Reset();
    if (playing && opt.verbose)
        message(display_name(file) + ": " + std::to_string(device.Underruns() - underruns) +
                " underruns on audio device '" + opt.device + "'");
    cleanup_playing(plugin);
    return result;
}

}  // namespace

int main(int argc, char **argv)
{
    Options opt;
    int usage = parse_args(argc, argv, opt);
    if (usage >= 0)
        return usage;

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // A closed terminal (SIGHUP) stops the play as Ctrl-C does: the WAV sizes are patched
    // and the plug-in unloaded, which saves its settings.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    bool outClosed = occupy_closed_standard_descriptors();
    // "-o /dev/stdout" is standard output: opened a second time it would write the header
    // through an offset of its own (and, once fd 1 points at /dev/null, nowhere). Standard
    // error carries the messages, and opened as /dev/stderr it would be /dev/null too; a
    // device opened by its own name (-o /dev/null 2>/dev/null) is no loss.
    mode_t type = 0;
    if (opt.mode == Mode::Wav && opt.output != "-") {
        if (names_file_of(opt.output, STDOUT_FILENO))
            opt.output = "-";
        else if (names_file_of(opt.output, STDERR_FILENO, &type) && type != S_IFCHR)
            return usage_error("the output '%s' is standard error, which carries the messages",
                               opt.output.c_str());
    }
    bool toStandardOutput =
        opt.mode == Mode::Info || opt.mode == Mode::Raw || (opt.mode == Mode::Wav && opt.output == "-");
    if (outClosed && toStandardOutput) {
        fprintf(g_err, "sorvil-play: standard output: %s\n", strerror(EBADF));
        return kExitFailed;
    }
    if (!route_diagnostics(opt.verbose)) {
        fprintf(g_err, "sorvil-play: standard output: %s\n", strerror(errno));
        return kExitFailed;
    }

    std::string pluginPath = opt.plugin.empty() ? default_plugin_path() : opt.plugin;
    void *image = dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!image) {
        fprintf(g_err, "sorvil-play: cannot load the plug-in: %s\n", dlerror());
        return kExitFailed;
    }
    new_plugin_fn newPlugin = reinterpret_cast<new_plugin_fn>(dlsym(image, "NewPlugin"));
    if (!newPlugin) {
        fprintf(g_err, "sorvil-play: %s: no NewPlugin entry point\n", pluginPath.c_str());
        dlclose(image);
        return kExitFailed;
    }
    int version = 0;
    InputPlugin *plugin = newPlugin(&version);
    if (!plugin) {
        fprintf(g_err, "sorvil-play: %s: NewPlugin gave no plug-in\n", pluginPath.c_str());
        dlclose(image);
        return kExitFailed;
    }
    plugin->Init();

    if (opt.about)
        plugin->About(false);
    if (opt.prefs && plugin->Prefs(false) && opt.files.empty() && isatty(STDIN_FILENO)) {
        // Cleanup closes the window: with nothing to play, keep it open until the user is done.
        fprintf(g_err, "sorvil-play: preferences window open; press Enter or Ctrl-C to close it\n");
        char c;
        while (!g_interrupted && read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
        }
    }

    bool failed = false;
    {
        StopThread stopThread(plugin);
        g_stopThread = &stopThread;
        Sink sink(opt);
        StatusLine status(g_err, !opt.quiet && isatty(fileno(g_err)));
        g_status = &status;
        StandardInput standardInput;
        // Keys only from a person at a terminal, and only where they make sense.
        if (opt.mode == Mode::Play)
            keyboard_start();
        for (const std::string &file : opt.files) {
            if (g_interrupted)
                break;
            std::string path = file;
            if (file == "-") {
                if (standardInput.WillCopy() && !opt.quiet)
                    message(
                        "copying standard input to a temporary file first: the player seeks in what it "
                        "plays");
                std::string error;
                path = standardInput.Path(error, g_interrupted);
                if (path.empty()) {
                    file_error(file, error);
                    failed = true;
                    continue;
                }
            }
            if (opt.mode == Mode::Info) {
                failed = !show_info(plugin, file, path, opt.track) || failed;
                if (g_outputFailed)
                    break;
                continue;
            }
            Result r = play_file(plugin, file, path, opt, sink, status);
            failed = failed || (r != Result::Ok && r != Result::Quit);
            if (r == Result::Fatal || r == Result::Quit)
                break;
        }
        keyboard_stop();
        g_status = nullptr;
        failed = !sink.Finish() || failed;
        g_stopThread = nullptr;
    }
    // A close can report what the writes did not (a full disk over NFS).
    if (fclose(g_out) != 0)
        output_failed("standard output", errno);
    failed = failed || g_outputFailed;

    // The window side of Cleanup waits until an open preferences window is closed.
    plugin->Cleanup();
    delete plugin;
    dlclose(image);

    if (g_interrupted)
        return 128 + g_interrupted;
    return failed ? kExitFailed : kExitOk;
}
