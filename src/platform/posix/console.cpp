#include "platform/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.hpp"

extern char** environ;

namespace qavix::platform {

namespace {

// The terminal we were started on: the first of our standard streams that
// is one (-1: none). Its settings are the ones made raw and passed on.
int found_terminal() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        if (::isatty(fd)) return fd;
    return -1;
}

// That terminal opened afresh, for what our redirected streams cannot
// carry: reading typed keys when stdin is not it, writing the program's
// terminal when stdout and stderr are not it. Opened once.
int terminal_fd() {
    static const int fd = [] {
        const int found = found_terminal();
        if (found < 0) return -1;
        const char* name = ::ttyname(found);
        int opened = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (opened < 0) opened = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        return opened;
    }();
    return fd;
}

// Signals arrive as bytes on this pipe, read by the relay loop.
int g_signal_pipe[2] = {-1, -1};

extern "C" void note_signal(int sig) {
    const int saved = errno;
    const char byte = static_cast<char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

constexpr std::array<int, 6> kWatched{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH, SIGTSTP};

// Catches the signals for the relay's lifetime, and puts the old handlers
// back afterwards.
class SignalWatch {
public:
    SignalWatch() {
        if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        struct sigaction sa {};
        sa.sa_handler = note_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < kWatched.size(); ++i) ::sigaction(kWatched[i], &sa, &old_[i]);
        ok_ = true;
    }
    ~SignalWatch() {
        if (!ok_) return;
        for (std::size_t i = 0; i < kWatched.size(); ++i) ::sigaction(kWatched[i], &old_[i], nullptr);
        ::close(g_signal_pipe[0]);
        ::close(g_signal_pipe[1]);
        g_signal_pipe[0] = g_signal_pipe[1] = -1;
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    int fd() const { return ok_ ? g_signal_pipe[0] : -1; }

private:
    bool ok_ = false;
    std::array<struct sigaction, kWatched.size()> old_{};
};

// Raw mode on the terminal while it lives; the settings come back on every
// path out, also when a signal ends the client (the handlers above catch
// the ones that would).
class RawMode {
public:
    explicit RawMode(bool on) : wanted_(on) { enter(); }
    ~RawMode() { leave(); }
    // The settings as they were, and raw again (they are read afresh: the
    // shell may have changed them while we were stopped).
    void leave() {
        if (active_) ::tcsetattr(fd_, TCSADRAIN, &saved_);
        active_ = false;
    }
    void enter() {
        if (!wanted_ || active_ || fd_ < 0 || ::tcgetattr(fd_, &saved_) != 0) return;
        struct termios raw = saved_;
        // Output processing goes too: the program's own terminal has done it.
        ::cfmakeraw(&raw);
        if (::tcsetattr(fd_, TCSADRAIN, &raw) == 0) active_ = true;
    }
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

private:
    bool wanted_;
    int fd_ = found_terminal();
    struct termios saved_ {};
    bool active_ = false;
};

// Stops the client as the terminal's stop key would, and returns once it is
// continued: with a raw terminal the whole process group (the terminal sent
// nothing), else the client alone (the terminal's signal reached the others).
void stop_here(bool whole_group) {
    struct sigaction dfl {}, old {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGTSTP, &dfl, &old);
    if (whole_group) ::kill(0, SIGTSTP);
    else ::raise(SIGTSTP);
    ::sigaction(SIGTSTP, &old, nullptr);
}

std::optional<ProgramSignal> forwarded(int sig) {
    switch (sig) {
        case SIGINT: return ProgramSignal::Interrupt;
        case SIGTERM: return ProgramSignal::Terminate;
        case SIGHUP: return ProgramSignal::Hangup;
        case SIGQUIT: return ProgramSignal::Quit;
        case SIGTSTP: return ProgramSignal::Stop;
        default: return std::nullopt;
    }
}

}  // namespace

Status relay_console(ClientConnection& conn, bool raw_terminal, const ConsoleHooks& hooks) {
    SignalWatch signals;
    RawMode raw(raw_terminal);
    if (std::string early = conn.take_buffered(); !early.empty()) {
        if (Status st = hooks.from_daemon(early); !st) return st;
    }
    const int sock = static_cast<int>(conn.native_handle());
    // Keys typed on the terminal while standard input is redirected.
    const int keys = raw_terminal && hooks.from_terminal && !::isatty(STDIN_FILENO) ? terminal_fd() : -1;
    bool input_open = true;
    std::string buf(256 * 1024, '\0');
    while (!hooks.finished()) {
        const std::size_t room = input_open ? hooks.input_room() : 0;
        const std::size_t key_room = keys >= 0 ? hooks.input_room() : 0;
        std::array<pollfd, 4> fds{{{sock, POLLIN, 0},
                                   {signals.fd(), POLLIN, 0},
                                   {room > 0 ? STDIN_FILENO : -1, POLLIN, 0},
                                   {key_room > 0 ? keys : -1, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return Err(os_error_text(errno));
        }
        if (fds[1].revents & POLLIN) {
            char sig = 0;
            while (::read(signals.fd(), &sig, 1) == 1) {
                if (sig == SIGWINCH) {
                    if (auto size = terminal_size(); size && hooks.on_resize) {
                        if (Status st = hooks.on_resize(*size); !st) return st;
                    }
                } else if (auto s = forwarded(sig)) {
                    if (Status st = hooks.on_signal(*s); !st) return st;
                }
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            auto got = conn.read_some(buf.data(), buf.size());
            if (!got) return Err(got.error());
            if (*got == 0) return {};  // the daemon closed: the caller tells whether it said all
            if (Status st = hooks.from_daemon(std::string_view(buf.data(), *got)); !st) return st;
            if (hooks.take_stop && hooks.take_stop()) {
                raw.leave();
                stop_here(raw_terminal);
                raw.enter();
                if (auto size = terminal_size(); size && raw_terminal && hooks.on_resize) {
                    if (Status st = hooks.on_resize(*size); !st) return st;
                }
                if (hooks.on_continued) {
                    if (Status st = hooks.on_continued(); !st) return st;
                }
            }
        }
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(STDIN_FILENO, buf.data(), std::min(room, buf.size()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                input_open = false;  // the end, or an input that cannot be read: the program sees its end
                if (Status st = hooks.from_input({}); !st) return st;
            } else if (Status st = hooks.from_input(std::string_view(buf.data(), static_cast<std::size_t>(n))); !st) {
                return st;
            }
            continue;  // the room left for keys is asked afresh
        }
        if (fds[3].revents & POLLIN) {
            const ssize_t n = ::read(keys, buf.data(), std::min(key_room, buf.size()));
            if (n > 0) {
                if (Status st = hooks.from_terminal(std::string_view(buf.data(), static_cast<std::size_t>(n))); !st)
                    return st;
            }
        }
    }
    return {};
}

std::optional<TerminalSize> terminal_size() {
    struct winsize ws {};
    // Whichever of our streams is the terminal (standard output may be redirected).
    const int fd = found_terminal();
    if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
    return TerminalSize{ws.ws_row, ws.ws_col};
}

std::vector<std::string> terminal_modes() {
    struct termios t {};
    if (::tcgetattr(found_terminal(), &t) != 0) return {};
    static const char* digits = "0123456789abcdef";
    std::string cc;
    for (cc_t c : t.c_cc) {
        cc.push_back(digits[(c >> 4) & 15]);
        cc.push_back(digits[c & 15]);
    }
    return {"tty.iflag=" + std::to_string(t.c_iflag), "tty.oflag=" + std::to_string(t.c_oflag),
            "tty.cflag=" + std::to_string(t.c_cflag), "tty.lflag=" + std::to_string(t.c_lflag), "tty.cc=" + cc};
}

void end_by_signal(ProgramSignal sig, bool whole_group) {
    int n = 0;
    switch (sig) {
        case ProgramSignal::Interrupt: n = SIGINT; break;
        case ProgramSignal::Quit: n = SIGQUIT; break;
        default: return;
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(n, &dfl, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, n);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    if (whole_group) ::kill(0, n);
    else ::raise(n);
}

void reset_screen() {
    static constexpr std::string_view kReset = "\x1b[?1049l\x1b[?25h";
    (void)write_standard(OutputStream::Terminal, kReset);
}

Status write_standard(OutputStream which, std::string_view bytes) {
    const int fd = which == OutputStream::Out   ? STDOUT_FILENO
                   : which == OutputStream::Err ? STDERR_FILENO
                   : ::isatty(STDOUT_FILENO)    ? STDOUT_FILENO
                   : ::isatty(STDERR_FILENO)    ? STDERR_FILENO
                                                : terminal_fd();
    if (fd < 0) return {};  // no terminal any more: nowhere to show it
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            return Err(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::vector<std::string> environment_entries() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

Result<std::string> find_program(const std::string& name, const std::string& search_path) {
    auto runnable = [](const std::string& path) -> Result<std::string> {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return Err("not found");
        if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return Err("not executable");
        return path;
    };
    if (name.empty()) return Err("not found");
    if (name.find('/') != std::string::npos) {
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(name, ec);
        if (ec) return Err("not found");
        return runnable(absolute.string());
    }
    bool seen = false;  // a file of that name that cannot be run, as a shell reports it
    const std::string_view dirs = search_path;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = dirs.find(':', start);
        const std::string_view dir = dirs.substr(start, end == std::string_view::npos ? dirs.size() - start : end - start);
        std::error_code ec;
        // An empty entry is the current folder.
        const auto candidate = std::filesystem::absolute(std::filesystem::path(dir.empty() ? "." : dir) / name, ec);
        if (!ec) {
            auto found = runnable(candidate.string());
            if (found) return found;
            if (found.error() == "not executable") seen = true;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return Err(seen ? "not executable" : "not found");
}

}  // namespace qavix::platform
