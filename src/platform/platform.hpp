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
#include <utility>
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
    // Completes once the peer has gone away entirely (a peer that only ended
    // its sending may still read an answer), or when the caller cancels it.
    // Lets a request in progress be abandoned when nobody waits for it.
    virtual boost::asio::awaitable<void> wait_closed() = 0;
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
};
Result<std::unique_ptr<ClientConnection>> connect_endpoint(const std::string& path);

// ---- command interpreter ----
// A place in a command text, the bytes [begin, end), where a secret value is
// to stand; `value` indexes the values handed over with it.
struct ShellSlot {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t value = 0;
};
// What starts the interpreter for one command text.
struct ShellCommand {
    std::vector<std::string> argv;
    // Variables given to the interpreter on top of the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
};
// Builds the interpreter's invocation for `text` with each slot standing for
// exactly its value, as one word or in place, wherever it stands. On POSIX
// the values never enter the arguments (any local user can read those): the
// shell receives them in its environment, takes them out of it before the
// command runs and puts a variable reference, quoted to fit its place, in
// each slot. On Windows each slot holds the value framed in double quotes.
// Fails when a slot stands where no value can be given.
Result<ShellCommand> shell_command(std::string_view text, const std::vector<ShellSlot>& slots,
                                   const std::vector<std::string_view>& values);

// ---- child processes ----
enum class OutputStream { Out, Err };
// Receives output as it arrives; a failure stops the child.
using OutputSink = std::function<boost::asio::awaitable<Status>(OutputStream, std::string_view)>;
struct ChildSpec {
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;  // added to the inherited environment
    std::vector<std::string> env_remove;                   // taken out of it
    std::optional<std::filesystem::path> working_dir;
};
struct ChildExit {
    std::int32_t exit_code = 0;  // a signal-killed child maps to 128 + signal
    // The child was ended early: the sink failed or the calling task was cancelled.
    bool stopped = false;
};
// Starts argv[0] (searched on PATH) in its own process group, with stdin from
// the null device, both outputs piped and none of the caller's descriptors,
// hands each piece of output to `sink` (one call at a time) until both
// outputs end, and waits for the child. When the sink fails or the calling
// task is cancelled, the child's whole process group is ended: a polite
// request first, a forced end after a short grace. The error is the OS text.
boost::asio::awaitable<Result<ChildExit>> run_child(const ChildSpec& spec, OutputSink sink);

// Runs a program in the foreground with inherited standard streams and
// returns its exit status (client side: `qavix daemon`, `curl`).
Result<int> run_foreground(const std::vector<std::string>& argv);
// Runs a program and captures its standard output (client side).
Result<std::string> run_capture(const std::vector<std::string>& argv, int* exit_status);

// ---- misc ----
// Completes on Ctrl-C / SIGINT / SIGTERM (or at once if it cannot be watched).
boost::asio::awaitable<void> wait_for_interrupt();
// The directory of the running executable.
std::optional<std::filesystem::path> executable_dir();
// Opens a URL in the user's browser; false when no opener is available.
bool open_browser(const std::string& url);
// Whether a file can be read by users other than its owner.
bool readable_by_others(const std::filesystem::path& path);
// How many descriptors (files and sockets) this process may hold open, when
// the system sets such a limit; servers size their connection caps from it.
std::optional<std::size_t> open_files_limit();
// Makes a write to a closed socket an error instead of a signal that ends the
// process (libraries that write to sockets themselves need it).
void ignore_broken_pipe();

}  // namespace qavix::platform
