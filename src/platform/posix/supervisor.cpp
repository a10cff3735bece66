// The supervisor of a program started for a client.
//
// It is a fork of the daemon, not a program of its own: starting a program
// then costs one fork and one vfork-style clone, where an exec'd supervisor
// would add a whole program load to every start. After the fork it runs
// only async-signal-safe system calls on memory prepared before it (the
// daemon has other threads, whose locks it must never take). Its copy of
// the daemon's memory is private to it, not dumpable and not traceable, as
// the daemon's is, and ends with the program.
//
// The supervisor leads a session of its own and is a subreaper, so whatever
// the program leaves behind, double-forked or not, stays its descendant. It
// starts the program in a process group of its own, within its session: the
// group is never orphaned (its parent is in the same session, in another
// group), so the terminal's stop signals reach it. It reports to the daemon
// on a pipe (the program started, stopped, continued, ended), and when the
// daemon's pipe to it reads end of file, because the daemon is done with the
// program or because the daemon is gone, however it ended, it kills every
// descendant and ends.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/posix/spawn.hpp"

extern char** environ;

namespace qavix::platform::detail {

namespace asio = boost::asio;

namespace {

enum Report : int { kStarted = 1, kFailed = 2, kStopped = 3, kContinued = 4, kExited = 5 };

constexpr std::size_t kProgramStack = 64 * 1024;
constexpr int kMaxKeep = 32;

struct NamedLimit {
    const char* name;
    int resource;
};
constexpr NamedLimit kLimits[] = {
    {"core", RLIMIT_CORE},       {"cpu", RLIMIT_CPU},       {"data", RLIMIT_DATA},
    {"fsize", RLIMIT_FSIZE},     {"nofile", RLIMIT_NOFILE}, {"stack", RLIMIT_STACK},
    {"as", RLIMIT_AS},           {"nproc", RLIMIT_NPROC},   {"memlock", RLIMIT_MEMLOCK},
    {"locks", RLIMIT_LOCKS},     {"sigpending", RLIMIT_SIGPENDING}, {"msgqueue", RLIMIT_MSGQUEUE},
    {"nice", RLIMIT_NICE},       {"rtprio", RLIMIT_RTPRIO}, {"rttime", RLIMIT_RTTIME},
};

// Everything the supervisor and the program's start read, prepared before
// the fork.
struct Plan {
    const char* path;
    char* const* argv;
    char* const* envp;
    int in, out, err;
    const char* terminal;
    const char* cwd;
    const Attributes* attributes;
    int keep[kMaxKeep];
    int keep_count;
    int control;      // read end of the daemon's pipe
    int status;       // write end of the report pipe
    pid_t daemon;
    int tty;          // the supervisor's descriptor of the terminal
    int exec_error;   // set by the program's start when it fails
};

void report(int fd, int kind, int value) {
    const int r[2] = {kind, value};
    while (::write(fd, r, sizeof r) < 0 && errno == EINTR) {
    }
}

// Closes every descriptor from `from` up, except the `keep` ones (sorted).
void close_all_but(int from, const int* keep, int count) {
    int lo = from;
    for (int i = 0; i < count; ++i) {
        if (keep[i] < lo) continue;
        if (keep[i] > lo) ::syscall(SYS_close_range, lo, keep[i] - 1, 0);
        lo = keep[i] + 1;
    }
    ::syscall(SYS_close_range, lo, ~0U, 0);
}

void put(int fd, int target) {
    if (fd == target) {
        ::fcntl(fd, F_SETFD, 0);  // keep it across exec
    } else {
        ::dup2(fd, target);
    }
}

void apply(const Attributes& a) {
    if (a.has_umask) ::umask(a.umask);
    for (int i = 0; i < a.limit_count; ++i) {
        rlimit want = a.limits[i].value;
        if (::setrlimit(a.limits[i].resource, &want) == 0) continue;
        // A hard limit above ours cannot be had: as close as we may.
        rlimit now{};
        if (::getrlimit(a.limits[i].resource, &now) != 0) continue;
        if (want.rlim_max > now.rlim_max) want.rlim_max = now.rlim_max;
        if (want.rlim_cur > want.rlim_max) want.rlim_cur = want.rlim_max;
        ::setrlimit(a.limits[i].resource, &want);
    }
    // A higher priority than ours needs a privilege: the nearest we may.
    if (a.has_nice) {
        errno = 0;
        const int now = ::getpriority(PRIO_PROCESS, 0);
        if (errno == 0) ::setpriority(PRIO_PROCESS, 0, std::max(a.nice, now));
    }
}

// The program's start, on a stack of its own in the supervisor's memory
// while the supervisor waits (CLONE_VM | CLONE_VFORK): a failed exec is
// told through the plan.
int program_main(void* arg) {
    Plan& p = *static_cast<Plan*>(arg);
    ::setpgid(0, 0);
    if (p.terminal) {
        // The terminal, but for the streams the caller redirected (pipes).
        const int fds[3] = {p.in, p.out, p.err};
        for (int target = 0; target < 3; ++target) put(fds[target] >= 0 ? fds[target] : p.tty, target);
        ::tcsetpgrp(p.tty, ::getpid());  // signals are blocked: no SIGTTOU
    } else {
        const int fds[3] = {p.in, p.out, p.err};
        const int modes[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
        for (int target = 0; target < 3; ++target) {
            if (fds[target] == -2) {
                const int null = ::open("/dev/null", modes[target] | O_CLOEXEC);
                if (null >= 0 && null != target) {
                    ::dup2(null, target);
                    ::close(null);
                } else if (null == target) {
                    ::fcntl(null, F_SETFD, 0);
                }
            } else if (fds[target] >= 0) {
                put(fds[target], target);
            }
        }
    }
    if (p.attributes) apply(*p.attributes);
    if (p.cwd && ::chdir(p.cwd) != 0) {
        p.exec_error = errno;
        ::_exit(127);
    }
    close_all_but(3, p.keep, p.keep_count);
    for (int i = 0; i < p.keep_count; ++i) ::fcntl(p.keep[i], F_SETFD, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(p.path, p.argv, p.envp);
    p.exec_error = errno;
    ::_exit(127);
}

// Writes the decimal form of `n` into `out`; the end.
char* decimal(char* out, long n) {
    auto [end, ec] = std::to_chars(out, out + 20, n);
    (void)ec;
    return end;
}

// Kills every descendant: the program's group, then each child in turn
// (whose own children are then ours) until none is left.
void kill_descendants(pid_t program) {
    if (program > 0) ::kill(-program, SIGKILL);
    char path[64] = "/proc/self/task/";
    char* end = decimal(path + std::strlen(path), ::getpid());
    std::memcpy(end, "/children", 10);
    for (int round = 0; round < 100000; ++round) {
        bool any = false;
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buf[4096];
            ssize_t n;
            long pid = 0;
            bool digits = false;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) {
                for (ssize_t i = 0; i < n; ++i) {
                    if (buf[i] >= '0' && buf[i] <= '9') {
                        pid = pid * 10 + (buf[i] - '0');
                        digits = true;
                    } else if (digits) {
                        ::kill(static_cast<pid_t>(pid), SIGKILL);
                        any = true;
                        pid = 0;
                        digits = false;
                    }
                }
            }
            if (digits) {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
                any = true;
            }
            ::close(fd);
        }
        int st = 0;
        pid_t r;
        while ((r = ::waitpid(-1, &st, WNOHANG)) > 0) {
        }
        if (r < 0 && errno == ECHILD) return;
        if (!any) {
            // Children that are ending, or a kernel without the children list.
            if (fd < 0 && program > 0) ::kill(-program, SIGKILL);
            const timespec pause{0, 1000000};
            ::nanosleep(&pause, nullptr);
        }
    }
}

[[noreturn]] void supervisor_main(Plan& p) {
    // The daemon's handlers are not ours: every signal at its default, the
    // terminal's signals ignored (the program's group gets them).
    struct sigaction act {};
    act.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &act, nullptr);
    act.sa_handler = SIG_IGN;
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) ::sigaction(sig, &act, nullptr);
    ::setsid();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // A daemon gone before we could watch it: its pipe is closed already,
    // and the loop below sees that.
    if (p.terminal) {
        // The first terminal a session leader opens becomes its controlling one.
        p.tty = ::open(p.terminal, O_RDWR | O_CLOEXEC);
        if (p.tty < 0) {
            report(p.status, kFailed, errno);
            ::_exit(127);
        }
        ::ioctl(p.tty, TIOCSCTTY, 0);
        if (p.attributes && p.attributes->has_modes) ::tcsetattr(p.tty, TCSANOW, &p.attributes->modes);
    }
    void* stack = ::mmap(nullptr, kProgramStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                         -1, 0);
    if (stack == MAP_FAILED) {
        report(p.status, kFailed, errno);
        ::_exit(127);
    }
    p.exec_error = 0;
    const pid_t program = ::clone(program_main, static_cast<char*>(stack) + kProgramStack,
                                  CLONE_VM | CLONE_VFORK | SIGCHLD, &p);
    if (program < 0 || p.exec_error != 0) {
        const int error = program < 0 ? errno : p.exec_error;
        if (program > 0) ::waitpid(program, nullptr, 0);
        report(p.status, kFailed, error);
        ::_exit(127);
    }
    ::munmap(stack, kProgramStack);
    report(p.status, kStarted, program);
    // Only the two pipes stay: the program's ends and the terminal are its own.
    const int mine[2] = {std::min(p.control, p.status), std::max(p.control, p.status)};
    close_all_but(0, mine, 2);

    // A request to end us ends the program with us.
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, SIGTERM);
    const int sfd = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
    sigset_t rest;
    sigfillset(&rest);
    sigdelset(&rest, SIGCHLD);
    sigdelset(&rest, SIGTERM);
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (!sigismember(&rest, sig)) sigaddset(&mask, sig);
    }
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    bool running = true;
    bool asked_to_end = false;
    while (!asked_to_end) {
        int st = 0;
        pid_t r;
        while ((r = ::waitpid(-1, &st, WNOHANG | WUNTRACED | WCONTINUED)) > 0) {
            if (r != program || !running) continue;  // adopted ones: reaped
            if (WIFSTOPPED(st)) report(p.status, kStopped, WSTOPSIG(st));
            else if (WIFCONTINUED(st)) report(p.status, kContinued, 0);
            else {
                running = false;
                report(p.status, kExited, st);
            }
        }
        pollfd fds[2] = {{p.control, POLLIN, 0}, {sfd, POLLIN, 0}};
        const int n = ::poll(fds, sfd >= 0 ? 2 : 1, sfd >= 0 ? -1 : 50);
        if (n < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info[8];
            ssize_t got;
            while ((got = ::read(sfd, info, sizeof info)) > 0) {
                for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof info[0]); ++i)
                    if (info[i].ssi_signo == SIGTERM) asked_to_end = true;
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char byte[16];
            const ssize_t got = ::read(p.control, byte, sizeof byte);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;
        }
    }
    kill_descendants(program);
    ::_exit(0);
}

}  // namespace

int Supervised::start(const SupervisedSpawn& ss) {
    const Spawn& s = ss.spawn;
    if (s.argv.empty()) return EINVAL;
    std::vector<char*> args;
    if (!argv_pointers(s.argv, args)) return EINVAL;
    if (ss.keep.size() > static_cast<std::size_t>(kMaxKeep)) return EINVAL;

    Fd control_r, control_w, status_r, status_w;
    if (!make_pipe(control_r, control_w) || !make_pipe(status_r, status_w)) return errno;
    Plan p{};
    p.path = s.path ? s.path : args[0];
    p.argv = args.data();
    p.envp = s.envp ? s.envp : environ;
    p.in = s.in;
    p.out = s.out;
    p.err = s.err;
    p.terminal = s.terminal;
    const std::string cwd = s.cwd ? s.cwd->string() : std::string();
    p.cwd = s.cwd ? cwd.c_str() : nullptr;
    p.attributes = ss.attributes;
    p.keep_count = static_cast<int>(ss.keep.size());
    std::copy(ss.keep.begin(), ss.keep.end(), p.keep);
    std::sort(p.keep, p.keep + p.keep_count);
    p.control = control_r.fd;
    p.status = status_w.fd;
    p.daemon = ::getpid();
    p.tty = -1;

    // No handler of ours may run in the child before it has reset them.
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    const pid_t pid = ::_Fork();
#else
    const pid_t pid = ::fork();
#endif
    if (pid == 0) supervisor_main(p);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) return fork_error;
    supervisor_ = pid;
    control_r.reset();
    status_w.reset();
    control_.fd = control_w.release();

    // The first report says whether the program runs, as posix_spawn waits for the exec.
    int first[2] = {0, 0};
    std::size_t got = 0;
    while (got < sizeof first) {
        const ssize_t n = ::read(status_r.fd, reinterpret_cast<char*>(first) + got, sizeof first - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != sizeof first || first[0] != kStarted) {
        control_.reset();
        wait_blocking(supervisor_);
        reaped_ = true;
        ended_ = true;
        return got == sizeof first && first[0] == kFailed ? first[1] : ECHILD;
    }
    program_ = first[1];
    set_nonblocking(status_r.fd);
    status_fd_ = status_r.release();
    return 0;
}

Supervised::~Supervised() {
    if (status_fd_ >= 0) ::close(status_fd_);
    status_.reset();
    control_.reset();  // the supervisor kills what is left, and ends
    if (supervisor_ > 0 && !reaped_) wait_blocking(supervisor_);
}

void Supervised::signal(int sig) {
    if (program_ <= 0 || ended_) return;
    ::kill(-program_, sig);
    if (sig == SIGTERM || sig == SIGHUP) ::kill(-program_, SIGCONT);
}

void Supervised::take(const int (&r)[2]) {
    switch (r[0]) {
        case kStopped: stopped_ = true; break;
        case kContinued: stopped_ = false; break;
        case kExited:
            ended_ = true;
            stopped_ = false;
            exit_status_ = exit_status_of(r[1]);
            end_signal_ = WIFSIGNALED(r[1]) ? WTERMSIG(r[1]) : 0;
            break;
        default: break;
    }
}

asio::awaitable<Supervised::Next> Supervised::next_report() {
    if (!status_) {
        if (status_fd_ < 0) co_return Next::Gone;
        status_.emplace(co_await asio::this_coro::executor, std::exchange(status_fd_, -1));
    }
    int r[2] = {0, 0};
    auto [ec, n] = co_await asio::async_read(*status_, asio::buffer(r, sizeof r), kAwait);
    if (ec == asio::error::operation_aborted) co_return Next::Cancelled;
    if (ec || n != sizeof r) co_return Next::Gone;
    take(r);
    co_return Next::Report;
}

void Supervised::cancel() {
    boost::system::error_code ignored;
    if (status_) status_->cancel(ignored);
}

asio::awaitable<ProgramChange> Supervised::next_change() {
    if (ended_) co_return ProgramChange::Ended;
    const bool was_stopped = stopped_;
    for (;;) {
        const Next next = co_await next_report();
        if (next == Next::Cancelled) co_return ProgramChange::Cancelled;
        if (next == Next::Gone) {
            ended_ = true;
            exit_status_ = 128 + SIGKILL;
            end_signal_ = SIGKILL;
        }
        if (ended_) co_return ProgramChange::Ended;
        if (stopped_ != was_stopped) co_return stopped_ ? ProgramChange::Stopped : ProgramChange::Continued;
    }
}

asio::awaitable<bool> Supervised::await_end() {
    while (!ended_) {
        const Next next = co_await next_report();
        if (next == Next::Cancelled) co_return false;
        if (next == Next::Gone) {
            // The supervisor is gone without a word: killed, as its program was.
            ended_ = true;
            exit_status_ = 128 + SIGKILL;
            end_signal_ = SIGKILL;
        }
    }
    co_return true;
}

asio::awaitable<int> Supervised::wait() {
    for (;;) {
        const bool ended = co_await await_end();
        if (ended) break;
    }
    co_await finish();
    co_return exit_status_;
}

asio::awaitable<std::optional<int>> Supervised::wait_within(std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    timer.async_wait([this](boost::system::error_code ec) {
        if (!ec && status_) status_->cancel();
    });
    const bool ended = co_await await_end();
    timer.cancel();
    if (!ended) co_return std::nullopt;
    co_await finish();
    co_return exit_status_;
}

asio::awaitable<int> Supervised::end() {
    signal(SIGTERM);
    if (auto status = co_await wait_within(kGrace)) co_return *status;
    control_.reset();  // everything killed
    co_return co_await wait();
}

asio::awaitable<void> Supervised::finish() {
    control_.reset();
    if (reaped_ || supervisor_ <= 0) co_return;
    co_await reap(supervisor_);
    reaped_ = true;
}

Attributes parse_attributes(const std::vector<std::string>& entries) {
    Attributes a;
    auto number = [](std::string_view text, int base, long long& out) {
        if (text.empty()) return false;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
        return ec == std::errc() && end == text.data() + text.size();
    };
    auto limit = [&](std::string_view text, rlim_t& out) {
        if (text == "-") {
            out = RLIM_INFINITY;
            return true;
        }
        unsigned long long v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
        out = static_cast<rlim_t>(v);
        return true;
    };
    int modes_seen = 0;
    auto flag = [&](std::string_view text, tcflag_t& out) {
        unsigned long v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return;
        out = static_cast<tcflag_t>(v);
        ++modes_seen;
    };
    for (const std::string& entry : entries) {
        const std::string_view e(entry);
        const std::size_t eq = e.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = e.substr(0, eq);
        const std::string_view value = e.substr(eq + 1);
        long long n = 0;
        if (key == "umask") {
            if (number(value, 8, n) && n >= 0 && n <= 0777) {
                a.has_umask = true;
                a.umask = static_cast<mode_t>(n);
            }
        } else if (key == "nice") {
            if (number(value, 10, n) && n >= -20 && n <= 19) {
                a.has_nice = true;
                a.nice = static_cast<int>(n);
            }
        } else if (key == "tty.iflag") {
            flag(value, a.modes.c_iflag);
        } else if (key == "tty.oflag") {
            flag(value, a.modes.c_oflag);
        } else if (key == "tty.cflag") {
            flag(value, a.modes.c_cflag);
        } else if (key == "tty.lflag") {
            flag(value, a.modes.c_lflag);
        } else if (key == "tty.cc") {
            if (value.size() != 2 * sizeof a.modes.c_cc) continue;
            bool ok = true;
            for (std::size_t i = 0; i < sizeof a.modes.c_cc && ok; ++i) {
                unsigned v = 0;
                auto [end, ec] = std::from_chars(value.data() + 2 * i, value.data() + 2 * i + 2, v, 16);
                ok = ec == std::errc() && end == value.data() + 2 * i + 2;
                a.modes.c_cc[i] = static_cast<cc_t>(v);
            }
            if (ok) ++modes_seen;
        } else if (key.substr(0, 6) == "limit." && a.limit_count < Attributes::kMaxLimits) {
            const std::string_view name = key.substr(6);
            const auto* known = std::find_if(std::begin(kLimits), std::end(kLimits),
                                             [&](const NamedLimit& l) { return name == l.name; });
            const std::size_t colon = value.find(':');
            rlimit lim{};
            if (known == std::end(kLimits) || colon == std::string_view::npos ||
                !limit(value.substr(0, colon), lim.rlim_cur) || !limit(value.substr(colon + 1), lim.rlim_max) ||
                lim.rlim_cur > lim.rlim_max)
                continue;
            a.limits[a.limit_count++] = {known->resource, lim};
        }
    }
    // All five, or the kernel's defaults: half a set of modes is no terminal anyone had.
    a.has_modes = modes_seen == 5;
    if (!a.has_modes) a.modes = termios{};
    return a;
}

}  // namespace qavix::platform::detail

namespace qavix::platform {

std::vector<std::string> caller_attributes() {
    std::vector<std::string> out;
    // Reading the mask takes setting it: put back at once (the client has one thread).
    const mode_t mask = ::umask(077);
    ::umask(mask);
    char octal[8];
    auto [end, ec] = std::to_chars(octal, octal + sizeof octal, static_cast<unsigned>(mask), 8);
    (void)ec;
    out.push_back("umask=0" + std::string(octal, end));
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0) out.push_back("nice=" + std::to_string(nice));
    auto text = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("-") : std::to_string(v); };
    for (const auto& l : detail::kLimits) {
        rlimit lim{};
        if (::getrlimit(l.resource, &lim) != 0) continue;
        out.push_back(std::string("limit.") + l.name + "=" + text(lim.rlim_cur) + ":" + text(lim.rlim_max));
    }
    return out;
}

}  // namespace qavix::platform
