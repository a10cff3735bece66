// What the POSIX process code shares: starting a child with posix_spawn,
// and waiting for it or ending its process group without blocking the
// runtime.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qavix::platform::detail {

inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);
inline constexpr auto kGrace = std::chrono::seconds(2);

// An owned descriptor.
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

// A pipe whose ends are closed on exec; false with errno set.
bool make_pipe(Fd& read_end, Fd& write_end);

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
    char* const* envp = nullptr;  // nullptr: the caller's environment
    // The file to start; nullptr: argv[0], searched on the daemon's PATH.
    const char* path = nullptr;
    // A terminal opened as the child's standard streams; with new_session
    // it becomes the child's controlling terminal.
    const char* terminal = nullptr;
};

// Starts the child: every descriptor above standard error closed, signal
// dispositions reset, the signal mask empty. The error is an errno value.
int spawn(const Spawn& s, pid_t& pid);

// Waits for the child, blocking; its status (128 + N for signal N), or -1.
int wait_blocking(pid_t pid);
int exit_status_of(int status);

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

// Waits for the child to end; the exit status, or -1 with errno set.
boost::asio::awaitable<int> reap(pid_t pid);
// Waits up to `limit` for the child to end; its status, or nullopt.
boost::asio::awaitable<std::optional<int>> reap_within(pid_t pid, std::chrono::milliseconds limit);
// Ends the child's whole process group: SIGTERM, SIGKILL after kGrace.
boost::asio::awaitable<int> end_group(pid_t pid);

void set_nonblocking(int fd);

}  // namespace qavix::platform::detail
