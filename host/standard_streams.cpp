#include "host/standard_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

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

bool route_diagnostics(bool verbose)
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
    int target = verbose ? err : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (target < 0)
        return false;
    bool ok = dup2(target, STDERR_FILENO) >= 0;
    if (target != err)
        close(target);
    return ok;
}
