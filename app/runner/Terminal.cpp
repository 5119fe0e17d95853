/*
 * Switches the terminal between its saved state and the runner's screen, from ordinary calls and
 * from signal handlers alike. Terminal::enter saves the input mode, prepares the raw one and
 * installs the suspend handlers before it takes the screen. Handlers cannot reach a Terminal
 * object, so the modes and flags they need are file-level globals, which all Terminal objects
 * share. Leaving, exit, a stop, a crash and a suspension all go through restore_terminal_now,
 * which does nothing once the terminal is back.
 */
#include "app/runner/Terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace runner {

namespace {

// Shared with the signal handlers: only plain values of lock-free types.
volatile std::sig_atomic_t g_stop_signal = 0;
volatile std::sig_atomic_t g_terminal_active = 0;
// 0: nothing pending; 2: suspended while the terminal was held; 1: terminal retaken, redraw not
// yet collected by take_redraw_request.
volatile std::sig_atomic_t g_redraw = 0;
// Set only when g_saved_mode and g_raw_mode hold valid settings, so neither is applied unfilled.
volatile std::sig_atomic_t g_keyboard = 0;
struct termios g_saved_mode;
struct termios g_raw_mode;

constexpr char kEnterScreen[] = "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J";
constexpr char kLeaveScreen[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

// Continues after partial writes and interrupted calls; any other error drops the rest of the
// output.
void write_all(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(STDOUT_FILENO, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Async-signal-safe: write(2) and tcsetattr(3) only.
void restore_terminal_now() {
    if (!g_terminal_active) return;
    write_all(kLeaveScreen, sizeof kLeaveScreen - 1);
    if (g_keyboard) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_mode);
    // Cleared last, so a signal arriving midway repeats the restore instead of skipping it.
    g_terminal_active = 0;
}

void take_terminal_now() {
    if (g_keyboard) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_raw_mode);
    write_all(kEnterScreen, sizeof kEnterScreen - 1);
    g_terminal_active = 1;
}

void on_stop_signal(int signal) {
    if (g_stop_signal != 0) {
        // Asked twice: the loop did not get there; leave now.
        restore_terminal_now();
        // The signal is blocked while its own handler runs, so the raised one takes its default
        // action once this handler returns.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    g_stop_signal = signal;
}

void on_crash_signal(int signal) {
    restore_terminal_now();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void on_suspend(int) {
    const bool was_active = g_terminal_active != 0;
    restore_terminal_now();
    if (was_active) g_redraw = 2;  // 2: take the terminal back on SIGCONT
    std::signal(SIGTSTP, SIG_DFL);
    std::raise(SIGTSTP);
}

void on_continue(int) {
    // on_suspend put the default action back in order to stop; without this line a second Ctrl-Z
    // would leave the screen unrestored.
    std::signal(SIGTSTP, on_suspend);
    if (g_redraw == 2) {
        take_terminal_now();
        g_redraw = 1;
    }
}

void restore_at_exit() { restore_terminal_now(); }

void set_handler(int signal, void (*handler)(int)) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

}  // namespace

void install_signal_handlers(bool crash_handlers) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) set_handler(signal, on_stop_signal);
    // Writing to a closed pipe then fails with an error, which ends write_all, instead of killing
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (crash_handlers)
        for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) set_handler(signal, on_crash_signal);
}

int stop_signal() { return g_stop_signal; }

bool Terminal::output_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

bool Terminal::enter() {
    if (m_entered) return true;
    if (!output_is_terminal()) return false;
    g_keyboard = 0;
    if (isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &g_saved_mode) == 0) {
        g_raw_mode = g_saved_mode;
        // Keys one by one, without echo; signals (Ctrl-C, Ctrl-Z) stay with the terminal.
        g_raw_mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | IEXTEN));
        // Ctrl-S and Ctrl-Q arrive as keys, and Enter arrives as \r, not \n.
        g_raw_mode.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
        // With both at 0, read returns at once even when no key is waiting.
        g_raw_mode.c_cc[VMIN] = 0;
        g_raw_mode.c_cc[VTIME] = 0;
        g_keyboard = 1;
    }
    static bool at_exit_registered = false;
    if (!at_exit_registered) {
        std::atexit(restore_at_exit);
        at_exit_registered = true;
    }
    set_handler(SIGTSTP, on_suspend);
    set_handler(SIGCONT, on_continue);
    take_terminal_now();
    m_entered = true;
    return true;
}

void Terminal::leave() {
    if (!m_entered) return;
    std::signal(SIGTSTP, SIG_DFL);
    std::signal(SIGCONT, SIG_DFL);
    restore_terminal_now();
    m_entered = false;
}

std::string Terminal::read_keys() {
    std::string keys;
    if (!m_entered || !g_keyboard || !g_terminal_active) return keys;
    char buffer[64];
    // At most 16 x 64 = 1024 bytes per call, so steady input cannot hold up the caller; the rest
    // waits for the next call.
    for (int rounds = 0; rounds < 16; ++rounds) {
        ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) break;
        keys.append(buffer, static_cast<std::size_t>(got));
    }
    return keys;
}

void Terminal::write(std::string_view bytes) {
    if (!m_entered || !g_terminal_active) return;
    write_all(bytes.data(), bytes.size());
}

int Terminal::columns() const {
    struct winsize size;
    // Asked anew on each call, so a resize shows at the next one; a reported width of 0 counts as
    // unknown.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

int Terminal::rows() const {
    struct winsize size;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
    return 24;
}

bool Terminal::take_redraw_request() {
    // A 2 stays untouched here, because on_continue still needs it.
    if (g_redraw != 1) return false;
    g_redraw = 0;
    return true;
}

}  // namespace runner
