/*
 * Runs an X server as a child process and works its windows through command-line tools that are
 * looked up on PATH for each call. Start shared_server before the window helpers: it sets DISPLAY,
 * which is how xdotool and import find the server, as no call names a display. Windows are known
 * by the ids xdotool prints, which pass as text from windows_titled or wait_for_window to
 * window_geometry, capture_window and key.
 */
#include "x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "plugin_host.h"

namespace xdisplay {

namespace {

std::string find_program(const char *name)
{
    const char *path = getenv("PATH");
    // The fallback is for an unset PATH only; one that is set but empty gives no directory to
    // search.
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// The tool's output reaches out even when its exit status makes this return false; if the program
// is not found, out keeps its old value.
bool run_tool(const char *name, const std::vector<std::string> &args, std::string *out)
{
    std::string program = find_program(name);
    if (program.empty())
        return false;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    shell::RunResult r = shell::run(argv);
    if (out)
        *out = r.out;
    return r.status == 0;
}

}  // namespace

bool tools_installed()
{
    return !find_program("Xvfb").empty() && !find_program("xdotool").empty() &&
           !find_program("import").empty();
}

Xvfb::~Xvfb() { Stop(); }

bool Xvfb::Start(std::string *error)
{
    std::string program = find_program("Xvfb");
    if (program.empty()) {
        *error = "Xvfb is not installed";
        return false;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        *error = strerror(errno);
        return false;
    }
    // Built before the fork, since making a string may allocate, which the child must not do.
    std::string fd = std::to_string(fds[1]);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        *error = strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: the test may run threads.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that died before prctl took effect would send no signal; the changed parent pid
        // reveals that case.
        if (getppid() != parent)
            _exit(127);
        // Only the read end is closed here: the write end has to stay open across exec, as
        // -displayfd names it.
        close(fds[0]);
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        // -noreset: by default the server resets whenever its last client leaves, and drops a
        // connection that arrives meanwhile. Each xdotool call is a client that comes and goes,
        // so a program started while the test polls for its window could find no display.
        execl(program.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
              "tcp", "-noreset", static_cast<char *>(nullptr));
        // Reached only when execl fails. The exit closes the child's write end, so the parent
        // reads end of file instead of waiting out its deadline.
        _exit(127);
    }
    // While the parent held its own write end, a child that died would never show as end of file.
    close(fds[1]);
    std::string number;
    struct pollfd p = {fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The newline marks the number as complete: a read may bring "1" first and "02\n" later.
    while (number.find('\n') == std::string::npos) {
        // Worked out anew on each pass, so that partial reads do not extend the 15 seconds.
        int left = int(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        char buf[32];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, size_t(n));
    }
    close(fds[0]);
    // Timeout, end of file and read errors all end up here. fPid is not set yet, so Stop() would
    // not end this child; it is ended and reaped on the spot.
    if (number.find('\n') == std::string::npos) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        *error = "Xvfb did not report a display";
        return false;
    }
    fPid = pid;
    // "99\n" becomes ":99".
    fDisplay = ":" + number.substr(0, number.find('\n'));
    return true;
}

void Xvfb::Stop()
{
    if (fPid > 0) {
        kill(fPid, SIGTERM);
        waitpid(fPid, nullptr, 0);
        // Makes a second Stop(), such as the destructor's, do nothing rather than signal a pid the
        // system may have given to another process.
        fPid = -1;
    }
}

Xvfb *shared_server(std::string *error)
{
    static Xvfb *server = nullptr;
    static std::string startError;
    // A failed start is remembered too: later calls return the same error without trying, and
    // perhaps waiting, again.
    if (server == nullptr && startError.empty()) {
        Xvfb *candidate = new Xvfb;
        if (candidate->Start(&startError)) {
            server = candidate;
            setenv("DISPLAY", server->Display().c_str(), 1);
        } else {
            delete candidate;
        }
    }
    if (server == nullptr && error)
        *error = startError;
    return server;
}

// The condition is tested before the clock, so it runs at least once even with 0 milliseconds. The
// call can overrun by one sleep and the time cond itself takes.
bool wait_until(const std::function<bool()> &cond, int milliseconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool xdotool(const std::vector<std::string> &args, std::string *out)
{
    return run_tool("xdotool", args, out);
}

std::vector<std::string> windows_titled(const std::string &title, bool onlyVisible)
{
    std::vector<std::string> args{"search"};
    if (onlyVisible)
        args.push_back("--onlyvisible");
    // The name is a regular expression: anchor it and escape what it might hold.
    std::string pattern = "^";
    for (char c : title) {
        // For example, "a.b (1)" becomes "^a\.b \(1\)$".
        if (strchr(".^$*+?()[]{}|\\", c))
            pattern += '\\';
        pattern += c;
    }
    pattern += "$";
    args.insert(args.end(), {"--name", pattern});
    std::string out;
    xdotool(args, &out);  // fails when nothing matches
    std::vector<std::string> ids;
    std::stringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty())
            ids.push_back(line);
    return ids;
}

std::string wait_for_window(const std::string &title, int milliseconds, const std::function<bool()> &gone)
{
    std::string id;
    wait_until(
        [&] {
            std::vector<std::string> ids = windows_titled(title);
            // Several matches count as not ready yet, so the polling goes on until one is left.
            if (ids.size() == 1)
                id = ids[0];
            // The search comes before gone(), so a window found in the same pass still wins.
            return !id.empty() || (gone && gone());
        },
        milliseconds);
    return id;
}

// Parses lines such as "WIDTH=640" and skips other keys. When it returns false, some fields of g
// may already be overwritten.
bool window_geometry(const std::string &id, Geometry *g)
{
    std::string out;
    if (!xdotool({"getwindowgeometry", "--shell", id}, &out))
        return false;
    std::stringstream lines(out);
    std::string line;
    int found = 0;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        int value = atoi(line.c_str() + eq + 1);
        if (key == "X")
            g->x = value, found++;
        if (key == "Y")
            g->y = value, found++;
        if (key == "WIDTH")
            g->width = value, found++;
        if (key == "HEIGHT")
            g->height = value, found++;
    }
    return found == 4;
}

bool Image::At(int x, int y, uint8_t *r, uint8_t *g, uint8_t *b) const
{
    if (x < 0 || y < 0 || x >= width || y >= height)
        return false;
    // Rows from the top, three bytes a pixel: with width 10, the pixel at x 2, y 1 starts at (1 *
    // 10 + 2) * 3 = 36.
    size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
    *r = rgb[i];
    *g = rgb[i + 1];
    *b = rgb[i + 2];
    return true;
}

bool capture_window(const std::string &id, Image *image, const std::string &pngPath)
{
    Geometry g;
    if (!window_geometry(id, &g))
        return false;
    // The process id keeps test programs that run at the same time from sharing a file.
    std::string raw = std::string(SORVIL_TEST_TMP) + "/capture-" + std::to_string(getpid()) + ".rgb";
    if (!run_tool("import", {"-window", id, "-depth", "8", "rgb:" + raw}, nullptr))
        return false;
    std::ifstream in(raw, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(raw.c_str());
    // Raw RGB carries no dimensions, so the byte count is checked against the geometry read
    // earlier: 200x100 needs 60000 bytes. The image is left untouched on a mismatch.
    if (data.size() != size_t(g.width) * size_t(g.height) * 3)
        return false;
    image->width = g.width;
    image->height = g.height;
    image->rgb.swap(data);
    // The PNG is a second capture, so it can differ from the pixels in image if the window
    // repaints in between. If it fails, image is already filled although the result is false.
    if (!pngPath.empty() && !run_tool("import", {"-window", id, pngPath}, nullptr))
        return false;
    return true;
}

bool drag(int fromX, int fromY, int toX, int toY)
{
    // In steps, as a hand moves: the widget sees presses, drags and the release.
    std::vector<std::string> args{"mousemove",           "--sync",    std::to_string(fromX),
                                  std::to_string(fromY), "mousedown", "1"};
    for (int i = 1; i <= 4; i++) {
        // Multiplying before dividing makes the last step land exactly on the target: from 100 to
        // 200 gives 125, 150, 175, 200.
        args.insert(args.end(), {"mousemove", "--sync", std::to_string(fromX + (toX - fromX) * i / 4),
                                 std::to_string(fromY + (toY - fromY) * i / 4), "sleep", "0.05"});
    }
    args.insert(args.end(), {"mouseup", "1"});
    return xdotool(args);
}

bool click(int x, int y)
{
    return xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
}

bool key(const std::string &window, const std::vector<std::string> &keys)
{
    // The key command names no window and so types into whichever has the focus; hence the focus
    // is set first, and --sync waits for it.
    std::vector<std::string> args{"windowfocus", "--sync", window, "key", "--delay", "30"};
    args.insert(args.end(), keys.begin(), keys.end());
    return xdotool(args);
}

}  // namespace xdisplay
