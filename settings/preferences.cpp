// The settings record and its 24-byte file (six little-endian int32: reserved and five gains).

#include "settings/preferences.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

Preferences ThePrefs;

int32_t m_gainlevel = 0;
int32_t m_gain2level = 0;
int32_t m_gaincenter = 0;
int32_t m_gainrear = 0;
int32_t m_gainlfe = 0;

namespace {

constexpr size_t kFileSize = 24;
constexpr int32_t kDefaultGainLevel = 100;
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
      changed(true),
      PrefsDataFile(std::move(path))
{
    Init();
}

Preferences::~Preferences() { Save(); }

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

void Preferences::Init()
{
    unsigned char data[kFileSize] = {};
    size_t got = 0;
    if (!PrefsDataFile.empty()) {
        if (FILE *file = fopen(PrefsDataFile.c_str(), "rb")) {
            got = fread(data, 1, kFileSize, file);
            fclose(file);
        }
    }
    // A field counts only when the file holds all four of its bytes.
    std::atomic<int32_t> *fields[6] = {&reserved, &gainlevel, &gain2level, &gaincenter, &gainrear, &gainlfe};
    for (size_t i = 0; i < 6; i++)
        fields[i]->store((i + 1) * 4 <= got ? get_le32(data + i * 4) : 0, std::memory_order_relaxed);

    int32_t level = gainlevel.load(std::memory_order_relaxed);
    if (got < 8 || level < 0 || level > kMaxGainLevel)
        gainlevel.store(kDefaultGainLevel, std::memory_order_relaxed);
}

bool Preferences::Save() const
{
    if (PrefsDataFile.empty())
        return false;

    unsigned char data[kFileSize];
    const std::atomic<int32_t> *fields[6] = {&reserved,   &gainlevel, &gain2level,
                                             &gaincenter, &gainrear,  &gainlfe};
    for (size_t i = 0; i < 6; i++)
        put_le32(data + i * 4, fields[i]->load(std::memory_order_relaxed));

    if (!make_parent_folders(PrefsDataFile))
        return false;

    // Written beside the target and renamed over it, so a failed save leaves the old file.
    std::string temp = PrefsDataFile + ".XXXXXX";
    int fd = mkstemp(&temp[0]);
    if (fd < 0)
        return false;
    struct stat st;
    mode_t mode = stat(PrefsDataFile.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, data, kFileSize) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), PrefsDataFile.c_str()) == 0)
        return true;
    unlink(temp.c_str());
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
