/*
 * Makes standard input available under a path, so that it can be opened like any other file. A
 * regular file is passed on through /dev/stdin, while a pipe or socket is first copied to a
 * temporary file that has no name and is reached by its descriptor. Path does this once per
 * object, and WillCopy answers false from then on, so it has to be asked first. The destructor
 * closes the copy, so the object must outlive the use of the path.
 */
#include "host/standard_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

std::string display_name(const std::string &file) { return file == "-" ? "standard input" : file; }

namespace {

// The copy's bound, unless SORVIL_STDIN_LIMIT_MIB sets another: a stream that long is a file to
// play from the disk, and a pipe that never ends must not fill it.
constexpr uint64_t kDefaultLimitMiB = 4096;
// What the copy leaves free on its filesystem, for everything else on it.
constexpr uint64_t kFreeMargin = uint64_t(64) << 20;

uint64_t limit_from_environment()
{
    const char *text = getenv("SORVIL_STDIN_LIMIT_MIB");
    char *end = nullptr;
    errno = 0;
    const unsigned long long mib = text && *text ? strtoull(text, &end, 10) : 0;
    // end is looked at only after strtoull has set it. The upper bound keeps the shift to bytes
    // within 64 bits; anything unusable, such as "10G", gives the default.
    if (!text || !*text || *end || errno || mib == 0 || mib > (uint64_t(1) << 40))
        return kDefaultLimitMiB << 20;
    return uint64_t(mib) << 20;
}

}  // namespace

StandardInput::StandardInput() : fLimit(limit_from_environment()) {}

StandardInput::~StandardInput()
{
    if (fCopy >= 0)
        close(fCopy);
}

namespace {

bool write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as failure, so the loop cannot spin without progress.
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace

bool StandardInput::WillCopy() const
{
    struct stat st;
    return !fTaken && fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

std::string StandardInput::Path(std::string &error, const volatile sig_atomic_t &interrupted)
{
    if (fTaken) {
        error = "already read (it can be played once)";
        return std::string();
    }
    // Set before the checks, so a failed attempt uses up the input too: bytes taken from a pipe
    // cannot be read again.
    fTaken = true;
    struct stat st;
    if (fstat(STDIN_FILENO, &st) != 0) {
        error = std::string("cannot open: ") + strerror(errno);
        return std::string();
    }
    if (S_ISREG(st.st_mode))
        return "/dev/stdin";
    if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) {
        // A terminal or a device may never end.
        error = "cannot open: not a regular file or a pipe";
        return std::string();
    }
    error = Copy(interrupted);
    // On Linux, opening this path starts at offset 0, although copying left the descriptor itself
    // at the end.
    return error.empty() ? "/dev/fd/" + std::to_string(fCopy) : std::string();
}

// Copies standard input to an unlinked temporary file; the reason when it cannot.
std::string StandardInput::Copy(const volatile sig_atomic_t &interrupted)
{
    const char *tmp = getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/sorvil-play-XXXXXX";
    // mkostemp writes the final name over the X's, so it needs a writable, terminated buffer.
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        return std::string("cannot copy to a temporary file: ") + strerror(errno);
    // With the name gone, the space is freed when the last descriptor closes, even if the program
    // is killed.
    unlink(path.data());
    fCopy = fd;

    uint64_t limit = fLimit;
    struct statvfs fs;
    if (fstatvfs(fd, &fs) == 0) {
        const uint64_t free = uint64_t(fs.f_bavail) * fs.f_frsize;
        // With 1000 MiB free the limit is at most 936. Below the margin it is 0, since the
        // unsigned subtraction would wrap.
        limit = std::min(limit, free > kFreeMargin ? free - kFreeMargin : 0);
    }
    static char buffer[65536];
    uint64_t copied = 0;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR && !interrupted)
            continue;
        if (n < 0)
            return interrupted ? "interrupted" : std::string("read error: ") + strerror(errno);
        if (n == 0)
            return std::string();
        // Tested before writing, so the copy never grows past the limit; a stream of exactly that
        // length is accepted.
        if (copied + uint64_t(n) > limit)
            return "longer than the " + std::to_string(limit >> 20) + " MiB " +
                   (limit < fLimit ? "that the temporary folder has free" : "copied from a pipe") +
                   ": play it from a file";
        if (!write_all(fd, buffer, size_t(n)))
            return std::string("cannot copy to a temporary file: ") + strerror(errno);
        copied += uint64_t(n);
    }
}
