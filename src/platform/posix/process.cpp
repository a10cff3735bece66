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
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/os_error.hpp"
#include "platform/platform.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/posix/spawn.hpp"

extern char** environ;

namespace qavix::platform {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kChunk = 65536;
// run_capture keeps at most this much output; it reads and drops the rest.
constexpr std::size_t kCaptureLimit = std::size_t{64} * 1024 * 1024;

}  // namespace

namespace detail {

// Follows the shell's convention for a child ended by a signal: SIGKILL is 9, so it reports 137. A
// status that is neither an exit nor a death by signal gives -1.
int exit_status_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// On failure both arguments stay as they were and errno tells why. Both ends are close-on-exec, so
// a child started elsewhere at the same moment does not inherit them and hold the pipe open.
bool make_pipe(Fd& read_end, Fd& write_end) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    read_end.reset();
    read_end.fd = p[0];
    write_end.reset();
    write_end.fd = p[1];
    return true;
}

// The pointers refer to the strings in argv, which must outlive them and stay unchanged. The
// closing null pointer is what ends the list for exec.
bool argv_pointers(const std::vector<std::string>& argv, std::vector<char*>& out) {
    out.clear();
    out.reserve(argv.size() + 1);
    for (const auto& a : argv) {
        // An argument cannot carry a NUL byte; cutting it short would run a different command.
        if (a.find('\0') != std::string::npos) return false;
        out.push_back(const_cast<char*>(a.c_str()));
    }
    out.push_back(nullptr);
    return true;
}

// Returns 0 or an error number, and does not report through errno. For the three standard streams,
// -1 leaves the descriptor as inherited, -2 stands for /dev/null, and another value is a
// descriptor to duplicate.
int spawn(const Spawn& s, pid_t& pid) {
    if (s.argv.empty()) return EINVAL;
    std::vector<char*> args;
    if (!argv_pointers(s.argv, args)) return EINVAL;

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&fa); rc != 0) return rc;
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return rc;
    }
    int rc = 0;
    // The first error stays in rc and turns the later calls into no-ops, so one check at the end
    // is enough.
    auto wire = [&](int source, int target, int flags) {
        if (rc != 0 || source == -1) return;
        if (source == -2) rc = posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
        else rc = posix_spawn_file_actions_adddup2(&fa, source, target);
    };
    if (s.terminal) {
        // Opened after setsid and without O_NOCTTY: the terminal becomes the
        // new session's controlling terminal.
        rc = posix_spawn_file_actions_addopen(&fa, 0, s.terminal, O_RDWR, 0);
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, 0, 1);
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, 0, 2);
    } else {
        wire(s.in, 0, O_RDONLY);
        wire(s.out, 1, O_WRONLY);
        wire(s.err, 2, O_WRONLY);
    }
    // File actions run in the order they were added. This one must follow the dup2 calls, because
    // it closes the pipe ends they copy from.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // The change of directory happens before the exec, so a relative program path is looked up
    // from cwd, not from our own directory.
    if (rc == 0 && s.cwd) rc = posix_spawn_file_actions_addchdir_np(&fa, s.cwd->c_str());

    // An exec resets caught signals but keeps ignored ones ignored. Setting each to its default
    // matters for run_foreground, which ignores SIGINT and SIGQUIT just before it spawns: its
    // child would otherwise be deaf to Ctrl-C. SIGKILL and SIGSTOP are taken out because their
    // dispositions cannot be changed.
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
    // Group 0 means a new group whose id is the child's own pid.
    if (rc == 0 && s.own_group) rc = posix_spawnattr_setpgroup(&attr, 0);
    char* const* envp = s.envp ? s.envp : environ;
    if (rc == 0) {
        // A given path is run as it stands; without one, args[0] is searched for on PATH. In both
        // cases args[0] is the name the program sees.
        rc = s.path ? posix_spawn(&pid, s.path, &fa, &attr, args.data(), envp)
                    : posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp);
    }

    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc;
}

// For callers that may block their thread. Only EINTR is retried; any other failure returns -1
// with errno still set for the caller.
int wait_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return exit_status_of(status);
}

// Waits for the child to end; the exit status, or -1 with errno set.
asio::awaitable<int> reap(pid_t pid) {
    // Both pipes are closed by now, so the child has usually ended already.
    {
        int status = 0;
        // WNOHANG gives 0 while the child still runs, and then the slower waits below take over.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) co_return exit_status_of(status);
        if (r < 0 && errno != EINTR) co_return -1;
    }
    auto ex = co_await asio::this_coro::executor;
    // A pidfd becomes readable when the process ends. A kernel without the call gives -1, and the
    // timer loop does the work alone.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        // The descriptor owns pidfd from here and closes it at the end of the block.
        asio::posix::stream_descriptor d(ex, pidfd);
        auto [ec] = co_await d.async_wait(asio::posix::descriptor_base::wait_read, kAwait);
        (void)ec;
    }
    // Without pidfd (or after it fired) poll without blocking the runtime.
    asio::steady_timer timer(ex);
    // waitpid alone decides when this ends, so errors from the waits are ignored. After the pidfd
    // has fired, the first pass normally collects the child without any delay.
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

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace detail

using namespace detail;

namespace {

// The caller's environment without `remove` and the names set in `add`,
// then `add`. The strings may hold secrets: wiped on destruction.
class ChildEnvironment {
public:
    // Names are compared whole, up to the first '='. With A=1 and AB=3 inherited and A set to 2 in
    // `add`, the result is AB=3 followed by A=2.
    ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& add,
                     const std::vector<std::string>& remove) {
        auto dropped = [&](std::string_view entry) {
            std::string_view name = entry.substr(0, entry.find('='));
            for (const auto& r : remove) {
                if (name == r) return true;
            }
            for (const auto& [n, v] : add) {
                if (name == n) return true;
            }
            return false;
        };
        for (char** e = environ; e && *e; ++e) {
            if (!dropped(*e)) entries_.emplace_back(*e);
        }
        for (const auto& [n, v] : add) entries_.push_back(n + "=" + v);
        // Pointers are taken only once entries_ is complete: a push_back that reallocates moves
        // the strings, and short ones keep their characters inside the string object, so earlier
        // pointers would dangle.
        for (auto& entry : entries_) pointers_.push_back(entry.data());
        pointers_.push_back(nullptr);
    }
    ~ChildEnvironment() {
        for (auto& entry : entries_) explicit_bzero(entry.data(), entry.size());
    }
    // A copy would hold pointers into the strings of the original.
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;

    // A value holding a NUL byte cannot be passed.
    bool valid(const std::vector<std::pair<std::string, std::string>>& add) const {
        // A NUL would end the entry early, and the child would see a shortened value or name
        // instead of an error.
        for (const auto& [n, v] : add) {
            if (n.find('\0') != std::string::npos || v.find('\0') != std::string::npos) return false;
        }
        return true;
    }
    // Good for as long as this object lives.
    char* const* get() const { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

bool cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// Tells run_child which pipes to drain. Aborted covers a wait that failed as well as one that was
// cancelled; the caller tells them apart by the cancellation state.
enum class Readiness { Out, Err, Both, Aborted };

// At least one stream must be open. A stream at its end must be left out, because a pipe without
// writers is readable at once every time and the loop would spin.
asio::awaitable<Readiness> wait_readable(asio::posix::stream_descriptor& out, bool out_open,
                                         asio::posix::stream_descriptor& err, bool err_open) {
    using asio::posix::descriptor_base;
    if (out_open && err_open) {
        // The first wait to complete cancels the other, and the group finishes when both have
        // reported. Both can succeed if the two pipes became ready together, so the error codes
        // decide and not the order.
        auto [order, ec_out, ec_err] =
            co_await asio::experimental::make_parallel_group(
                out.async_wait(descriptor_base::wait_read, asio::deferred),
                err.async_wait(descriptor_base::wait_read, asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), kAwait);
        const bool out_ready = !ec_out;
        const bool err_ready = !ec_err;
        if (out_ready && err_ready) co_return Readiness::Both;
        if (out_ready) co_return Readiness::Out;
        if (err_ready) co_return Readiness::Err;
        (void)order;
        co_return Readiness::Aborted;
    }
    auto& d = out_open ? out : err;
    auto [ec] = co_await d.async_wait(descriptor_base::wait_read, kAwait);
    if (ec) co_return Readiness::Aborted;
    co_return out_open ? Readiness::Out : Readiness::Err;
}

void widen_pipe(int fd) {
#ifdef F_SETPIPE_SZ
    ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups for chatty children; best effort
#else
    (void)fd;
#endif
}

// Shared by both pipes, which are drained in turn and never at once, so one buffer serves. A
// non-empty error marks a failed read, as opposed to a sink that refused or a cancellation.
struct Reader {
    OutputSink& sink;
    Secret chunk;  // raw output, secret values unmasked: wiped when freed
    std::string error;
};

// Hands over what one pipe holds now (a bounded amount, so the other pipe
// and cancellation get their turn); false when the run must stop.
asio::awaitable<bool> drain(Reader& r, asio::posix::stream_descriptor& d, bool& open, OutputStream which) {
    // At most 16 reads of 65536 bytes, so 1 MiB for one pipe before the other gets its turn.
    for (int turn = 0; turn < 16; ++turn) {
        ssize_t n = ::read(d.native_handle(), r.chunk.data(), r.chunk.size());
        if (n > 0) {
            const std::string_view piece(r.chunk.data(), static_cast<std::size_t>(n));
            // The piece points into the shared chunk, so the sink has to be awaited before the
            // next read overwrites it.
            Status st = co_await r.sink(which, piece);
            if (!st) co_return false;
            // A read that does not fill the chunk has most likely emptied the pipe; returning
            // saves a read that would only give EAGAIN. Whatever arrives later makes the next wait
            // fire.
            if (static_cast<std::size_t>(n) < r.chunk.size()) co_return true;
            continue;
        }
        if (n == 0) {
            // End of file: no process holds the write end any more. Clearing the flag takes this
            // pipe out of later waits.
            open = false;
            co_return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) co_return true;
        r.error = os_error_text(errno);
        co_return false;
    }
    co_return true;
}

}  // namespace

// Starts the child under a supervisor with two output pipes, then alternates between waiting for a
// readable pipe and draining it into the sink. The loop ends when both pipes reach their end, or
// early on cancellation, a refusing sink or a read error. On either way out the child's status is
// collected before the function returns.
asio::awaitable<Result<ChildExit>> run_child(const ChildLaunch& launch, OutputSink sink) {
    // Cancellation is answered by ending the child, not by an exception.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ex = co_await asio::this_coro::executor;
    ChildEnvironment environment(launch.env, launch.env_remove);
    if (!environment.valid(launch.env)) co_return Err(os_error_text(EINVAL));

    Fd out_r, out_w, err_r, err_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) co_return Err(os_error_text(errno));
    widen_pipe(out_w.fd);
    widen_pipe(err_w.fd);

    Spawn s{launch.argv};
    s.in = -2;
    s.out = out_w.fd;
    s.err = err_w.fd;
    s.envp = environment.get();
    if (launch.working_dir) s.cwd = &*launch.working_dir;
    const Attributes attributes = parse_attributes(launch.attributes);
    Supervised child;
    if (int rc = child.start({.spawn = s, .attributes = &attributes, .keep = launch.keep}); rc != 0)
        co_return Err(os_error_text(rc));
    if (launch.started) launch.started(Started{child.supervisor()});
    // Our copies of the write ends must go, or the pipes would never reach end of file.
    out_w.reset();
    err_w.reset();
    // Only the read ends change. The two ends of a pipe keep separate status flags, so the child
    // still writes to an ordinary blocking pipe.
    set_nonblocking(out_r.fd);
    set_nonblocking(err_r.fd);

    asio::posix::stream_descriptor out(ex, out_r.release());
    asio::posix::stream_descriptor err(ex, err_r.release());
    bool out_open = true;
    bool err_open = true;
    bool stop = false;
    Reader reader{sink, Secret(), {}};
    reader.chunk.resize(kChunk);
    auto state = co_await asio::this_coro::cancellation_state;

    while ((out_open || err_open) && !stop) {
        Readiness ready = co_await wait_readable(out, out_open, err, err_open);
        // Checked before the readiness, because a cancelled wait also comes back as Aborted and
        // would otherwise be tried again.
        if (cancelled(state)) {
            stop = true;
            break;
        }
        if (ready == Readiness::Aborted) continue;
        if (out_open && (ready == Readiness::Out || ready == Readiness::Both)) {
            if (!co_await drain(reader, out, out_open, OutputStream::Out)) stop = true;
        }
        // Once the sink has refused or a read has failed, nothing more is handed over, even if
        // this pipe was reported ready too.
        if (!stop && err_open && (ready == Readiness::Err || ready == Readiness::Both)) {
            if (!co_await drain(reader, err, err_open, OutputStream::Err)) stop = true;
        }
    }

    ChildExit result;
    int status = 0;
    if (stop) {
        // Closed before the child is ended: a process blocked on a full pipe then gets a write
        // error instead of waiting for a reader.
        out.close();
        err.close();
        status = co_await child.end();
        // True for a cancellation or a refusing sink. A read error is returned as an error below,
        // after the child has been dealt with.
        result.stopped = reader.error.empty();
    } else {
        status = co_await child.wait();
    }
    if (!reader.error.empty()) co_return Err(reader.error);
    result.exit_code = status;
    co_return result;
}

namespace {

// The child of run_foreground, for the forwarding handler; a signal that
// arrives before the child exists is remembered and sent once it does.
volatile std::sig_atomic_t g_foreground_child = 0;
// One slot: if several signals come before the child exists, the last one is sent.
volatile std::sig_atomic_t g_pending_signal = 0;

extern "C" void forward_to_foreground_child(int sig) {
    // The handler can run between a failed call and the reading of its errno, and kill may change
    // it.
    const int saved = errno;
    if (g_foreground_child > 0)
        ::kill(static_cast<pid_t>(g_foreground_child), sig);
    else
        g_pending_signal = sig;
    errno = saved;
}

}  // namespace

// Returns the exit status, or 128 plus the signal number. The signal dispositions and the two
// globals belong to the whole process, so only one call may run at a time.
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
    // Lets an interrupted waitpid resume after a signal has been forwarded.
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
        // Stored before the pending signal is looked at. A signal that arrives between the two
        // lines goes straight to the child; in the reverse order it would be noted and never sent.
        g_foreground_child = pid;
        if (g_pending_signal != 0) ::kill(pid, g_pending_signal);
    }
    int status = rc == 0 ? wait_blocking(pid) : -1;
    // Kept before the sigaction calls below can change it.
    int wait_errno = errno;
    // The child has been reaped and its pid may be reused, so the handler must stop sending to it.
    g_foreground_child = 0;
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    // A failed spawn reports through rc, a failed wait through errno.
    if (rc != 0) return Err(os_error_text(rc));
    if (status < 0) return Err(os_error_text(wait_errno));
    return status;
}

// Captures standard output only, with /dev/null as input. A non-zero exit is not an error here:
// the output is returned and the status goes to exit_status, which may be null.
Result<std::string> run_capture(const std::vector<std::string>& argv, int* exit_status) {
    Fd out_r, out_w;
    if (!make_pipe(out_r, out_w)) return Err(os_error_text(errno));
    Spawn s{argv};
    s.in = -2;
    s.out = out_w.fd;
    s.own_group = false;
    pid_t pid = -1;
    if (int rc = spawn(s, pid); rc != 0) return Err(os_error_text(rc));
    // While we hold a write end, the read loop below cannot see the end of the output.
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
        // With 100 bytes left to the limit, a read of 65536 adds 100, and later reads add 0.
        // Reading goes on all the same, so the child does not block on a full pipe. The
        // subtraction cannot wrap, since out never grows past the limit.
        std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(n), kCaptureLimit - out.size());
        out.append(chunk, keep);
    }
    // After a read error the child may still be writing; without a reader it fails instead of
    // blocking the wait below.
    out_r.reset();
    int status = wait_blocking(pid);
    if (status < 0) return Err(os_error_text(errno));
    // Reported only now, so that the child is reaped first.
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
        // An empty entry in PATH means the current directory: "/a::/b" tries /a, then ".", then
        // /b.
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        struct stat st {};
        // The regular-file test is needed because X_OK also succeeds on a directory that may be
        // searched.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string::npos) return std::nullopt;
        start = end + 1;
    }
}

}  // namespace

// True means that the shell started and put the opener in the background; whether a browser
// appeared is not known.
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
    // After -c and the script, the next arguments become $0 and $1: the opener found above and the
    // URL.
    argv.emplace_back("\"$0\" \"$1\" </dev/null >/dev/null 2>&1 &");
    argv.push_back(*found);
    argv.push_back(url);
    Spawn s{argv};
    s.in = -2;
    s.out = -2;
    s.err = -2;
    s.own_group = false;
    // Detaches the opener from our terminal. A new session also brings its own process group, so
    // own_group is not needed.
    s.new_session = true;
    pid_t pid = -1;
    if (spawn(s, pid) != 0) return false;
    return wait_blocking(pid) == 0;
}

}  // namespace qavix::platform
