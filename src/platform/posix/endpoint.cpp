// The daemon's local endpoint: a Unix domain stream socket in a private
// per-user directory, served only to peers of the same user (or root).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/platform.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace qavix::platform {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// A response line longer than this is refused by the client.
constexpr std::size_t kMaxClientLine = std::size_t{512} * 1024 * 1024;

std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
    return ec.message();
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

std::string octal_mode(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// Whether a daemon answers on `path`. A full backlog also means it is alive.
bool endpoint_answers(const sockaddr_un& addr) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int err = errno;
    ::close(fd);
    return rc == 0 || err == EAGAIN || err == EINPROGRESS;
}

bool peer_uid_of(int fd, std::uint32_t& uid) {
#if defined(__linux__)
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    uid = cred.uid;
    return true;
#else
    uid_t u = 0;
    gid_t g = 0;
    if (::getpeereid(fd, &u, &g) != 0) return false;
    uid = u;
    return true;
#endif
}

class SocketStream final : public Stream {
public:
    explicit SocketStream(local::socket sock) : sock_(std::move(sock)) {}

    asio::awaitable<Result<std::size_t>> read_some(char* data, std::size_t size) override {
        auto [ec, n] = co_await sock_.async_read_some(asio::buffer(data, size), kAwait);
        if (!ec) co_return n;
        // A peer that went away counts as the end of its stream.
        if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
            co_return std::size_t{0};
        }
        co_return Err(error_text(ec));
    }

    asio::awaitable<Status> write_all(std::string_view data) override {
        auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()), kAwait);
        if (ec) co_return Err(error_text(ec));
        co_return Status{};
    }

    void close() override {
        boost::system::error_code ignored;
        sock_.shutdown(local::socket::shutdown_both, ignored);
        sock_.close(ignored);
    }

private:
    local::socket sock_;
};

class SocketListener final : public EndpointListener {
public:
    SocketListener(local::acceptor acceptor, std::string path, dev_t dev, ino_t ino)
        : acceptor_(std::move(acceptor)), path_(std::move(path)), dev_(dev), ino_(ino) {}

    ~SocketListener() override {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        // Remove the socket file only while it is still ours.
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_) {
            ::unlink(path_.c_str());
        }
    }

    asio::awaitable<Result<std::unique_ptr<Stream>>> accept() override {
        const std::uint32_t own = ::geteuid();
        for (;;) {
            auto [ec, sock] = co_await acceptor_.async_accept(kAwait);
            if (ec) {
                if (!transient(ec)) co_return Err(error_text(ec));
                // Out of descriptors or a client that gave up: note it, breathe, go on.
                log::get("qavix_daemon::ipc")->error("Connect error: {}", error_text(ec));
                asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(50));
                co_await pause.async_wait(kAwait);
                continue;
            }
            std::uint32_t peer = 0;
            if (!peer_uid_of(sock.native_handle(), peer)) {
                log::get("qavix_daemon::ipc")->warn("Refused a connection whose peer could not be identified");
                continue;
            }
            if (!peer_permitted(peer, own)) {
                log::get("qavix_daemon::ipc")->warn("Refused a connection from uid {}", peer);
                continue;
            }
            std::unique_ptr<Stream> stream = std::make_unique<SocketStream>(std::move(sock));
            co_return std::move(stream);
        }
    }

private:
    static bool transient(const boost::system::error_code& ec) {
        if (ec.category() != boost::system::system_category()) return false;
        switch (ec.value()) {
            case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EPROTO:
                return true;
            default:
                return false;
        }
    }

    local::acceptor acceptor_;
    std::string path_;
    dev_t dev_;
    ino_t ino_;
};

class SocketClient final : public ClientConnection {
public:
    explicit SocketClient(int fd) : fd_(fd) {}
    ~SocketClient() override { ::close(fd_); }

    Status write_all(std::string_view data) override {
        while (!data.empty()) {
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

    Result<std::string> read_line() override {
        std::size_t scanned = 0;
        for (;;) {
            auto lf = buf_.find('\n', scanned);
            if (lf != std::string::npos) {
                std::string line = buf_.substr(0, lf + 1);
                buf_.erase(0, lf + 1);
                return line;
            }
            scanned = buf_.size();
            if (buf_.size() > kMaxClientLine) return Err("Response line too long");
            char chunk[65536];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == ECONNRESET) n = 0;
                else return Err(os_error_text(errno));
            }
            if (n == 0) {
                std::string rest = std::move(buf_);
                buf_.clear();
                return rest;
            }
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buf_;
};

}  // namespace

bool peer_permitted(std::uint32_t peer_uid, std::uint32_t own_uid) {
    return peer_uid == own_uid || peer_uid == 0;
}

Result<std::filesystem::path> runtime_dir() {
    const uid_t uid = ::geteuid();
    if (auto xdg = env("XDG_RUNTIME_DIR"); xdg && !xdg->empty()) {
        struct stat st {};
        if (::stat(xdg->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0) {
            return std::filesystem::path(*xdg);
        }
    }
    std::string dir = "/tmp/qavix-" + std::to_string(uid);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return Err("Cannot create runtime directory " + dir + ": " + os_error_text(errno));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return Err("Cannot inspect runtime directory " + dir + ": " + os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return Err("Runtime directory " + dir + " is not a directory");
    if (st.st_uid != uid) return Err("Runtime directory " + dir + " is owned by another user");
    if ((st.st_mode & 077) != 0) {
        return Err("Runtime directory " + dir + " is open to other users (mode " + octal_mode(st.st_mode) + ")");
    }
    return std::filesystem::path(dir);
}

Result<std::string> endpoint_path() {
    if (auto name = env("QAVIX_PIPE_NAME")) {
        if (name->find('/') != std::string::npos) return *name;
        auto dir = runtime_dir();
        if (!dir) return Err(dir.error());
        return (*dir / *name).string();
    }
    auto dir = runtime_dir();
    if (!dir) return Err(dir.error());
    return (*dir / ("qavix-" + user_name())).string();
}

Result<std::unique_ptr<EndpointListener>> listen_endpoint(const asio::any_io_executor& ex, const std::string& path) {
    sockaddr_un addr{};
    if (!fill_address(path, addr)) return Err(os_error_text(ENAMETOOLONG));

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        // A running daemon keeps its endpoint; a dead one's socket file is replaced.
        if (endpoint_answers(addr)) return Err(os_error_text(EADDRINUSE));
        ::unlink(path.c_str());
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err(os_error_text(errno));
    const mode_t old_mask = ::umask(0177);
    int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int err = errno;
    ::umask(old_mask);
    if (rc != 0) {
        ::close(fd);
        return Err(os_error_text(err));
    }
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0 || ::lstat(path.c_str(), &st) != 0) {
        err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return Err(os_error_text(err));
    }

    local::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.assign(local(), fd, ec);
    if (ec) {
        ::close(fd);
        ::unlink(path.c_str());
        return Err(error_text(ec));
    }
    std::unique_ptr<EndpointListener> listener =
        std::make_unique<SocketListener>(std::move(acceptor), path, st.st_dev, st.st_ino);
    return listener;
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
    std::unique_ptr<ClientConnection> conn = std::make_unique<SocketClient>(fd);
    return conn;
}

}  // namespace qavix::platform
