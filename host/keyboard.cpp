#include "host/keyboard.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char g_unknown[16] = "that key";

struct termios g_saved;
struct termios g_raw;
volatile sig_atomic_t g_active = 0;

// Bytes read but not yet taken as keys: an escape sequence may arrive in pieces.
unsigned char g_pending[32];
size_t g_pendingCount = 0;

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void restore_terminal()
{
    if (g_active)
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

void on_fatal(int sig)
{
    restore_terminal();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Ctrl-Z: the shell gets its terminal back as it was, and raw mode returns with the process.
void on_stop(int)
{
    int saved = errno;
    restore_terminal();
    signal(SIGTSTP, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTSTP);
    // Continued.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTSTP, &sa, nullptr);
    if (g_active && tcgetpgrp(STDIN_FILENO) == getpgrp())
        tcsetattr(STDIN_FILENO, TCSANOW, &g_raw);
    errno = saved;
}

void install_handlers()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    atexit(restore_terminal);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    // Only where nothing else handles the signal: a sanitizer's own handler reports first.
    for (int sig : kFatalSignals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO)) {
            sa.sa_handler = on_fatal;
            sigaction(sig, &sa, nullptr);
        }
    }
    sa.sa_handler = on_stop;
    sigaction(SIGTSTP, &sa, nullptr);
}

// Length of the escape sequence at the start of the pending bytes, 0 when it is not complete.
size_t escape_length(Key &key)
{
    key = Key::Unknown;
    snprintf(g_unknown, sizeof g_unknown, "that key");
    if (g_pendingCount < 2)
        return 0;
    unsigned char kind = g_pending[1];
    if (kind != '[' && kind != 'O')
        return 1;  // a lone Escape
    // Parameters and intermediates, then the final byte (ECMA-48).
    size_t i = 2;
    while (i < g_pendingCount && g_pending[i] >= 0x20 && g_pending[i] <= 0x3F)
        i++;
    if (i >= g_pendingCount)
        return 0;
    switch (g_pending[i]) {
    case 'A': key = Key::ForwardFar; break;
    case 'B': key = Key::BackFar; break;
    case 'C': key = Key::Forward; break;
    case 'D': key = Key::Back; break;
    case '~':
        // Page Up and Page Down: ESC [ 5 ~ and ESC [ 6 ~.
        if (i == 3 && g_pending[2] == '5')
            key = Key::ChapterBack;
        else if (i == 3 && g_pending[2] == '6')
            key = Key::ChapterNext;
        break;
    default: break;
    }
    return i + 1;
}

Key key_of(unsigned char c)
{
    switch (c) {
    case ' ': return Key::Pause;
    // mpg123's + and -, and mpv's 9 and 0.
    case '+':
    case '0': return Key::VolumeUp;
    case '-':
    case '9': return Key::VolumeDown;
    case 'm':
    case 'M': return Key::Mute;
    case 'h':
    case 'H':
    case '?': return Key::Help;
    case 'n':
    case 'N': return Key::Next;
    case 'q':
    case 'Q': return Key::Quit;
    case 't':
    case 'T': return Key::Track;
    case 'd':
    case 'D': return Key::Drc;
    default: break;
    }
    if (c == '\r' || c == '\n')
        snprintf(g_unknown, sizeof g_unknown, "Enter");
    else if (c > 0x20 && c < 0x7F)
        snprintf(g_unknown, sizeof g_unknown, "'%c'", c);
    else
        snprintf(g_unknown, sizeof g_unknown, "that key");
    return Key::Unknown;
}

bool wait_readable(int timeoutMs)
{
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0 && (p.revents & (POLLIN | POLLHUP));
}

// Reads what is there; false when no key can come any more.
bool fill()
{
    if (g_pendingCount == sizeof g_pending)
        return true;
    ssize_t n = read(STDIN_FILENO, g_pending + g_pendingCount, sizeof g_pending - g_pendingCount);
    if (n > 0)
        g_pendingCount += size_t(n);
    // A hung-up terminal reads as the end or as EIO.
    return n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
}

void take(size_t n)
{
    memmove(g_pending, g_pending + n, g_pendingCount - n);
    g_pendingCount -= n;
}

}  // namespace

bool keyboard_start()
{
    if (g_active)
        return true;
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved) != 0)
        return false;
    g_raw = g_saved;
    g_raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    g_raw.c_iflag &= ~tcflag_t(IXON | ICRNL);
    g_raw.c_cc[VMIN] = 1;
    g_raw.c_cc[VTIME] = 0;
    install_handlers();
    g_active = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &g_raw) != 0) {
        g_active = 0;
        return false;
    }
    g_pendingCount = 0;
    return true;
}

void keyboard_stop()
{
    restore_terminal();
    g_active = 0;
}

bool keyboard_active() { return g_active != 0; }

const char *keyboard_unknown_name() { return g_unknown; }

Key keyboard_read(int timeoutMs)
{
    if (!g_active)
        return Key::None;
    if (g_pendingCount == 0) {
        if (!wait_readable(timeoutMs))
            return Key::None;
        if (!fill()) {
            // The terminal hung up: no key will come.
            keyboard_stop();
            return Key::None;
        }
    }
    while (g_pendingCount > 0) {
        if (g_pending[0] != 0x1B) {
            Key key = key_of(g_pending[0]);
            take(1);
            return key;
        }
        Key key;
        size_t n = escape_length(key);
        if (n == 0) {
            // The rest of the sequence follows at once; a lone Escape does not.
            if (g_pendingCount < sizeof g_pending && wait_readable(50) && fill())
                continue;
            n = g_pendingCount;
        }
        take(n);
        return key;
    }
    return Key::None;
}
