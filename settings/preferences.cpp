// The settings record and its file of little-endian int32 fields:
//   0  reserved            4  gain level        8  gain 2 level
//  12  gain centre        16  gain rear        20  gain LFE
//  24  the tag "SvL1" that marks what follows as the listening controls
//  28  drc mode           32  drc cut %        36  drc boost %
//  40  dialogue level     44  fold-down        48  dual mono
// Older builds read the first 24 bytes and write only those: their file reads here with the
// listening controls at their defaults. Bytes past 52 behind the tag (a later build's
// fields) are carried over by a save.

#include "settings/preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

Preferences ThePrefs;

int32_t m_gainlevel = 0;
int32_t m_gain2level = 0;
int32_t m_gaincenter = 0;
int32_t m_gainrear = 0;
int32_t m_gainlfe = 0;

namespace {

constexpr size_t kGainsSize = 24;  // what older builds read and write
constexpr size_t kTagAt = kGainsSize;
constexpr size_t kListeningAt = 28;
constexpr size_t kFileSize = 52;
constexpr size_t kKeptSize = 4096;  // a later build's fields past ours, carried over up to this
// "SvL1" as it lies in the file.
constexpr int32_t kListeningTag = int32_t(0x314C7653);
constexpr size_t kGainFields = 6;
// Without a file every gain stage is off: the decoder's own output, clean at any level. A file
// that lacks the field or holds an impossible one gets the level files were read with before
// (100), so the settings already on disk keep their sound.
constexpr int32_t kNewGainLevel = 0;
constexpr int32_t kFileGainLevel = 100;
constexpr int32_t kMaxGainLevel = 1000;

int32_t get_le32(const unsigned char *p)
{
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

void put_le32(unsigned char *p, int32_t value)
{
    uint32_t v = uint32_t(value);
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Creates every missing folder on the way to path's parent.
bool make_parent_folders(const std::string &path)
{
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string folder = path.substr(0, pos);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Reads up to size bytes of a regular file. Opened without blocking: a FIFO in its place
// would wait for a writer. false with errno set (ENOENT: no file, EINVAL: not a regular
// file); got holds the bytes read.
bool read_regular_file(const std::string &path, unsigned char *data, size_t size, size_t &got)
{
    got = 0;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ok = false;
    }
    while (ok && got < size) {
        ssize_t n = read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        got += size_t(n);
    }
    int error = errno;
    close(fd);
    errno = error;
    return ok;
}

// Where a save of path goes: through symbolic links to the settings file they name, so that a
// link into a dotfiles folder stays a link (a link to a missing file makes that file). A link
// to anything else (a device, a program) is no settings file: the save replaces the link.
std::string save_target(const std::string &path)
{
    std::string at = path;
    char target[4096];
    for (int depth = 0;; depth++) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0)
            return errno == ENOENT ? at : path;
        if (!S_ISLNK(st.st_mode))
            return S_ISREG(st.st_mode) && (st.st_mode & 07111) == 0 ? at : path;
        const ssize_t n = depth < 40 ? readlink(at.c_str(), target, sizeof target - 1) : -1;
        if (n <= 0)
            return path;
        target[n] = '\0';
        at = target[0] == '/' ? std::string(target) : at.substr(0, at.rfind('/') + 1) + target;
    }
}

// A new file beside path, created with mode 0666 less the umask (and the folder's default
// ACL), as any new file of the user's. -1 on failure.
int create_temp_beside(const std::string &path, std::string &temp)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        temp = path + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// The file's bytes hold the listening controls: the tag is there whole.
bool has_listening(const unsigned char *data, size_t got)
{
    return got >= kListeningAt && get_le32(data + kTagAt) == kListeningTag;
}

// Where field i (0..11) lies in the file.
size_t offset_of(size_t i) { return i < kGainFields ? i * 4 : kListeningAt + (i - kGainFields) * 4; }

// Field i is in the file's bytes (for a listening control: behind the tag).
bool in_file(size_t i, const unsigned char *data, size_t got)
{
    return offset_of(i) + 4 <= got && (i < kGainFields || has_listening(data, got));
}

bool write_all(int fd, const unsigned char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace

Preferences::Preferences() : Preferences(DefaultPath()) {}

Preferences::Preferences(std::string path)
    : reserved(0),
      gainlevel(0),
      gain2level(0),
      gaincenter(0),
      gainrear(0),
      gainlfe(0),
      drcmode(0),
      drccut(0),
      drcboost(0),
      dialoguelevel(0),
      folddown(0),
      dualmono(0),
      changed(true),
      PrefsDataFile(std::move(path))
{
    Init();
}

Preferences::~Preferences()
{
    switch (fLoaded) {
    case Loaded::Read:
        if (!SameAsFile())
            Save();
        break;
    case Loaded::Absent: {
        // The defaults are written once, unless another instance has made the file meanwhile.
        struct stat st;
        if (!SameAsFile() || (lstat(PrefsDataFile.c_str(), &st) != 0 && errno == ENOENT))
            Save();
        break;
    }
    case Loaded::Unreadable: break;
    }
}

std::string Preferences::DefaultPath()
{
    // The XDG base directory rules ignore a relative XDG_CONFIG_HOME.
    const char *config = getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/')
        return std::string(config) + "/Tambry/InpPlugin_Sorvil.preferences";
    const char *home = getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.config/Tambry/InpPlugin_Sorvil.preferences";
    return std::string();
}

std::atomic<int32_t> *Preferences::Field(size_t i)
{
    std::atomic<int32_t> *fields[kFields] = {&reserved, &gainlevel,     &gain2level, &gaincenter,
                                             &gainrear, &gainlfe,       &drcmode,    &drccut,
                                             &drcboost, &dialoguelevel, &folddown,   &dualmono};
    return fields[i];
}

const std::atomic<int32_t> *Preferences::Field(size_t i) const
{
    return const_cast<Preferences *>(this)->Field(i);
}

void Preferences::Init()
{
    unsigned char data[kFileSize] = {};
    size_t got = 0;
    fLoaded = Loaded::Absent;
    if (!PrefsDataFile.empty()) {
        if (read_regular_file(PrefsDataFile, data, kFileSize, got)) {
            fLoaded = Loaded::Read;
        } else if (errno != ENOENT) {
            // Said once, here: the gains in the file are not lost to the defaults at unload.
            fprintf(stderr,
                    "Preferences::Init() : cannot read %s: %s; using the defaults, the file is kept\n",
                    PrefsDataFile.c_str(), errno == EINVAL ? "not a regular file" : strerror(errno));
            fLoaded = Loaded::Unreadable;
            got = 0;
        }
    }
    // A field counts only when the file holds all four of its bytes; a listening control
    // missing from the file, or not one of its values, is its default (today's sound).
    for (size_t i = 0; i < kGainFields; i++)
        Field(i)->store(in_file(i, data, got) ? get_le32(data + offset_of(i)) : 0, std::memory_order_relaxed);
    const listening_s defaults;
    const int32_t wanted[] = {int32_t(defaults.drc),   defaults.drc_cut,       defaults.drc_boost,
                              defaults.dialogue_level, int32_t(defaults.fold), int32_t(defaults.dual)};
    for (size_t i = kGainFields; i < kFields; i++)
        Field(i)->store(in_file(i, data, got) ? get_le32(data + offset_of(i)) : wanted[i - kGainFields],
                        std::memory_order_relaxed);
    const listening_s l = saved_listening(*this);
    drcmode.store(int32_t(l.drc), std::memory_order_relaxed);
    drccut.store(l.drc_cut, std::memory_order_relaxed);
    drcboost.store(l.drc_boost, std::memory_order_relaxed);
    dialoguelevel.store(l.dialogue_level, std::memory_order_relaxed);
    folddown.store(int32_t(l.fold), std::memory_order_relaxed);
    dualmono.store(int32_t(l.dual), std::memory_order_relaxed);

    int32_t level = gainlevel.load(std::memory_order_relaxed);
    if (fLoaded != Loaded::Read)
        gainlevel.store(kNewGainLevel, std::memory_order_relaxed);
    else if (got < 8 || level < 0 || level > kMaxGainLevel)
        gainlevel.store(kFileGainLevel, std::memory_order_relaxed);
    for (size_t i = 0; i < kFields; i++)
        fFileValues[i] = Field(i)->load(std::memory_order_relaxed);
}

bool Preferences::SameAsFile() const
{
    for (size_t i = 0; i < kFields; i++)
        if (Field(i)->load(std::memory_order_relaxed) != fFileValues[i])
            return false;
    return true;
}

bool Preferences::Save()
{
    if (PrefsDataFile.empty())
        return false;

    int32_t values[kFields];
    for (size_t i = 0; i < kFields; i++)
        values[i] = Field(i)->load(std::memory_order_relaxed);
    // Another instance may have saved since this one loaded: only the fields changed here
    // replace what the file holds now; the rest keep its bytes as they are. A file without
    // the listening controls (an older build's) gets all of this instance's.
    static_assert(kFileSize <= kKeptSize, "the file's own fields are read whole");
    unsigned char current[kKeptSize] = {};
    size_t got = 0;
    if (!read_regular_file(PrefsDataFile, current, kKeptSize, got))
        got = 0;
    unsigned char data[kKeptSize];
    size_t size = has_listening(current, got) && got > kFileSize ? got : kFileSize;
    memcpy(data, current, size);
    put_le32(data + kTagAt, kListeningTag);
    for (size_t i = 0; i < kFields; i++) {
        bool mine = values[i] != fFileValues[i] || !in_file(i, current, got);
        put_le32(data + offset_of(i), mine ? values[i] : get_le32(current + offset_of(i)));
    }

    // Written beside the target and renamed over it, so a failed save leaves the old file.
    // It keeps the read and write bits of a regular file it replaces; whatever else the path
    // leads to (a device, a program with its set-user-ID bit) lends it no mode.
    const std::string target = save_target(PrefsDataFile);
    std::string temp;
    int fd = make_parent_folders(target) ? create_temp_beside(target, temp) : -1;
    bool ok = fd >= 0;
    struct stat st;
    if (ok && stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        ok = fchmod(fd, st.st_mode & 0666) == 0;
    ok = ok && write_all(fd, data, size) && fsync(fd) == 0;
    ok = (fd < 0 || close(fd) == 0) && ok;
    ok = ok && rename(temp.c_str(), target.c_str()) == 0;
    if (ok) {
        for (size_t i = 0; i < kFields; i++)
            fFileValues[i] = values[i];
        fLoaded = Loaded::Read;
        return true;
    }
    const int error = errno;
    if (fd >= 0)
        unlink(temp.c_str());
    fprintf(stderr, "Preferences::Save() : cannot save %s: %s; the file is kept as it was\n", target.c_str(),
            strerror(error));
    return false;
}

void refresh_working_gains()
{
    // Cleared first: a change that lands while the gains are copied sets it again.
    ThePrefs.changed.store(false, std::memory_order_relaxed);
    m_gainlevel = ThePrefs.gainlevel.load(std::memory_order_relaxed);
    m_gain2level = ThePrefs.gain2level.load(std::memory_order_relaxed);
    m_gaincenter = ThePrefs.gaincenter.load(std::memory_order_relaxed);
    m_gainrear = ThePrefs.gainrear.load(std::memory_order_relaxed);
    m_gainlfe = ThePrefs.gainlfe.load(std::memory_order_relaxed);
}

listening_s saved_listening(const Preferences &prefs)
{
    listening_s l;
    l.drc = drc_mode(prefs.drcmode.load(std::memory_order_relaxed));
    l.drc_cut = prefs.drccut.load(std::memory_order_relaxed);
    l.drc_boost = prefs.drcboost.load(std::memory_order_relaxed);
    l.dialogue_level = prefs.dialoguelevel.load(std::memory_order_relaxed);
    l.fold = fold_down(prefs.folddown.load(std::memory_order_relaxed));
    l.dual = dual_mono(prefs.dualmono.load(std::memory_order_relaxed));
    return listening_in_range(l);
}

void change_saved_listening(const listening_s &wanted, unsigned fields)
{
    // One change at a time (the window's thread, the host's keys): what is heard is read,
    // changed in the named fields and set whole.
    static std::mutex changing;
    std::lock_guard<std::mutex> hold(changing);
    const listening_s w = listening_in_range(wanted);
    if (fields & kListenDrc)
        ThePrefs.drcmode.store(int32_t(w.drc), std::memory_order_relaxed);
    if (fields & kListenDrcCut)
        ThePrefs.drccut.store(w.drc_cut, std::memory_order_relaxed);
    if (fields & kListenDrcBoost)
        ThePrefs.drcboost.store(w.drc_boost, std::memory_order_relaxed);
    if (fields & kListenDialogue)
        ThePrefs.dialoguelevel.store(w.dialogue_level, std::memory_order_relaxed);
    if (fields & kListenFold)
        ThePrefs.folddown.store(int32_t(w.fold), std::memory_order_relaxed);
    if (fields & kListenDual)
        ThePrefs.dualmono.store(int32_t(w.dual), std::memory_order_relaxed);
    set_listening(listening_with(listening_setting(), w, fields));
}
