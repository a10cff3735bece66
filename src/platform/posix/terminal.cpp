/*
 * Gives the program its arguments, makes sure descriptors 0 to 2 are open, and reads one line from
 * the terminal without echoing it. The hidden read shares the saved terminal settings and a flag
 * with a signal handler, so SIGINT, SIGTERM or SIGHUP during the read puts echo back before the
 * signal takes its default action.
 */
#include "platform/terminal.hpp"

#include <csignal>
#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/os_error.hpp"

namespace qavix::platform {

namespace {

// The settings to put back if a signal ends the read.
struct termios g_saved;
volatile std::sig_atomic_t g_restore = 0;

extern "C" void restore_and_reraise(int sig) {
    if (g_restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    // The signal is blocked while its handler runs, so the raised one arrives on return and ends
    // the process with that signal's own status.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

// POSIX streams pass bytes unchanged already.
void use_raw_standard_output() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // open takes the lowest free number: with 0 and 1 in use, a closed 2 comes back as 2
        // itself, and closing it would undo the repair.
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

Result<std::string> read_hidden_line(std::string_view prompt) {
    ::write(STDERR_FILENO, prompt.data(), prompt.size());
    struct termios hidden;
    if (::tcgetattr(STDIN_FILENO, &g_saved) != 0) return Err(os_error_text(errno));
    hidden = g_saved;
    hidden.c_lflag &= static_cast<tcflag_t>(~ECHO);
    hidden.c_lflag |= ECHONL;
    struct sigaction on_signal {}, old_int {}, old_term {}, old_hup {};
    on_signal.sa_handler = restore_and_reraise;
    sigemptyset(&on_signal.sa_mask);
    ::sigaction(SIGINT, &on_signal, &old_int);
    ::sigaction(SIGTERM, &on_signal, &old_term);
    ::sigaction(SIGHUP, &on_signal, &old_hup);
    // Set once g_saved is filled but before echo goes off, so no signal finds echo off and the
    // flag unset.
    g_restore = 1;
    std::string line;
    int read_error = 0;
    bool ended = false;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden) != 0) {
        read_error = errno;
    } else {
        for (;;) {
            char c = 0;
            const ssize_t n = ::read(STDIN_FILENO, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Kept now, since the restoring calls below may overwrite errno.
                read_error = errno;
                break;
            }
            if (n == 0) {
                ended = true;
                break;
            }
            if (c == '\n') break;
            line.push_back(c);
        }
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    }
    g_restore = 0;
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
    if (read_error != 0) return Err(os_error_text(read_error));
    // Enter alone gives an empty line, not an error; "abc" cut off by end of input still counts as
    // a line.
    if (ended && line.empty()) return Err("end of input");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace qavix::platform
