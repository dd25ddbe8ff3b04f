#include "host/standard_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

FILE *g_out = stdout;
FILE *g_err = stderr;

// From the sanitizer runtimes, when one is linked in: their reports keep the real standard error.
extern "C" void __sanitizer_set_report_fd(void *fd) __attribute__((weak));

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

bool names_file_of(const std::string &path, int fd, mode_t *type)
{
    struct stat named, open;
    if (stat(path.c_str(), &named) != 0 || fstat(fd, &open) != 0 || named.st_dev != open.st_dev ||
        named.st_ino != open.st_ino)
        return false;
    if (type)
        *type = open.st_mode & S_IFMT;
    return true;
}

bool g_outputFailed = false;

void output_failed(const std::string &what, int error)
{
    // A reader that went away (a pipe into head) is no news to the person who chose it.
    if (!g_outputFailed && error != EPIPE)
        fprintf(g_err, "sorvil-play: %s: write error: %s\n", what.c_str(), strerror(error));
    g_outputFailed = true;
}

bool flush_standard_output()
{
    if (fflush(g_out) == 0 && !ferror(g_out))
        return true;
    output_failed("standard output", errno);
    return false;
}

namespace {

// What the plug-in says that a user can act on: damage in the stream, a stream without audio,
// settings that cannot be read or saved. The rest (its summaries, the queue's and the parser's
// notes) is for -vv. Settings that are lost are said at every level: they are errors.
const char *const kErrors[] = {
    "Preferences::Init() : cannot read",
    "Preferences::Save() : cannot save",
};
const char *const kForUsers[] = {
    "AC-3 frames: ",
    "no frame has valid check words",
    "no AC-3 frame in its first",
    "No display available",
};

int g_filter_level = 1;

bool for_users(const std::string &line)
{
    for (const char *start : kErrors)
        if (line.find(start) != std::string::npos)
            return true;
    if (g_filter_level < 1)
        return false;
    for (const char *start : kForUsers)
        if (line.find(start) != std::string::npos)
            return true;
    return false;
}

std::thread *g_filter = nullptr;

void write_fd(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

// Reads the plug-in's descriptor 2 to its end and passes on the lines for users.
void filter_lines(int in, int out)
{
    std::string pending;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(chunk, size_t(n));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = pending.substr(start, end - start);
            if (for_users(line))
                write_fd(out, line + "\n");
        }
        pending.erase(0, start);
        if (pending.size() > 64 * 1024)  // a line without end: kept short
            pending.erase(0, pending.size() - 4096);
    }
    if (for_users(pending))
        write_fd(out, pending + "\n");
    close(in);
}

// At exit: the write end goes, the filter reads what is left and ends.
void finish_filter()
{
    if (!g_filter)
        return;
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDERR_FILENO);
        close(null);
    }
    g_filter->join();
    delete g_filter;
    g_filter = nullptr;
}

// Descriptor 2 becomes a pipe read by a thread that passes on the lines for users. -1 on failure.
int start_filter(int err)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    g_filter = new std::thread(filter_lines, ends[0], err);
    atexit(finish_filter);
    return ends[1];
}

}  // namespace

bool route_diagnostics(int verbose)
{
    fflush(stdout);
    fflush(stderr);
    int err = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    FILE *e = err >= 0 ? fdopen(err, "w") : nullptr;
    if (!e) {
        if (err >= 0)
            close(err);
        return false;
    }
    setvbuf(e, nullptr, _IONBF, 0);
    // Samples go out in frames of 6 KiB: a buffer of several frames takes one write call for
    // ten of them where the default one (a page for a file or a pipe) takes three for two.
    // (The C library sizes a buffer it allocates itself by the file, so it is given one.)
    static char outBuffer[64 * 1024];
    if (!isatty(STDOUT_FILENO))
        setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
    g_out = stdout;
    g_err = e;
    if (__sanitizer_set_report_fd)
        __sanitizer_set_report_fd(reinterpret_cast<void *>(intptr_t(err)));
    g_filter_level = verbose;
    int target = verbose >= 2 ? err : start_filter(err);
    if (target < 0)
        return false;
    bool ok = dup2(target, STDERR_FILENO) >= 0;
    if (target != err)
        close(target);
    return ok;
}
