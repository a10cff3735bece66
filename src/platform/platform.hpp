// Everything that differs between operating systems. Only the files under
// platform/ include system headers; a Windows implementation sits beside the
// POSIX one and provides the same functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/result.hpp"

namespace qavix::platform {

// ---- folders and identity ----
std::optional<std::filesystem::path> profile_dir();  // HOME, else the password database
std::filesystem::path temp_dir();
std::string user_name();                             // USERNAME, else USER, else "default"
std::optional<std::string> env(const char* name);   // unset -> nullopt

// ---- the daemon's local endpoint ----
// QAVIX_PIPE_NAME (unchanged when it holds a path separator, else joined to
// the runtime directory), else {runtime dir}/qavix-{user}. Creating or
// checking the runtime directory can fail.
Result<std::string> endpoint_path();
// The private per-user directory that holds the endpoint: XDG_RUNTIME_DIR
// when it is the user's own and closed to others, else /tmp/qavix-{uid}
// (created 0700; refused when owned by someone else or open to others).
Result<std::filesystem::path> runtime_dir();
// Whether a peer with `peer_uid` may use the endpoint of a daemon running as
// `own_uid`: the same user or the administrator.
bool peer_permitted(std::uint32_t peer_uid, std::uint32_t own_uid);

// A connected stream to one client (or to the daemon, on the client side).
class Stream {
public:
    virtual ~Stream() = default;
    // Reads up to `size` bytes; 0 means end of stream. The error is the OS text.
    virtual boost::asio::awaitable<Result<std::size_t>> read_some(char* data, std::size_t size) = 0;
    virtual boost::asio::awaitable<Status> write_all(std::string_view data) = 0;
    virtual void close() = 0;
    // The process at the other end, where the system tells (Linux: the one
    // that connected).
    virtual std::optional<std::int64_t> peer_process() const { return std::nullopt; }
    // The path of that process's program, where the system tells (Windows).
    virtual std::optional<std::string> peer_image() const { return std::nullopt; }
};

// Listens on the endpoint: only the same user (and the administrator) is
// served; other peers are closed unanswered with a warning in the log.
class EndpointListener {
public:
    virtual ~EndpointListener() = default;
    // Waits for the next accepted, permitted connection.
    virtual boost::asio::awaitable<Result<std::unique_ptr<Stream>>> accept() = 0;
};
// Fails with the OS text when the endpoint is taken by a running daemon or
// cannot be created.
Result<std::unique_ptr<EndpointListener>> listen_endpoint(const boost::asio::any_io_executor& ex,
                                                          const std::string& path);

// Client side, blocking: one connection to the daemon.
class ClientConnection {
public:
    virtual ~ClientConnection() = default;
    virtual Status write_all(std::string_view data) = 0;
    // Reads up to and including the next line feed, or to end of stream.
    virtual Result<std::string> read_line() = 0;
    // Bytes read beyond the last line, handed over once.
    virtual std::string take_buffered() = 0;
    // Up to `size` bytes; 0 at the end of stream. Blocks until there are some.
    virtual Result<std::size_t> read_some(char* data, std::size_t size) = 0;
    // The socket or pipe, to wait on it together with other handles.
    virtual std::intptr_t native_handle() const = 0;
    // Ends the connection from another thread: a read under way returns
    // (end of stream or an error) and the daemon sees the client go.
    virtual void interrupt() = 0;
};
Result<std::unique_ptr<ClientConnection>> connect_endpoint(const std::string& path);

// ---- programs the client starts ----
// Runs a program in the foreground with inherited standard streams and
// returns its exit status (client side: `qavix daemon`). While it runs, an
// interrupt is the child's to handle, and SIGTERM and SIGHUP sent to us are
// passed on to it, so it is never left behind.
Result<int> run_foreground(const std::vector<std::string>& argv);
// Runs a program and captures its standard output (client side).
Result<std::string> run_capture(const std::vector<std::string>& argv, int* exit_status);

// ---- wording ----
// The parts of messages and help that name the system's own ways.
struct Wording {
    std::string_view run_command;       // a command quoted for qavix run: 'command'
    std::string_view shell_note;        // a line after the usage (empty on POSIX)
    std::string_view second_daemon;     // how to run a second daemon, after "stop it first"
    std::string_view no_home;           // where the home folder comes from, when there is none
};
const Wording& wording();

// ---- misc ----
// Completes on Ctrl-C / SIGINT / SIGTERM / SIGHUP (or at once if it cannot be watched).
boost::asio::awaitable<void> wait_for_interrupt();
// The daemon takes stop requests from stop_daemon() too: on Windows a daemon
// started without a console (at logon) has no Ctrl-C, so a named event of the
// user's session, named after the endpoint, completes wait_for_interrupt().
// Nothing on POSIX, where signals stop it.
void accept_stop_requests();
// Asks the daemon serving the endpoint to stop as on Ctrl-C and waits until
// it has ended. Fails when none runs there, or on POSIX (send it SIGTERM).
Status stop_daemon();
// The directory of the running executable.
std::optional<std::filesystem::path> executable_dir();
// Standard output and error pass bytes as they are (no line-end translation).
void set_binary_output();
// Opens a URL in the user's browser; false when no opener is available.
bool open_browser(const std::string& url);
// Whether a file can be read by users other than its owner.
bool readable_by_others(const std::filesystem::path& path);
// How many descriptors (files and sockets) this process may hold open, when
// the system sets such a limit; servers size their connection caps from it.
std::optional<std::size_t> open_files_limit();
// Makes a write to a closed pipe or socket, or past the file size limit, an
// error like any other instead of a signal that ends the process. Programs
// started afterwards get the default dispositions back.
void ignore_write_signals();
// Lets the allocator keep a few MiB of freed memory for reuse instead of
// handing it back to the system at once: a server that streams output frees
// and allocates the same buffers for every piece, and giving the pages back
// each time makes every piece fault them in again.
void keep_freed_memory();

}  // namespace qavix::platform
