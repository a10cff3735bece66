// What the POSIX process code shares: starting a child with posix_spawn,
// and waiting for it or ending its process group without blocking the
// runtime.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/process.hpp"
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

// argv as the NULL-terminated pointers exec takes, into `out` (which must
// outlive their use); false when an argument holds a NUL byte.
bool argv_pointers(const std::vector<std::string>& argv, std::vector<char*>& out);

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

// The caller's attributes, read from their text form (caller_attributes()):
// entries that are unknown or malformed are left out.
struct Attributes {
    static constexpr int kMaxLimits = 16;
    bool has_umask = false;
    mode_t umask = 0;
    bool has_nice = false;
    int nice = 0;
    int limit_count = 0;
    struct Limit {
        int resource;
        rlimit value;
    } limits[kMaxLimits];
    // The caller's terminal settings, for the program's terminal.
    bool has_modes = false;
    termios modes{};
};
Attributes parse_attributes(const std::vector<std::string>& entries);

// A program started under a supervisor: a child of ours that leads a
// session of its own, adopts whatever the program leaves behind (it is a
// subreaper) and starts the program in a process group of its own (with a
// terminal, the foreground group of the session the terminal controls). It
// reports the program's stops and its end on `status`, and when `control`
// reads end of file (we closed it, or we are gone, however we ended) it
// kills everything that descends from it and ends.
struct SupervisedSpawn {
    const Spawn& spawn;  // own_group and new_session are implied
    const Attributes* attributes = nullptr;
    // Descriptors the program keeps at their numbers, besides 0-2; all
    // others are closed before it runs.
    std::vector<int> keep;
};

class Supervised {
public:
    Supervised() = default;
    Supervised(const Supervised&) = delete;
    Supervised& operator=(const Supervised&) = delete;
    // Kills whatever is left and reaps the supervisor, blocking.
    ~Supervised();

    // Starts it; the error is an errno value (the program's exec included).
    int start(const SupervisedSpawn& s);
    pid_t supervisor() const { return supervisor_; }
    pid_t program() const { return program_; }
    bool ended() const { return ended_; }
    bool stopped() const { return stopped_; }

    // Sends `sig` to the program's process group while it runs; a stopped
    // group gets SIGCONT with SIGTERM, so it acts on it.
    void signal(int sig);
    // The signal that ended the program, 0 when it exited.
    int end_signal() const { return end_signal_; }
    // The next report: Stopped, Continued, Ended (also when the supervisor
    // is gone), or Cancelled by cancel().
    boost::asio::awaitable<ProgramChange> next_change();
    void cancel();
    // The program's status (128 + N for signal N), once it ended.
    boost::asio::awaitable<int> wait();
    boost::asio::awaitable<std::optional<int>> wait_within(std::chrono::milliseconds limit);
    // SIGTERM to the group, then everything killed after kGrace; the status.
    boost::asio::awaitable<int> end();
    // Everything the program started is killed; the supervisor is reaped.
    boost::asio::awaitable<void> finish();

private:
    enum class Next { Report, Gone, Cancelled };
    // One report of the supervisor.
    boost::asio::awaitable<Next> next_report();
    // Reads reports until the program ended; false when cut short.
    boost::asio::awaitable<bool> await_end();
    void take(const int (&report)[2]);

    pid_t supervisor_ = -1;
    pid_t program_ = -1;
    Fd control_;
    std::optional<boost::asio::posix::stream_descriptor> status_;
    int status_fd_ = -1;  // until status_ is made
    bool ended_ = false;
    bool stopped_ = false;
    bool reaped_ = false;
    int exit_status_ = -1;
    int end_signal_ = 0;
};

// Starts the child: every descriptor above standard error closed, signal
// dispositions reset, the signal mask empty. The error is an errno value.
int spawn(const Spawn& s, pid_t& pid);

// Waits for the child, blocking; its status (128 + N for signal N), or -1.
int wait_blocking(pid_t pid);
int exit_status_of(int status);

// Waits for the child to end; the exit status, or -1 with errno set.
boost::asio::awaitable<int> reap(pid_t pid);

void set_nonblocking(int fd);

}  // namespace qavix::platform::detail
