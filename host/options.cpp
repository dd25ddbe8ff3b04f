/*
 * Turns the command line into an Options record, or into an exit status when the run is to end at
 * once. parse_args drives getopt_long, and the number it returns for an option is the key that
 * ties the option table, the switch and the two message helpers together. Values are checked as
 * they are met, while the checks that need the whole line, such as whether there is a file, wait
 * until the loop is over. Listening values go into opt.listening with a bit for each one given,
 * and listening_for_run later passes both on with the base settings.
 */
#include "host/options.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/standard_streams.h"

#ifndef SORVIL_VERSION
// A build that defines no version still compiles, and --version then prints "unknown".
#define SORVIL_VERSION "unknown"
#endif

namespace {

// This text is written by hand, apart from the option table and the range checks, so a new option
// or a changed limit has to be entered here as well.
const char kUsage[] =
    "Usage: sorvil-play [OPTION]... FILE...\n"
    "Decode AC-3 files (.ac3), AC-3 in WAV files and S/PDIF bursts (.spdif), DVD\n"
    "program streams (.vob, .mpg), MPEG transport streams (.ts, .m2ts) and DVDs (a\n"
    "folder holding VIDEO_TS, its IFO files, or an .iso image) to 16-bit stereo.\n"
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
    "      --seek TIME    start each FILE at TIME: 1:30, 1:02:03, 90s, 1500ms, or a\n"
    "                     bare number of milliseconds\n"
    "      --track N      play the Nth AC-3 track of a program stream, transport\n"
    "                     stream or Matroska file (1 = the first; --info lists them)\n"
    "      --alang LANGS  play the first AC-3 track in one of these languages, as\n"
    "                     a DVD's IFO or the file gives them (en,fr or eng,fre)\n"
    "      --title N      play title N of a DVD (default: the longest)\n"
    "      --chapter N    start at chapter N of the title\n"
    "      --plugin PATH  load the plug-in from PATH (default: in_sorvil.so beside\n"
    "                     this program, else the installed one)\n"
    "      --prefs        open the plug-in's preferences window (with no FILE: until\n"
    "                     Enter is pressed)\n"
    "      --about        show the plug-in's About box\n"
    "\n"
    "Listening (over the saved settings, for this run only: the preferences window\n"
    "and the d key change the saved ones; at first: off, 100, 100, off, design, both):\n"
    "      --drc MODE     dynamic range: off, line (the stream's own compression),\n"
    "                     heavy (stronger, for quiet listening)\n"
    "      --drc-cut PERCENT, --drc-boost PERCENT\n"
    "                     how much of the stream's cuts of loud passages and boosts\n"
    "                     of quiet ones line mode applies (0 to 100)\n"
    "      --dialogue-level DB\n"
    "                     bring dialogue to DB dBFS (-31 to -1) from the level the\n"
    "                     stream gives; off leaves the level alone\n"
    "      --fold-down KIND  how more channels become stereo: design (the plug-in's\n"
    "                     own), loro (plain stereo), ltrt (matrix-surround\n"
    "                     compatible), stream (what the stream asks for)\n"
    "      --dual-mono WHICH  a dual-mono (1+1) programme: both (the first left, the\n"
    "                     second right), first, second\n"
    "\n"
    "Other options:\n"
    "  -q, --quiet        no status line and no notices (errors are still shown)\n"
    "  -v, --verbose      also show what the plug-in found that a user can act on\n"
    "                     (damaged frames, missing audio) and the sound card's\n"
    "                     underruns; twice (-vv): all the plug-in's diagnostics\n"
    "  -h, --help         show this help and exit\n"
    "      --version      show the version and exit\n"
    "      --             end of the options\n"
    "\n"
    "Keys while playing to the sound card from a terminal: space pause, left/right\n"
    "seek 10 s, down/up seek 60 s, + or 0 and - or 9 volume (2 dB steps), m mute,\n"
    "t next AC-3 track, Page Down and Page Up next and previous chapter of a DVD,\n"
    "d dynamic range (off, line, heavy; saved), n next file, h or ? the keys, q quit.\n"
    "\n"
    "Exit status: 0 on success, 1 when a FILE could not be played or the output\n"
    "failed, 2 for a usage error.\n";

// The first output option claims the mode. Repeating it is accepted, but a different one is
// refused and leaves the mode as it was: --play --play passes, --raw --info does not.
bool set_mode(Options &opt, Mode mode)
{
    if (opt.mode != Mode::None && opt.mode != mode)
        return false;
    opt.mode = mode;
    return true;
}

}  // namespace

// fmt is used as a printf format with a single string argument, so it must hold exactly one %s. A
// message with several variable parts is put together by the caller and passed as arg under a
// plain "%s", so that a percent sign typed by the user is never read as a conversion.
int usage_error(const char *fmt, const char *arg)
{
    fprintf(g_err, "sorvil-play: ");
    fprintf(g_err, fmt, arg);
    fprintf(g_err, "\nTry 'sorvil-play --help' for more information.\n");
    return kExitUsage;
}

namespace {

// The long options without a short letter.
enum LongOnly {
    // Numbering starts above every character value, so these ids cannot collide with 'o', 'q', 'v'
    // and 'h', or with the ':' and '?' that getopt_long returns for errors.
    kRaw = 256,
    kPlay,
    kInfo,
    kDevice,
    kSeek,
    kTrack,
    kAlang,
    kTitle,
    kChapter,
    kPlugin,
    kPrefs,
    kAbout,
    kVersion,
    kDrc,
    kDrcCut,
    kDrcBoost,
    kDialogueLevel,
    kFoldDown,
    kDualMono,
};

// Every option, for getopt_long; the short ones are also in kShortOptions.
const struct option kOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"raw", no_argument, nullptr, kRaw},
    {"play", no_argument, nullptr, kPlay},
    {"info", no_argument, nullptr, kInfo},
    {"device", required_argument, nullptr, kDevice},
    {"seek", required_argument, nullptr, kSeek},
    {"track", required_argument, nullptr, kTrack},
    {"alang", required_argument, nullptr, kAlang},
    {"title", required_argument, nullptr, kTitle},
    {"chapter", required_argument, nullptr, kChapter},
    {"plugin", required_argument, nullptr, kPlugin},
    {"prefs", no_argument, nullptr, kPrefs},
    {"about", no_argument, nullptr, kAbout},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {"drc", required_argument, nullptr, kDrc},
    {"drc-cut", required_argument, nullptr, kDrcCut},
    {"drc-boost", required_argument, nullptr, kDrcBoost},
    {"dialogue-level", required_argument, nullptr, kDialogueLevel},
    {"fold-down", required_argument, nullptr, kFoldDown},
    {"dual-mono", required_argument, nullptr, kDualMono},
    {nullptr, 0, nullptr, 0},
};
// '+' is left out: options may follow the files, as with most GNU tools. ':' first: a missing
// argument is told apart from an unknown option.
const char kShortOptions[] = ":o:qvh";

// What an option needs, for the message when it is given without it.
const char *argument_of(int id)
{
    // Used both when getopt_long finds no argument and when --device, --plugin or --alang gets an
    // empty one, so each phrase has to read well after "needs".
    switch (id) {
    case 'o': return "a file name";
    case kDevice: return "a device name";
    case kSeek: return "a time (90, 1:30, 1:02:03, 90s or 1500ms)";
    case kTrack: return "a track number";
    case kAlang: return "a language (en, or eng)";
    case kTitle: return "a title number";
    case kChapter: return "a chapter number";
    case kPlugin: return "a path";
    case kDrc: return "a mode (off, line or heavy)";
    case kDrcCut:
    case kDrcBoost: return "a percentage (0 to 100)";
    case kDialogueLevel: return "a level (off, or -31 to -1 dBFS)";
    case kFoldDown: return "a kind (design, loro, ltrt or stream)";
    case kDualMono: return "a choice (both, first or second)";
    default: return "an argument";
    }
}

// The option as the user wrote it (for messages): "--seek" or "-o".
std::string option_name(int id)
{
    // The search ends at the entry with the null name. The table comes first, so 'o' gives
    // "--output"; only an id without a long form is shown as a dash and its letter.
    for (const struct option *o = kOptions; o->name; o++)
        if (o->val == id)
            return std::string("--") + o->name;
    return std::string("-") + char(id);
}

// A whole decimal number within lo..hi, a '%' after it allowed where percent says so.
bool parse_whole(const char *text, long lo, long hi, bool percent, int32_t &out)
{
    // out is written only on success, so a caller can pass a settings field directly and it keeps
    // its value when the text is bad.
    char *end = nullptr;
    errno = 0;
    // strtol sets errno on overflow but does not clear it on success, hence the reset before the
    // call.
    long n = strtol(text, &end, 10);
    if (end == text || text[0] == ' ' || errno != 0)
        return false;
    // One percent sign is stepped over before the end-of-text test: "50%" passes, while "50%%"
    // still has a character left and fails.
    if (percent && *end == '%')
        end++;
    // The range is tested on the long, before the value is narrowed to 32 bits.
    if (*end != '\0' || n < lo || n > hi)
        return false;
    out = int32_t(n);
    return true;
}

}  // namespace

listening_s listening_for_run(const listening_s &base, const Options &opt)
{
    // The mask goes along because a value cannot show that it was given: --dialogue-level off
    // stores 0, and a saved level must still give way to it.
    return listening_with(base, opt.listening, opt.listeningGiven);
}

// The characters are checked before strtod or atof sees them, so signs, blanks and exponents are
// refused although those functions accept them. ms is set only on success. For example, 1:02:03
// gives 3000 + 2 * 60000 + 1 * 3600000 = 3723000.
bool parse_time_ms(const char *text, long &ms)
{
    // [[H:]M:]S with the seconds maybe fractional; or a number and a unit (ms, s); or a bare
    // number of milliseconds, as the option always took.
    std::string t(text);
    // With at most 32 characters even a text of digits alone stays a finite double, which the
    // range check at the end can then refuse.
    if (t.empty() || t.size() > 32)
        return false;
    // An empty part counts as bad, which is what rejects ":30" and "1::20".
    auto digits = [](const std::string &part) {
        return !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
    };
    // A dot needs digits on both sides: "1.5" gives 1500, while "5." and ".5" are refused. A
    // second dot fails too, as it lands in the part after the first.
    auto seconds_ms = [&](const std::string &part, double &out) {
        size_t dot = part.find('.');
        std::string whole = part.substr(0, dot);
        if (!digits(whole) || (dot != std::string::npos && !digits(part.substr(dot + 1))))
            return false;
        out = strtod(part.c_str(), nullptr) * 1000;
        return true;
    };
    double total = 0;
    if (t.find(':') != std::string::npos) {
        std::vector<std::string> parts;
        size_t from = 0;
        // Each pass takes the text up to the next colon; the field after the last colon is added
        // once the loop ends.
        for (size_t colon; (colon = t.find(':', from)) != std::string::npos; from = colon + 1)
            parts.push_back(t.substr(from, colon - from));
        parts.push_back(t.substr(from));
        if (parts.size() > 3)
            return false;
        double secondsMs = 0;
        if (!seconds_ms(parts.back(), secondsMs))
            return false;
        // The fields after the first are at most 59, as a clock shows them.
        if (secondsMs >= 60000 || parts.back().substr(0, parts.back().find('.')).size() > 2)
            return false;
        total = secondsMs;
        double unit = 60000;
        // Runs leftwards from the field before the seconds, with unit growing from a minute to an
        // hour. The decrement inside the condition ends the loop at index 0 without wrapping the
        // unsigned counter.
        for (size_t i = parts.size() - 1; i-- > 0;) {
            // The first field has no upper bound of its own, so 90:00 is taken as ninety minutes,
            // 5400000 ms.
            if (!digits(parts[i]) || (i > 0 && (parts[i].size() > 2 || atol(parts[i].c_str()) > 59)))
                return false;
            total += atof(parts[i].c_str()) * unit;
            unit *= 60;
        }
    } else if (t.size() > 2 && t.compare(t.size() - 2, 2, "ms") == 0) {
        // "ms" has to be tried before "s", because 1500ms ends in an s as well. A bare "ms" goes
        // on to the next branch and fails there, since "m" is no number.
        if (!digits(t.substr(0, t.size() - 2)))
            return false;
        // atof stops at the unit, so the suffix need not be cut off again.
        total = atof(t.c_str());
    } else if (t.back() == 's') {
        if (!seconds_ms(t.substr(0, t.size() - 1), total))
            return false;
    } else {
        if (!digits(t))
            return false;
        total = atof(t.c_str());
    }
    // The limit is a little under 25 days. It is tested while the total is still a double, because
    // converting one that does not fit a long is undefined.
    if (total > INT32_MAX)
        return false;
    // Adding a half rounds to the nearest millisecond, as the total is never negative: 1.0006s is
    // 1000.6 and becomes 1001.
    ms = long(total + 0.5);
    return true;
}

// Options take effect in the order given, so a later --seek replaces an earlier one, and --help or
// --version returns before anything after it is looked at. When a usage error is returned, opt may
// already hold the options before it.
int parse_args(int argc, char **argv, Options &opt)
{
    opterr = 0;  // the messages are ours, in our form
    // getopt keeps its place in this global, so setting it makes the scan begin at the first
    // argument.
    optind = 1;
    for (;;) {
        int longIndex = -1;
        int id = getopt_long(argc, argv, kShortOptions, kOptions, &longIndex);
        if (id == -1)
            break;
        // Only the cases whose table entry requires an argument read v; for the others it is null.
        const char *v = optarg;
        switch (id) {
        // The text may still sit in the stdio buffer, so the flush decides the status: 0 when it
        // succeeds, 1 when it does not.
        case 'h': fputs(kUsage, stdout); return flush_standard_output() ? kExitOk : kExitFailed;
        case kVersion:
            printf("sorvil-play %s\n", SORVIL_VERSION);
            return flush_standard_output() ? kExitOk : kExitFailed;
        case 'o':
            if (!set_mode(opt, Mode::Wav))
                return usage_error("'%s' cannot be combined with another output", option_name(id).c_str());
            // A second -o passes set_mode because the mode is the same, and its name replaces the
            // first.
            opt.output = v;
            break;
        case kRaw:
        case kPlay:
        case kInfo:
            if (!set_mode(opt, id == kRaw ? Mode::Raw : id == kPlay ? Mode::Play : Mode::Info))
                return usage_error("'%s' cannot be combined with another output", option_name(id).c_str());
            break;
        case kDevice:
            // getopt_long is content with an empty argument, as in --device=, so that has to be
            // caught here.
            if (!*v)
                return usage_error("option '--device' needs %s", argument_of(id));
            opt.device = v;
            break;
        case kPlugin:
            if (!*v)
                return usage_error("option '--plugin' needs %s", argument_of(id));
            opt.plugin = v;
            break;
        case kSeek: {
            long ms = 0;
            if (!parse_time_ms(v, ms))
                return usage_error(
                    "invalid time for --seek: '%s' (90 (milliseconds), 1:30, 1:02:03, 90s or 1500ms)", v);
            // A flag of its own is needed because 0 is a valid time to ask for.
            opt.seek = true;
            opt.seekMs = ms;
            break;
        }
        case kTrack: {
            char *end = nullptr;
            errno = 0;
            long n = strtol(v, &end, 10);
            // end == v catches a text without digits and *end catches trailing characters. Zero is
            // refused because in opt.track it means that no track was chosen.
            if (errno != 0 || end == v || *end != '\0' || n < 1 || n > 8)
                return usage_error("invalid track for --track: '%s' (1 to 8)", v);
            opt.track = int(n);
            break;
        }
        case kTitle:
        case kChapter: {
            // A DVD's title and chapter, as the disc numbers them.
            char *end = nullptr;
            errno = 0;
            long n = strtol(v, &end, 10);
            // Both numbers share one check; the id selects the message here and the field to fill
            // below.
            if (errno != 0 || end == v || *end != '\0' || n < 1 || n > 999)
                return usage_error(id == kTitle ? "invalid title for --title: '%s' (1 to 999)"
                                                : "invalid chapter for --chapter: '%s' (1 to 999)",
                                   v);
            (id == kTitle ? opt.title : opt.chapter) = int(n);
            break;
        }
        case kAlang:
            if (!*v)
                return usage_error("option '--alang' needs %s", argument_of(id));
            opt.alang = v;
            break;
        case kDrc:
            if (!parse_mode(v, &opt.listening.drc))
                return usage_error("invalid mode for --drc: '%s' (off, line or heavy)", v);
            // The bit is set only after the value has parsed, so the mask never names a field that
            // was not filled.
            opt.listeningGiven |= kListenDrc;
            break;
        case kDrcCut:
        case kDrcBoost: {
            int32_t &scale = id == kDrcCut ? opt.listening.drc_cut : opt.listening.drc_boost;
            if (!parse_whole(v, 0, 100, true, scale)) {
                // usage_error takes one argument and this message has two variable parts, so it is
                // joined first: --drc-cut 120 gives "invalid percentage for --drc-cut: '120' (0 to
                // 100)".
                std::string what = "invalid percentage for " + option_name(id) + ": '" + v + "' (0 to 100)";
                return usage_error("%s", what.c_str());
            }
            opt.listeningGiven |= id == kDrcCut ? kListenDrcCut : kListenDrcBoost;
            break;
        }
        case kDialogueLevel:
            // "off" is stored as 0, which lies outside the -31 to -1 of real levels. A level such
            // as -20 may follow as a separate word, since getopt_long takes the next word as a
            // required argument even if it starts with a dash.
            if (strcmp(v, "off") == 0)
                opt.listening.dialogue_level = 0;
            else if (!parse_whole(v, kDialogueLevelLowest, kDialogueLevelHighest, false,
                                  opt.listening.dialogue_level))
                return usage_error("invalid level for --dialogue-level: '%s' (off, or -31 to -1 dBFS)", v);
            opt.listeningGiven |= kListenDialogue;
            break;
        case kFoldDown:
            if (!parse_mode(v, &opt.listening.fold))
                return usage_error("invalid kind for --fold-down: '%s' (design, loro, ltrt or stream)", v);
            opt.listeningGiven |= kListenFold;
            break;
        case kDualMono:
            if (!parse_mode(v, &opt.listening.dual))
                return usage_error("invalid choice for --dual-mono: '%s' (both, first or second)", v);
            opt.listeningGiven |= kListenDual;
            break;
        case 'q': opt.quiet = true; break;
        case 'v': opt.verbose++; break;
        case kPrefs: opt.prefs = true; break;
        case kAbout: opt.about = true; break;
        // Returned because the short option string begins with a colon. With optopt at 0 the word
        // itself is shown, and argument_of falls back to "an argument".
        case ':': {
            // A missing argument: optopt holds the option (a long one's id too).
            std::string name = optopt ? option_name(optopt) : std::string(argv[optind - 1]);
            std::string what = "option '" + name + "' needs " + argument_of(optopt);
            return usage_error("%s", what.c_str());
        }
        default: {
            // Unknown, ambiguous, or an argument given to an option that takes none.
            std::string arg = argv[optind - 1];
            // For a long option, optopt is set when the name is known but a value was attached, as
            // in --raw=1; for an unknown or ambiguous name it is 0.
            if (arg.rfind("--", 0) == 0 && optopt != 0) {
                std::string what = "option '" + option_name(optopt) + "' takes no argument";
                return usage_error("%s", what.c_str());
            }
            // Short options can be run together, so only the letter in question is shown: for -qx
            // that is "-x".
            if (arg.rfind("--", 0) != 0 && optopt != 0)
                arg = std::string("-") + char(optopt);
            return usage_error("unknown or ambiguous option '%s'", arg.c_str());
        }
        }
    }
    // getopt_long has moved the non-option words behind the options by now, so all that remains
    // from optind on is a file, including a lone "-" and whatever followed "--".
    for (int i = optind; i < argc; i++)
        opt.files.push_back(argv[i]);
    if (opt.files.empty() && !opt.prefs && !opt.about)
        return usage_error("%s", "no input file");
    // The default is filled in only here: set inside the loop, it would make set_mode refuse every
    // output option but --play.
    if (opt.mode == Mode::None)
        opt.mode = Mode::Play;
    // Writing the output would destroy an input before it is read.
    struct stat out;
    // Device and inode are compared instead of names, so a link or another spelling such as
    // ./a.wav for a.wav is recognised. An output that does not exist yet cannot be an input.
    if (opt.mode == Mode::Wav && opt.output != "-" && stat(opt.output.c_str(), &out) == 0) {
        for (const std::string &file : opt.files) {
            struct stat in;
            if (stat(file.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
                return usage_error("the output '%s' is also an input", opt.output.c_str());
        }
    }
    // No exit status is negative, which leaves 0 free to mean that the run is finished and
    // succeeded.
    return -1;
}
