// The client's side of the local endpoint: where it is and how to connect.
// Kept apart from the listener so the client links nothing it does not use.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/platform.hpp"
#include "platform/posix/socket_address.hpp"

namespace qavix::platform {

namespace {

// A response line longer than this is refused by the client.
constexpr std::size_t kMaxClientLine = std::size_t{512} * 1024 * 1024;

// The mask drops the file type bits, so a directory's 040755 prints as "0755". Four digits and the
// terminator fit the buffer.
std::string octal_mode(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// A blocking connection that owns its descriptor. read_line may receive more than one line and
// keeps the surplus in buf_, which read_some does not look at. Whoever changes from lines to raw
// bytes must therefore call take_buffered first, as relay_console does, or those bytes are
// skipped.
class SocketClient final : public ClientConnection {
public:
    explicit SocketClient(int fd) : fd_(fd) {}
    ~SocketClient() override { ::close(fd_); }

    Status write_all(std::string_view data) override {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a vanished daemon into an EPIPE error instead of a SIGPIPE that
            // would end the client. A send may take only part of the data, hence the loop.
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Err(os_error_text(errno));
            }
            if (n == 0) return Err("failed to write whole buffer");
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    // The line comes back with its newline. Text without one means the stream ended there, and an
    // empty string means it ended with nothing left.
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
            // Bytes already searched hold no newline, so the next search starts at the new ones; a
            // long line is not scanned again for each chunk.
            scanned = buf_.size();
            // Limits what can pile up in memory while no newline arrives.
            if (buf_.size() > kMaxClientLine) return Err("Response line too long");
            char chunk[65536];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == ECONNRESET) n = 0;
                else return Err(os_error_text(errno));
            }
            if (n == 0) {
                // Handing over the remainder empties the buffer, so a further call at the end of
                // the stream returns an empty string.
                std::string rest = std::move(buf_);
                buf_.clear();
                return rest;
            }
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::string take_buffered() override { return std::exchange(buf_, std::string()); }

    // Returns 0 at the end of the stream, and a reset connection counts as that too.
    Result<std::size_t> read_some(char* data, std::size_t size) override {
        for (;;) {
            const ssize_t n = ::recv(fd_, data, size, 0);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            if (errno == ECONNRESET) return std::size_t{0};
            return Err(os_error_text(errno));
        }
    }

    std::intptr_t native_handle() const override { return fd_; }

    // Wakes a recv blocked in another thread. The descriptor stays open until the destructor, so
    // its number cannot be reused under that reader.
    void interrupt() override { ::shutdown(fd_, SHUT_RDWR); }

private:
    int fd_;
    std::string buf_;
};

}  // namespace

// Prefers XDG_RUNTIME_DIR, but only if it is a directory of this user closed to everyone else;
// otherwise it falls back silently to one under /tmp, where failing the same tests is an error.
Result<std::filesystem::path> runtime_dir() {
    const uid_t uid = ::geteuid();
    if (auto xdg = env("XDG_RUNTIME_DIR"); xdg && !xdg->empty()) {
        struct stat st {};
        if (::stat(xdg->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0) {
            return std::filesystem::path(*xdg);
        }
    }
    std::string dir = "/tmp/qavix-" + std::to_string(uid);
    // An existing directory is fine at this point, because the checks below judge it just like a
    // new one.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return Err("Cannot create runtime directory " + dir + ": " + os_error_text(errno));
    }
    struct stat st {};
    // Anyone can create names in /tmp, so lstat looks at the entry itself and a symbolic link
    // fails the directory test.
    if (::lstat(dir.c_str(), &st) != 0) return Err("Cannot inspect runtime directory " + dir + ": " + os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return Err("Runtime directory " + dir + " is not a directory");
    if (st.st_uid != uid) return Err("Runtime directory " + dir + " is owned by another user");
    // Any group or other permission counts: 0700 passes, while 0755 leaves 055 and is refused.
    if ((st.st_mode & 077) != 0) {
        return Err("Runtime directory " + dir + " is open to other users (mode " + octal_mode(st.st_mode) + ")");
    }
    return std::filesystem::path(dir);
}

Result<std::string> endpoint_path() {
    if (auto name = env("QAVIX_PIPE_NAME")) {
        // A name with a slash is a complete path and is used unchanged, without creating or
        // checking the runtime directory.
        if (name->find('/') != std::string::npos) return *name;
        auto dir = runtime_dir();
        if (!dir) return Err(dir.error());
        return (*dir / *name).string();
    }
    auto dir = runtime_dir();
    if (!dir) return Err(dir.error());
    return (*dir / ("qavix-" + user_name())).string();
}

Result<std::unique_ptr<ClientConnection>> connect_endpoint(const std::string& path) {
    sockaddr_un addr{};
    if (!fill_address(path, addr)) return Err(os_error_text(ENAMETOOLONG));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err(os_error_text(errno));
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        ::close(fd);
        return Err(os_error_text(err));
    }
    // Nothing is written before the server is known to be the user's own
    // daemon (or root's): a socket of another user, set up where the client
    // looks, would otherwise receive the secrets the client sends.
    std::uint32_t server_uid = 0;
    if (!peer_uid_of(fd, server_uid)) {
        const int err = errno;
        ::close(fd);
        return Err("Cannot tell who serves " + path + ": " + os_error_text(err));
    }
    const auto own = static_cast<std::uint32_t>(::geteuid());
    // The counterpart of peer_permitted on the daemon's side: the same user or root.
    if (server_uid != own && server_uid != 0) {
        ::close(fd);
        return Err("Refusing to talk to " + path + ": it is served by uid " + std::to_string(server_uid) +
                   ", not by you (uid " + std::to_string(own) + ")");
    }
    // From here the connection object closes fd; the earlier exits had to do it themselves.
    std::unique_ptr<ClientConnection> conn = std::make_unique<SocketClient>(fd);
    return conn;
}

}  // namespace qavix::platform
