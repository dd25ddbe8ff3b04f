// Runs a command and appends "wall_s processor_s peak_KiB" to a file, in microseconds where
// /usr/bin/time gives hundredths: a 0.3 s decode would otherwise be timed to within 3 %.
// Processor time is the child's user + system time from wait4; wall time is the monotonic
// clock around fork and wait.
//   timed_run OUT COMMAND [ARGS...]
// Exits with the command's status (128 + the signal when one ended it).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

static double seconds(const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: timed_run OUT COMMAND [ARGS...]\n");
        return 2;
    }
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const pid_t pid = fork();
    if (pid < 0) {
        perror("timed_run: fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        fprintf(stderr, "timed_run: %s: %s\n", argv[2], strerror(errno));
        _exit(127);
    }
    int status = 0;
    rusage use{};
    while (wait4(pid, &status, 0, &use) < 0) {
        if (errno != EINTR) {
            perror("timed_run: wait4");
            return 2;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double wall = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
    FILE *out = fopen(argv[1], "a");
    if (!out) {
        fprintf(stderr, "timed_run: %s: %s\n", argv[1], strerror(errno));
        return 2;
    }
    fprintf(out, "%.6f %.6f %ld\n", wall, seconds(use.ru_utime) + seconds(use.ru_stime), use.ru_maxrss);
    fclose(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
