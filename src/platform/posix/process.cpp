// Child processes and the command interpreter. Children are started with
// posix_spawn: every descriptor above standard error is closed in the child,
// signal dispositions are reset and the child leads its own process group.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/platform.hpp"
#include "util/files.hpp"

extern char** environ;

namespace qavix::platform {

namespace asio = boost::asio;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 65536;
constexpr std::size_t kCaptureLimit = std::size_t{64} * 1024 * 1024;

int exit_status_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() { return std::exchange(fd, -1); }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    read_end.reset();
    read_end.fd = p[0];
    write_end.reset();
    write_end.fd = p[1];
    return true;
}

// How the child's standard streams are wired: -1 keeps the parent's stream,
// -2 is the null device, anything else is dup'ed into place.
struct Spawn {
    const std::vector<std::string>& argv;
    int in = -1;
    int out = -1;
    int err = -1;
    const std::filesystem::path* cwd = nullptr;
    bool own_group = true;
    bool new_session = false;
};

// Starts the child; the error is an errno value.
int spawn(const Spawn& s, pid_t& pid) {
    if (s.argv.empty()) return EINVAL;
    std::vector<char*> args;
    args.reserve(s.argv.size() + 1);
    for (const auto& a : s.argv) {
        // An argument cannot carry a NUL byte; cutting it short would run a different command.
        if (a.find('\0') != std::string::npos) return EINVAL;
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&fa); rc != 0) return rc;
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return rc;
    }
    int rc = 0;
    auto wire = [&](int source, int target, int flags) {
        if (rc != 0 || source == -1) return;
        if (source == -2) rc = posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
        else rc = posix_spawn_file_actions_adddup2(&fa, source, target);
    };
    wire(s.in, 0, O_RDONLY);
    wire(s.out, 1, O_WRONLY);
    wire(s.err, 2, O_WRONLY);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (rc == 0 && s.cwd) rc = posix_spawn_file_actions_addchdir_np(&fa, s.cwd->c_str());

    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (s.own_group) flags |= POSIX_SPAWN_SETPGROUP;
    if (s.new_session) flags |= POSIX_SPAWN_SETSID;
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0 && s.own_group) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0) rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);

    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc;
}

int wait_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return exit_status_of(status);
}

// Kills and reaps a child that was abandoned (its task was cancelled).
struct ChildGuard {
    pid_t pid = -1;
    ~ChildGuard() {
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            wait_blocking(pid);
        }
    }
};

struct Collected {
    std::string data;
    bool truncated = false;
    std::string error;
};

asio::awaitable<void> collect(asio::posix::stream_descriptor& pipe, Collected& into, std::size_t limit) {
    std::string chunk(kChunk, '\0');
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk.data(), chunk.size()), kAwait);
        if (ec) {
            if (ec == asio::error::eof) co_return;
            if (ec.category() == boost::system::system_category()) {
                into.error = os_error_text(ec.value());
            } else {
                into.error = ec.message();
            }
            co_return;
        }
        std::size_t room = limit - into.data.size();
        if (n > room) {
            into.truncated = true;
            n = room;
        }
        into.data.append(chunk.data(), n);
    }
}

// Waits for the child to end; the exit status, or -1 with errno set.
asio::awaitable<int> reap(pid_t pid) {
    // Both pipes are closed by now, so the child has usually ended already.
    {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) co_return exit_status_of(status);
        if (r < 0 && errno != EINTR) co_return -1;
    }
    auto ex = co_await asio::this_coro::executor;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        asio::posix::stream_descriptor d(ex, pidfd);
        auto [ec] = co_await d.async_wait(asio::posix::descriptor_base::wait_read, kAwait);
        (void)ec;
    }
    // Without pidfd (or after it fired) poll without blocking the runtime.
    asio::steady_timer timer(ex);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) co_return exit_status_of(status);
        if (r < 0 && errno != EINTR) co_return -1;
        timer.expires_after(std::chrono::milliseconds(5));
        auto [ec] = co_await timer.async_wait(kAwait);
        (void)ec;
    }
}

asio::awaitable<void> collect_both(asio::posix::stream_descriptor& out, Collected& out_data,
                                   asio::posix::stream_descriptor& err, Collected& err_data, std::size_t limit) {
    using namespace asio::experimental::awaitable_operators;
    co_await (collect(out, out_data, limit) && collect(err, err_data, limit));
}

}  // namespace

std::vector<std::string> shell_command(const std::string& text) {
    std::vector<std::string> argv;
    argv.emplace_back("/bin/sh");
    argv.emplace_back("-c");
    argv.push_back(text);
    return argv;
}

std::string shell_quote(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('\'');
    for (char c : value) {
        if (c == '\'') out.append("'\\''");
        else out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

asio::awaitable<Result<ChildResult>> run_child(std::vector<std::string> argv,
                                               std::optional<std::filesystem::path> working_dir,
                                               std::size_t output_limit) {
    auto ex = co_await asio::this_coro::executor;
    Fd out_r, out_w, err_r, err_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) co_return Err(os_error_text(errno));

    Spawn s{argv};
    s.in = -2;
    s.out = out_w.fd;
    s.err = err_w.fd;
    if (working_dir) s.cwd = &*working_dir;
    pid_t pid = -1;
    if (int rc = spawn(s, pid); rc != 0) co_return Err(os_error_text(rc));
    ChildGuard guard{pid};
    out_w.reset();
    err_w.reset();

    asio::posix::stream_descriptor out(ex, out_r.release());
    asio::posix::stream_descriptor err(ex, err_r.release());
    Collected out_data;
    Collected err_data;
    co_await collect_both(out, out_data, err, err_data, output_limit);
    int status = co_await reap(pid);
    if (status < 0) co_return Err(os_error_text(errno));
    guard.pid = -1;
    if (!out_data.error.empty()) co_return Err(out_data.error);
    if (!err_data.error.empty()) co_return Err(err_data.error);

    ChildResult result;
    result.out = std::move(out_data.data);
    result.err = std::move(err_data.data);
    result.truncated = out_data.truncated || err_data.truncated;
    result.exit_code = status;
    co_return result;
}

namespace {

// The child of run_foreground, for the forwarding handler; a signal that
// arrives before the child exists is remembered and sent once it does.
volatile std::sig_atomic_t g_foreground_child = 0;
volatile std::sig_atomic_t g_pending_signal = 0;

extern "C" void forward_to_foreground_child(int sig) {
    const int saved = errno;
    if (g_foreground_child > 0)
        ::kill(static_cast<pid_t>(g_foreground_child), sig);
    else
        g_pending_signal = sig;
    errno = saved;
}

}  // namespace

Result<int> run_foreground(const std::vector<std::string>& argv) {
    Spawn s{argv};
    s.own_group = false;  // Ctrl-C reaches the child as it reaches us
    // Like system(): while the child runs, an interrupt is the child's to
    // handle, so we outlive it and report its status. A termination request
    // or a hangup aimed at us is passed on, and we still wait for the child.
    struct sigaction ignore {}, forward {}, old_int {}, old_quit {}, old_term {}, old_hup {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    forward.sa_handler = forward_to_foreground_child;
    sigemptyset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART;
    g_foreground_child = 0;
    g_pending_signal = 0;
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    sigaction(SIGTERM, &forward, &old_term);
    sigaction(SIGHUP, &forward, &old_hup);
    pid_t pid = -1;
    int rc = spawn(s, pid);
    if (rc == 0) {
        g_foreground_child = pid;
        if (g_pending_signal != 0) ::kill(pid, g_pending_signal);
    }
    int status = rc == 0 ? wait_blocking(pid) : -1;
    int wait_errno = errno;
    g_foreground_child = 0;
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    if (rc != 0) return Err(os_error_text(rc));
    if (status < 0) return Err(os_error_text(wait_errno));
    return status;
}

Result<std::string> run_capture(const std::vector<std::string>& argv, int* exit_status) {
    Fd out_r, out_w;
    if (!make_pipe(out_r, out_w)) return Err(os_error_text(errno));
    Spawn s{argv};
    s.in = -2;
    s.out = out_w.fd;
    s.own_group = false;
    pid_t pid = -1;
    if (int rc = spawn(s, pid); rc != 0) return Err(os_error_text(rc));
    out_w.reset();

    std::string out;
    int read_error = 0;
    char chunk[kChunk];
    for (;;) {
        ssize_t n = ::read(out_r.fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            read_error = errno;
            break;
        }
        if (n == 0) break;
        std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(n), kCaptureLimit - out.size());
        out.append(chunk, keep);
    }
    out_r.reset();
    int status = wait_blocking(pid);
    if (status < 0) return Err(os_error_text(errno));
    if (read_error != 0) return Err(os_error_text(read_error));
    if (exit_status) *exit_status = status;
    return out;
}

namespace {

std::optional<std::string> find_on_path(const std::string& program) {
    auto path = env("PATH");
    std::string dirs = path ? *path : std::string("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    for (;;) {
        std::size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string::npos) return std::nullopt;
        start = end + 1;
    }
}

}  // namespace

bool open_browser(const std::string& url) {
#if defined(__APPLE__)
    const std::string opener = "open";
#else
    const std::string opener = "xdg-open";
#endif
    auto found = find_on_path(opener);
    if (!found) return false;
    // The opener runs in the background of a short-lived shell, so it is
    // adopted by init and never left as a zombie. The URL travels as an
    // argument, never as shell text.
    std::vector<std::string> argv;
    argv.emplace_back("/bin/sh");
    argv.emplace_back("-c");
    argv.emplace_back("\"$0\" \"$1\" </dev/null >/dev/null 2>&1 &");
    argv.push_back(*found);
    argv.push_back(url);
    Spawn s{argv};
    s.in = -2;
    s.out = -2;
    s.err = -2;
    s.own_group = false;
    s.new_session = true;
    pid_t pid = -1;
    if (spawn(s, pid) != 0) return false;
    return wait_blocking(pid) == 0;
}

}  // namespace qavix::platform
