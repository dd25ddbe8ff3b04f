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
#include <string>
#include <vector>

#include "decoder/output_frame.h"
#include "host/alsa_out.h"
#include "host/display.h"
#include "host/disc_info.h"
#include "host/keyboard.h"
#include "host/options.h"
#include "host/player_controls.h"
#include "host/standard_input.h"
#include "host/standard_streams.h"
#include "host/status_line.h"
#include "host/stop_signals.h"
#include "host/volume.h"
#include "host/wav_writer.h"
#include "platform/storage.h"
#include "plugin/input_plugin.h"

#ifndef SORVIL_PLUGIN_FROM_BIN
#define SORVIL_PLUGIN_FROM_BIN "../lib/in_sorvil/in_sorvil.so"
#endif

namespace {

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

// Why a file cannot be read at all; empty when it can. A folder can be a disc, when the plug-in
// takes it for one.
std::string open_problem(InputPlugin *plugin, const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return std::string("cannot open: ") + strerror(errno);
    if (S_ISDIR(st.st_mode))
        return plugin->IsOur(path.c_str()) ? std::string() : std::string("cannot open: ") + strerror(EISDIR);
    // The plug-in plays regular files only: a FIFO or a device may never end.
    if (!S_ISREG(st.st_mode))
        return "cannot open: not a regular file";
    FILE *file = fopen(path.c_str(), "rb");
    if (!file)
        return std::string("cannot open: ") + strerror(errno);
    fclose(file);
    return std::string();
}

// Why InitPlaying refused a file: the plug-in's reason (a disc that cannot be read), if any.
std::string not_playable(InputPlugin *plugin)
{
    const char *why = plugin->OpenProblem();
    return why ? why : "not an AC-3 stream or program stream";
}

void print_value(const char *key, const char *value)
{
    // One line per key: control characters would break it.
    fprintf(g_out, "%s=", key);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; p++)
        fputc(*p < 0x20 || *p == 0x7F ? '?' : *p, g_out);
    fputc('\n', g_out);
}

void message(const std::string &text);

// Where decoded buffers go: one WAV file, standard output or the sound card, opened at the
// first file's sample rate.
class Sink {
public:
    Sink(const Options &opt, const Volume &volume) : fOpt(opt), fVolume(volume) {}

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
                if (fAlsa.MissingPlugin())
                    error +=
                        " (the device comes with ALSA's plug-ins: install the package libasound2-plugins)";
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
            // The player's volume, on a copy: the buffer is the plug-in's.
            memcpy(fScaled, buffer, kFrameBytes);
            fVolume.Apply(fScaled, kFrameBytes / 2);
            ok = fAlsa.Write(fScaled, kFrameBytes / 4);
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
            // Said, so that nobody takes a cut file for the whole decode.
            if (fWav.Salvaged() == WavWriter::Salvage::Removed)
                message(fOpt.output + ": removed: none of its samples could be written");
            else if (fWav.Salvaged() == WavWriter::Salvage::Kept)
                message(fOpt.output + ": kept the " +
                        clock_text(long(fWav.KeptBytes() * 1000 / 4 / fWav.SampleRate())) +
                        " written before the error, its header patched to match");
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
    const Volume &fVolume;
    int16_t fScaled[kFrameBytes / 2];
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
bool choose_track(InputPlugin *plugin, const std::string &file, int track, const std::string &alang)
{
    // --alang: the first track of one of the languages, if any; else the plug-in's choice.
    if (track == 0 && !alang.empty())
        track = track_for_languages(plugin, alang) + 1;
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
        const std::string lang = track_language(plugin, i);
        fprintf(g_out, "track=%d id=0x%02X%s%s mode=%s lfe=%d sample_rate=%d bit_rate=%d", i + 1,
                unsigned(t.Id), lang.empty() ? "" : " lang=", lang.c_str(), channel_mode(t.ChannelMode),
                int(t.Lfe), int(t.SampleRate), int(t.BitRate));
        if (t.Language >= 0)
            fprintf(g_out, " langcod=%d", int(t.Language));
        fprintf(g_out, "%s\n", i == current ? " current=1" : "");
    }
}

// What the stream says of its own levels: its dialogue level, whether it carries dynamic range
// and heavy compression words, and the fold-down it prefers.
void print_stream_levels(InputPlugin *plugin)
{
    PlayerStreamLevels l;
    if (!plugin->GetStreamLevels(&l))
        return;
    fprintf(g_out, "dialnorm=%d\n", l.dialnorm);
    if (l.dialnorm2 >= 0)
        fprintf(g_out, "dialnorm2=%d\n", l.dialnorm2);
    fprintf(g_out, "dynrng=%d\ncompr=%d\n", l.dynrng ? 1 : 0, l.compr ? 1 : 0);
    print_value("preferred_fold_down", l.preferred_fold_down);
}

// --info: what the media player would learn about the file. Returns false on failure.
bool show_info(InputPlugin *plugin, const std::string &file, const std::string &path, const Options &opt)
{
    // A file that cannot be read has nothing to report but why.
    std::string problem = open_problem(plugin, path);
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

    plugin->SelectTitle(opt.title, opt.chapter);
    if (!plugin->InitPlaying(path.c_str(), &info)) {
        fflush(g_out);
        file_error(file, not_playable(plugin));
        return false;
    }
    // The track first: one of another rate starts the play again at its own.
    bool chosen = choose_track(plugin, file, opt.track, opt.alang);
    if (const char *container = plugin->Container())
        print_value("container", container);
    fprintf(g_out, "sample_rate=%d\n", info.SongSampleRate);
    fprintf(g_out, "bit_rate=%d\n", info.SongBitRate);
    fprintf(g_out, "song_length_ms=%d\n", info.SongLength);
    fprintf(g_out, "info_kind=%d\n", info.InfoKind);
    print_stream_levels(plugin);
    print_tracks(plugin);
    print_titles(plugin, g_out);
    plugin->CleanupPlaying();
    return flush_standard_output() && chosen;
}

enum class Result { Ok, Failed, Fatal, Quit };

// file is the name the user gave, path what the plug-in opens (they differ for "-").
Result play_file(InputPlugin *plugin, const std::string &file, const std::string &path, const Options &opt,
                 Sink &sink, StatusLine &status, Volume &volume)
{
    std::string problem = open_problem(plugin, path);
    if (!problem.empty()) {
        file_error(file, problem);
        return Result::Failed;
    }
    PlayerInfoStruct info;
    memset(&info, 0, sizeof info);
    plugin->GetSongInfo(path.c_str(), &info);
    plugin->SelectTitle(opt.title, opt.chapter);
    if (!plugin->InitPlaying(path.c_str(), &info)) {
        file_error(file, not_playable(plugin));
        return Result::Failed;
    }
    if (!choose_track(plugin, file, opt.track, opt.alang)) {
        cleanup_playing(plugin);
        return Result::Failed;
    }
    const int32_t rate = info.SongSampleRate;
    AlsaOutput &device = sink.Device();
    PlayerControls controls(plugin, device, status, volume, g_interrupted, display_name(file), rate);
    // The seek goes before the first buffer: the play is heard from its target and only there.
    bool sought = false;
    if (opt.seek && opt.seekMs > 0) {
        if (info.InfoKind == 4 && info.SongLength > 0 && opt.seekMs >= info.SongLength) {
            if (!opt.quiet)
                message(display_name(file) + ": --seek " + clock_text(opt.seekMs) + " is past its end (" +
                        clock_text(info.SongLength) + "): nothing to play");
            cleanup_playing(plugin);
            return Result::Ok;
        }
        sought = controls.JumpTo(info, opt.seekMs);  // or says that it plays from the start
    }

    // The output is opened with the first buffer: a file in which no frame decodes leaves
    // none behind.
    char *buffer = nullptr;
    int n = g_interrupted ? 0 : get_audio(plugin, &buffer);
    if (n == 0) {
        cleanup_playing(plugin);
        if (g_interrupted)
            return Result::Ok;
        // The frames from the target on are the stream's last: the seek landed past them.
        if (sought) {
            if (!opt.quiet)
                message(display_name(file) + ": nothing left to play from --seek " + clock_text(opt.seekMs));
            return Result::Ok;
        }
        file_error(file, "no AC-3 audio found");
        return Result::Failed;
    }

    Result result = Result::Ok;
    std::string error;
    bool fatal = false;
    if (!sink.Prepare(rate, error, fatal)) {
        if (fatal)
            message(error);
        else
            file_error(file, error);
        cleanup_playing(plugin);
        return fatal ? Result::Fatal : Result::Failed;
    }

    bool playing = opt.mode == Mode::Play;
    bool keys = playing && keyboard_active();
    unsigned underruns = device.Underruns();
    const double bufferMs = rate > 0 ? 1536000.0 / rate : 0;
    status.Start(display_name(file), info.InfoKind == 4 ? info.SongLength : -1, !playing);
    listening_s listening;
    status.SetDrc(plugin->GetListening(&listening) ? mode_name(listening.drc) : "");
    if (playing) {
        status.SetVolume(volume.Text());
        status.SetTrack(plugin->CurrentTrack(), plugin->CountTracks());
    }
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
        controls.Taken(info);
        status.AddAudio(bufferMs);
        const long at = playing ? controls.HeardMs() : controls.DecodedMs();
        status.SetPosition(at);
        status.SetChapter(chapter_at(plugin, at) - 1, plugin->CountChapters());
        status.Show();
        if (keys) {
            PlayAction action = controls.Poll(info);
            if (action == PlayAction::NextFile)
                break;
            if (action == PlayAction::Quit) {
                result = Result::Quit;
                break;
            }
        }
    }
    // At the end of the file what the device still holds is played out: the line shows the end.
    status.End(n == 0 ? controls.DecodedMs() : playing ? controls.HeardMs() : -1);
    controls.Reset();
    // Played to its end, but not whole (a disc's title whose data ends early): said, exit 1.
    const char *lacked = n == 0 && result == Result::Ok ? plugin->PlayProblem() : nullptr;
    if (lacked) {
        file_error(file, lacked);
        result = Result::Failed;
    }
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

    // Without a display the windows asked for cannot open: said here, where the user sees it.
    // The files still play, and the exit status tells that not everything was done.
    bool windowsFailed = false;
    if (opt.about || opt.prefs) {
        std::string problem = display_problem();
        if (!problem.empty()) {
            fprintf(stderr, "sorvil-play: %s: %s cannot be shown\n", problem.c_str(),
                    opt.about && opt.prefs ? "the About box and the preferences window"
                    : opt.about            ? "the About box"
                                           : "the preferences window");
            if (opt.files.empty())
                return kExitFailed;
            windowsFailed = true;
            opt.about = opt.prefs = false;
        }
    }

    install_stop_signals();

    bool outClosed = occupy_closed_standard_descriptors();
    // "-o /dev/stdout" is standard output: opened a second time it would write the header
    // through an offset of its own. Standard error carries the messages, and opened as
    // /dev/stderr once fd 2 points at /dev/null it would be /dev/null too; a device opened by
    // its own name (-o /dev/null 2>/dev/null) is no loss.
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
    // Samples on a terminal are noise to a person and can leave it in a wrong state.
    if (toStandardOutput && opt.mode != Mode::Info && !outClosed && isatty(STDOUT_FILENO))
        return usage_error(
            "%s",
            "standard output is a terminal: not writing samples to it (redirect it to a file or a "
            "pipe, or use -o FILE)");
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
    // The command line's listening controls over the saved ones, for this run only.
    if (opt.listeningGiven) {
        listening_s saved;
        if (!plugin->GetListening(&saved))
            saved = listening_s();
        plugin->SetListening(listening_for_run(saved, opt));
    }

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
        Volume volume;
        Sink sink(opt, volume);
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
                failed = !show_info(plugin, file, path, opt) || failed;
                if (g_outputFailed)
                    break;
                continue;
            }
            Result r = play_file(plugin, file, path, opt, sink, status, volume);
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
    failed = failed || g_outputFailed || windowsFailed;

    // The window side of Cleanup waits until an open preferences window is closed.
    plugin->Cleanup();
    delete plugin;
    dlclose(image);

    if (g_interrupted)
        return 128 + g_interrupted;
    return failed ? kExitFailed : kExitOk;
}
