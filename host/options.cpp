#include "host/options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "host/standard_streams.h"

#ifndef SORVIL_VERSION
#define SORVIL_VERSION "unknown"
#endif

namespace {

const char kUsage[] =
    "Usage: sorvil-play [OPTION]... FILE...\n"
    "Decode AC-3 files (.ac3), DVD program streams (.vob, .mpg) and DVDs (a folder\n"
    "holding VIDEO_TS, its IFO files, or an .iso image) to 16-bit stereo.\n"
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
    "      --alang LANGS  play the first AC-3 track in one of these languages, as\n"
    "                     a DVD's IFO gives them (a comma list: en,fr or eng,fre)\n"
    "      --title N      play title N of a DVD (default: the longest)\n"
    "      --chapter N    start at chapter N of the title\n"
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
    "seek 10 s, down/up seek 60 s, + and - gain level, t next AC-3 track, Page Down\n"
    "and Page Up next and previous chapter of a DVD, n next file, q quit.\n"
    "\n"
    "Exit status: 0 on success, 1 when a FILE could not be played or the output\n"
    "failed, 2 for a usage error.\n";

bool set_mode(Options &opt, Mode mode)
{
    if (opt.mode != Mode::None && opt.mode != mode)
        return false;
    opt.mode = mode;
    return true;
}

}  // namespace

int usage_error(const char *fmt, const char *arg)
{
    fprintf(g_err, "sorvil-play: ");
    fprintf(g_err, fmt, arg);
    fprintf(g_err, "\nTry 'sorvil-play --help' for more information.\n");
    return kExitUsage;
}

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
        } else if (arg == "--title" || arg == "--chapter") {
            // A DVD's title and chapter, as the disc numbers them.
            const char *v = value("--title");
            char *end = nullptr;
            errno = 0;
            long n = v ? strtol(v, &end, 10) : 0;
            if (!v || errno != 0 || end == v || *end != '\0' || n < 1 || n > 999)
                return usage_error(arg == "--title" ? "invalid title for --title: '%s' (1 to 999)"
                                                    : "invalid chapter for --chapter: '%s' (1 to 999)",
                                   v ? v : "");
            (arg == "--title" ? opt.title : opt.chapter) = int(n);
        } else if (arg == "--alang") {
            const char *v = value("--alang");
            if (!v || !*v)
                return usage_error("option '%s' needs a language (en, or eng)", arg.c_str());
            opt.alang = v;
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
