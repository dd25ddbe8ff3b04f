/*
 * Turns "-" into a path that can be opened and sought in. Path settles once what standard input is
 * and keeps the answer in fPath or fError, which later calls return unchanged; WillCopy reads the
 * same two fields to tell beforehand whether a copy is due. The destructor removes the copy, so
 * the object has to outlive every use of the path.
 */
#include "host/standard_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

std::string display_name(const std::string &file) { return file == "-" ? "standard input" : file; }

StandardInput::~StandardInput()
{
    // fDir is set as soon as the folder exists, so a copy that failed halfway is removed too. The
    // file goes first: rmdir takes only an empty folder.
    if (!fDir.empty()) {
        unlink((fDir + "/stdin").c_str());
        rmdir(fDir.c_str());
    }
}

namespace {

// Loops because write may take less than asked: if 4096 of 65536 bytes go out, the next call
// starts at byte 4096 with 61440 left.
bool write_all(int fd, const char *data, size_t size)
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

bool StandardInput::WillCopy() const
{
    struct stat st;
    return fPath.empty() && fError.empty() && fstat(STDIN_FILENO, &st) == 0 &&
           (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

std::string StandardInput::Path(std::string &error, const volatile sig_atomic_t &interrupted)
{
    // Once taken, standard input is at its end: a second "-" plays the same again.
    if (!fPath.empty() || !fError.empty()) {
        error = fError;
        return fPath;
    }
    struct stat st;
    if (fstat(STDIN_FILENO, &st) != 0) {
        fError = std::string("cannot open: ") + strerror(errno);
    } else if (S_ISREG(st.st_mode)) {
        // Played in place: fDir stays empty, so the destructor deletes nothing.
        fPath = "/dev/stdin";
    } else if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) {
        // A terminal or a device may never end.
        fError = "cannot open: not a regular file or a pipe";
    } else {
        const char *tmp = getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/sorvil-play-XXXXXX";
        // mkdtemp overwrites the X's in its argument, hence a writable, terminated array.
        std::vector<char> name(dir.begin(), dir.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) {
            fError = std::string("cannot make a temporary folder for the copy: ") + strerror(errno);
        } else {
            fDir = name.data();
            std::string path = fDir + "/stdin";
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                fError = std::string("cannot copy to a temporary file: ") + strerror(errno);
            } else {
                static char buffer[65536];
                for (;;) {
                    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
                    // EINTR alone is retried; with interrupted set it ends the copy.
                    if (n < 0 && errno == EINTR && !interrupted)
                        continue;
                    if (n < 0) {
                        fError = interrupted ? "interrupted" : std::string("read error: ") + strerror(errno);
                        break;
                    }
                    if (n == 0)
                        break;
                    if (!write_all(fd, buffer, size_t(n))) {
                        fError = std::string("cannot copy to a temporary file: ") + strerror(errno);
                        break;
                    }
                }
                // A delayed write error may surface only at close. An earlier error is kept, and
                // fPath is set only for a complete copy.
                if (close(fd) != 0 && fError.empty())
                    fError = std::string("cannot copy to a temporary file: ") + strerror(errno);
                if (fError.empty())
                    fPath = path;
            }
        }
    }
    error = fError;
    return fPath;
}
