// The client's side of the named pipe: its name and a blocking connection.
#include <windows.h>

#include <chrono>
#include <optional>
#include <utility>

#include "platform/platform.hpp"
#include "platform/windows/win_util.hpp"

namespace qavix::platform {

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
// A response line longer than this is refused by the client.
constexpr std::size_t kMaxClientLine = std::size_t{512} * 1024 * 1024;
// How long a client waits for a free instance while every one is busy.
constexpr auto kBusyWait = std::chrono::milliseconds(5000);

class PipeClient final : public ClientConnection {
public:
    explicit PipeClient(win::Handle h) : h_(std::move(h)) {}

    Status write_all(std::string_view data) override {
        while (!data.empty()) {
            const DWORD chunk = data.size() > 0x10000000u ? 0x10000000u : static_cast<DWORD>(data.size());
            DWORD n = 0;
            if (!WriteFile(h_.get(), data.data(), chunk, &n, nullptr)) return Err(win::last_error_text());
            if (n == 0) return Err("failed to write whole buffer");
            data.remove_prefix(n);
        }
        return {};
    }

    Result<std::string> read_line() override {
        std::size_t scanned = 0;
        for (;;) {
            auto lf = buf_.find('\n', scanned);
            if (lf != std::string::npos) {
                // Most answers are one line: then the buffer is the line.
                if (lf + 1 == buf_.size()) return std::exchange(buf_, std::string());
                std::string line = buf_.substr(0, lf + 1);
                buf_.erase(0, lf + 1);
                return line;
            }
            scanned = buf_.size();
            if (buf_.size() > kMaxClientLine) return Err("Response line too long");
            char chunk[65536];
            DWORD n = 0;
            if (!ReadFile(h_.get(), chunk, sizeof chunk, &n, nullptr)) {
                DWORD err = GetLastError();
                if (err == ERROR_MORE_DATA) {
                    buf_.append(chunk, n);
                    continue;
                }
                if (err != ERROR_BROKEN_PIPE && err != ERROR_PIPE_NOT_CONNECTED) return Err(win::error_text(err));
                n = 0;
            }
            if (n == 0) {
                std::string rest = std::move(buf_);
                buf_.clear();
                return rest;
            }
            buf_.append(chunk, n);
        }
    }

    std::string take_buffered() override { return std::exchange(buf_, std::string()); }

    Result<std::size_t> read_some(char* data, std::size_t size) override {
        const DWORD want = size > 0x10000000u ? 0x10000000u : static_cast<DWORD>(size);
        DWORD n = 0;
        if (!ReadFile(h_.get(), data, want, &n, nullptr)) {
            const DWORD err = GetLastError();
            if (err == ERROR_MORE_DATA) return static_cast<std::size_t>(n);
            if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) return std::size_t{0};
            return Err(win::error_text(err));
        }
        return static_cast<std::size_t>(n);
    }

    std::intptr_t native_handle() const override { return reinterpret_cast<std::intptr_t>(h_.get()); }

    void interrupt() override { CancelIoEx(h_.get(), nullptr); }

private:
    win::Handle h_;
    std::string buf_;
};

}  // namespace

Result<std::filesystem::path> runtime_dir() {
    // Pipes live in the system's own namespace, not in a folder.
    return Err("Named pipes have no runtime directory");
}

Result<std::string> endpoint_path() {
    if (auto name = env("QAVIX_PIPE_NAME")) {
        if (name->size() >= kPipePrefix.size() && name->compare(0, kPipePrefix.size(), kPipePrefix) == 0) return *name;
        return std::string(kPipePrefix) + *name;
    }
    return std::string(kPipePrefix) + "qavix-" + user_name();
}

namespace {

// Nothing is written before the pipe's server is known to run as this user
// (or as the local system account): a pipe another user created first under
// the expected name would otherwise receive what the client sends. A server
// whose owner cannot be read is refused too.
Status check_server_owner(HANDLE pipe, const std::string& path) {
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe, &pid)) return Err("Cannot tell who serves " + path + ": " + win::last_error_text());
    win::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return Err("Refusing to talk to " + path + ": the owner of its server (process " + std::to_string(pid) + ") cannot be read");
    auto server = win::process_user_sid_string(process.get());
    auto own = win::user_sid_string();
    if (!server || !own) return Err("Refusing to talk to " + path + ": the owner of its server cannot be read");
    if (*server != *own && *server != "S-1-5-18")
        return Err("Refusing to talk to " + path + ": it is served by " + *server + ", not by you (" + *own + ")");
    return {};
}

// Another program of the user can create an instance of the same pipe
// while the daemon runs, and would then receive what the client sends: the
// server must be the process that holds the user's daemon lock (every
// daemon holds the one in the profile folder, whatever data folder it
// serves, in development mode or not).
Status check_server_is_daemon(HANDLE pipe, const std::string& path) {
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe, &pid)) return Err("Cannot tell who serves " + path + ": " + win::last_error_text());
    const auto profile = profile_dir();
    if (!profile) return Err("Refusing to talk to " + path + ": no profile folder holds the daemon's lock");
    std::optional<std::uint64_t> holder;
    for (const char* state : {".qavix", ".qavix-dev"}) {
        const auto named = win::lock_file_pid(*profile / state / "daemon.lock");
        if (named && *named == pid) return {};
        if (!holder) holder = named;
    }
    const std::string lock = (*profile / ".qavix" / "daemon.lock").string();
    return Err("Refusing to talk to " + path + ": its server (process " + std::to_string(pid) +
               ") is not the qavix-daemon that holds " + lock +
               (holder ? " (process " + std::to_string(*holder) + ")" : " (no daemon holds it)"));
}

}  // namespace

Result<std::unique_ptr<ClientConnection>> connect_endpoint(const std::string& path) {
    const std::wstring wide = win::widen(path);
    const auto deadline = std::chrono::steady_clock::now() + kBusyWait;
    for (;;) {
        HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            win::Handle pipe(h);
            if (auto owner = check_server_owner(pipe.get(), path); !owner) return Err(owner.error());
            if (auto daemon = check_server_is_daemon(pipe.get(), path); !daemon) return Err(daemon.error());
            std::unique_ptr<ClientConnection> conn = std::make_unique<PipeClient>(std::move(pipe));
            return conn;
        }
        DWORD err = GetLastError();
        const auto now = std::chrono::steady_clock::now();
        if (err != ERROR_PIPE_BUSY || now >= deadline) return Err(win::error_text(err));
        // Every instance is taken: wait until the server offers the next one.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (!WaitNamedPipeW(wide.c_str(), static_cast<DWORD>(left > 0 ? left : 1))) {
            DWORD wait_err = GetLastError();
            if (wait_err != ERROR_SEM_TIMEOUT && wait_err != ERROR_FILE_NOT_FOUND) return Err(win::error_text(wait_err));
            if (wait_err == ERROR_FILE_NOT_FOUND) Sleep(10);  // between instances
        }
    }
}

}  // namespace qavix::platform
