#pragma once
// The terminal the runner draws on: raw mode (keys without echo, read without blocking), the
// alternate screen and a hidden cursor while the runner runs, and the old state put back on
// every way out: a normal return, exit(), a stop signal, a crash, a suspension (Ctrl-Z).
//
// Stop requests: SIGINT, SIGTERM and SIGHUP only set a flag that the frame loop reads, so the
// runner leaves through its normal path; a second one of them ends the process at once.
#include <string>
#include <string_view>

namespace runner {

// Installs the stop-signal handlers (also without a terminal). With `crash_handlers`, also
// restores the terminal on SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT before dying; leave it
// off when a JVM runs in the process, which uses some of these signals itself.
void install_signal_handlers(bool crash_handlers);
// The stop signal received (0: none).
int stop_signal();

class Terminal {
public:
    Terminal() = default;
    ~Terminal() { leave(); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Whether standard output is a terminal.
    static bool output_is_terminal();

    // Takes the terminal over; false (nothing changed) when standard output is not a terminal.
    // Keys are read only when standard input is a terminal too.
    bool enter();
    // Puts the terminal back as it was; harmless when not entered.
    void leave();
    bool entered() const { return m_entered; }

    // The bytes typed since the last call (empty when none or without a keyboard).
    std::string read_keys();
    void write(std::string_view bytes);
    // Width and height in characters (80 x 24 when unknown).
    int columns() const;
    int rows() const;
    // True once after the terminal came back from a suspension: everything must be redrawn.
    bool take_redraw_request();

private:
    bool m_entered = false;
};

}  // namespace runner
