// Test support: runs the real qavix-daemon and qavix binaries in a private
// temporary home, talks to the daemon over its socket, and stops it with
// SIGTERM. Every process started here gets the same small environment.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qavix::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory under the system temporary directory, removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct CommandResult {
    int exit_code = -1;  // -1 when the program did not end in time or could not start
    std::string out;
    std::string err;
};

// One child process with standard output and standard error sent to files.
class Process {
public:
    // Starts `exe` with `args` and exactly the environment `env` ("NAME=value"
    // entries); standard input is the null device.
    static std::unique_ptr<Process> start(const fs::path& exe, const std::vector<std::string>& args,
                                          const std::vector<std::string>& env, const fs::path& out_file,
                                          const fs::path& err_file);
    ~Process();  // kills the process if it is still running

    bool running();
    // The exit status once the process has ended, or nullopt after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void send_terminate();  // SIGTERM
    void send_interrupt();  // SIGINT
    void kill();            // SIGKILL, then reap
    int pid() const;        // the process id, or -1
    std::string out() const;
    std::string err() const;

    struct Impl;

private:
    explicit Process(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A raw connection to the daemon's socket.
class RawClient {
public:
    explicit RawClient(const std::string& socket_path);  // connected() tells whether it worked
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const;
    bool send(std::string_view bytes);
    // The next line without its line feed; nullopt on end of stream, error or time-out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s);
    // True when the daemon closes the connection (end of stream, or reset)
    // within `timeout` without sending anything more.
    bool wait_closed(std::chrono::milliseconds timeout = 10s);
    // Everything until the daemon closes, after what read_line() left; nullopt on time-out.
    std::optional<std::string> read_to_end(std::chrono::milliseconds timeout = 10s);
    // Ends our sending; the daemon may still write.
    void shutdown_send();
    void close();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A stand-in for the daemon on a socket path: each connection's first line is
// recorded and answered with the next queued response line (a line feed is
// added); a queued nullopt, or an empty queue, closes without answering.
class FakeDaemon {
public:
    explicit FakeDaemon(const std::string& socket_path);
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    void respond(std::optional<std::string> line);
    // The request lines received so far, without their line feeds, and
    // without the caller's process attributes (those of the test process).
    std::vector<std::string> requests() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

struct DaemonOptions {
    bool dev_mode = true;
    // QAVIX_CONFIG_DIR = {root}/data. Off: the daemon uses its default under HOME.
    bool config_dir = true;
    // Extra variables; nullopt removes one the fixture would set.
    std::map<std::string, std::optional<std::string>> env;
    // A bash command that starts the daemon, which it finds in "$0" (e.g.
    // `ulimit -f 64; exec "$0"`); it must exec the daemon, so that signals
    // reach it. Empty: the daemon is started directly.
    std::string launch;
};

// A daemon in a private temporary home. Files: {root}/home (HOME),
// {root}/data (QAVIX_CONFIG_DIR), {root}/qavix.sock (QAVIX_PIPE_NAME).
class TestDaemon {
public:
    explicit TestDaemon(DaemonOptions options = {});
    ~TestDaemon();  // stops the daemon (SIGTERM, then SIGKILL) if it still runs
    TestDaemon(const TestDaemon&) = delete;
    TestDaemon& operator=(const TestDaemon&) = delete;

    const fs::path& root() const { return dir_.path(); }
    fs::path home() const { return root() / "home"; }
    // The data directory the daemon uses (QAVIX_CONFIG_DIR, else HOME/.qavix or HOME/.qavix-dev).
    fs::path data_dir() const;
    // HOME/.qavix-dev in development mode, else HOME/.qavix (audit, inventory).
    fs::path home_state_dir() const;
    fs::path vault_path() const { return data_dir() / "vault" / "secrets.enc"; }
    const std::string& socket_path() const { return socket_; }

    // Changes a variable for processes started from now on (nullopt removes it).
    void set_env(const std::string& name, std::optional<std::string> value);
    std::vector<std::string> environment() const;

    // Starts qavix-daemon and waits until its socket accepts a connection.
    // False when the daemon ended first or did not listen within `timeout`.
    bool start(std::chrono::milliseconds timeout = 15s);
    // Starts another qavix-daemon with the same environment (output files
    // named by `tag`), without waiting for anything.
    std::unique_ptr<Process> start_another(const std::string& tag);
    // SIGTERM and wait; the exit status, or -1 when it had to be killed.
    int stop(std::chrono::milliseconds timeout = 15s);
    // Waits for the daemon to end on its own; its exit status or nullopt.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 15s);
    bool running();
    Process* process() { return daemon_.get(); }
    std::string log() const;         // daemon standard output so far
    std::string error_text() const;  // daemon standard error so far

    // Runs the qavix client with the daemon's environment.
    CommandResult cli(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 60s);
    // The same with `input` on standard input (a file, not a terminal).
    CommandResult cli_with_input(const std::vector<std::string>& args, const std::string& input);
    // Runs any program with the daemon's environment.
    CommandResult run(const fs::path& exe, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout = 60s);

    // Sends one line (a line feed is added when missing) on a new connection
    // and returns the response line, or "" when the connection closed first.
    std::string request(std::string_view line);
    std::unique_ptr<RawClient> connect() const;

    // All audit records written so far (every audit-*.jsonl file, in name order).
    std::vector<std::string> audit_lines() const;
    // The last record that contains `needle`, waited for up to ten seconds
    // (a record may be written just after the client has its answer); "" when none came.
    std::string wait_for_audit(std::string_view needle) const;

private:
    TempDir dir_;
    DaemonOptions options_;
    std::string socket_;
    std::map<std::string, std::optional<std::string>> env_;
    std::unique_ptr<Process> daemon_;
    int starts_ = 0;
    int runs_ = 0;
};

// A `run` request as the client sends it from this process's folder: the
// folder is added as `working_dir`. Other requests come back unchanged.
std::string with_working_dir(std::string request);

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view content);
bool contains(std::string_view haystack, std::string_view needle);

// Whether process `pid` has ended (gone, or a zombie) within five seconds.
bool process_gone(const std::string& pid);
// The process id a command wrote to `file` (a line), waited for up to ten
// seconds; "" when none came.
std::string wait_for_pid(const fs::path& file);

// The master key every development-mode daemon of the tests starts with.
inline const std::string kDevMasterKey = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";

// A development-mode daemon with that key.
inline DaemonOptions dev_daemon() {
    DaemonOptions o;
    o.env["QAVIX_DEV_MASTER_KEY"] = kDevMasterKey;
    return o;
}

// Bytes as lower-case hex, for messages that show exactly what came out.
inline std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace qavix::testing
