// The daemon's local endpoint: a Unix domain stream socket in a private
// per-user directory, served only to peers of the same user (or root).
#include <fcntl.h>
#include <poll.h>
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
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/os_error.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/posix/socket_address.hpp"
#include "util/log.hpp"
#include "util/log_throttle.hpp"

namespace qavix::platform {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

// Opens the listening socket, lets in permitted peers and carries their bytes as coroutines.
// listen_endpoint claims the path and hands the descriptor to a SocketListener, whose accept
// checks each peer's uid before wrapping the connection in a SocketStream. The listener remembers
// the device and inode of its socket file, so its destructor can tell that file from a
// successor's. Asynchronous calls use this token, which returns errors as values, so failures and
// cancellation are handled by explicit checks. The free wait_closed lets a caller notice that a
// peer has hung up while nobody is reading.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
    return ec.message();
}

// Whether a daemon answers on `path`. A full backlog also means it is alive.
bool endpoint_answers(const sockaddr_un& addr) {
    // Non-blocking, so that probing a daemon with a full backlog returns EAGAIN at once instead of
    // waiting for room.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // Kept before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return rc == 0 || err == EAGAIN || err == EINPROGRESS;
}

class SocketStream final : public Stream {
public:
    explicit SocketStream(local::socket sock) : sock_(std::move(sock)) {
        // Asked once, at construction; peer_ stays empty if the system cannot tell.
        std::int64_t pid = 0;
        if (peer_pid_of(sock_.native_handle(), pid)) peer_ = pid;
    }

    std::optional<std::int64_t> peer_process() const override { return peer_; }

    // A result of 0 means the end of the stream, whether the peer closed in order or the
    // connection was reset.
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

    // The shutdown ends the connection for the peer even if another descriptor still refers to the
    // socket. Errors are ignored, since the peer may have gone already.
    void close() override {
        boost::system::error_code ignored;
        sock_.shutdown(local::socket::shutdown_both, ignored);
        sock_.close(ignored);
    }

    asio::awaitable<void> wait_closed() {
        auto state = co_await asio::this_coro::cancellation_state;
        asio::steady_timer timer(sock_.get_executor());
        for (;;) {
            // Readable also means hung up; unread requests or a half-close
            // keep it readable, so look again after a pause.
            auto [ec] = co_await sock_.async_wait(local::socket::wait_read, kAwait);
            // Cancellation arrives as an ordinary error code, so the state has to be asked after
            // each wait.
            if (state.cancelled() != asio::cancellation_type::none) co_return;
            // An aborted wait without cancellation does not prove that the peer left, so that case
            // goes on to the poll below.
            if (ec && ec != asio::error::operation_aborted) co_return;
            pollfd p{sock_.native_handle(), POLLIN, 0};
            // The zero timeout keeps the executor's thread from blocking. POLLIN alone is not the
            // end: a client that only finished sending may still be waiting for its answer.
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) co_return;
            // Unread data would complete the next wait immediately and turn the loop into a busy
            // one. The price is that a hang-up may be noticed up to about 200 ms late.
            timer.expires_after(std::chrono::milliseconds(200));
            auto [timer_ec] = co_await timer.async_wait(kAwait);
            (void)timer_ec;
            if (state.cancelled() != asio::cancellation_type::none) co_return;
        }
    }

private:
    local::socket sock_;
    std::optional<std::int64_t> peer_;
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
        // If another daemon has since bound a new socket at this path, the inode or device differs
        // and its file stays.
        if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_) {
            ::unlink(path_.c_str());
        }
    }

    // Returns only with a permitted peer or a lasting error. A refused connection is closed when
    // `sock` goes out of scope at `continue`, and the loop takes the next one.
    asio::awaitable<Result<std::unique_ptr<Stream>>> accept() override {
        const std::uint32_t own = ::geteuid();
        for (;;) {
            auto [ec, sock] = co_await acceptor_.async_accept(kAwait);
            if (ec) {
                if (!transient(ec)) co_return Err(error_text(ec));
                // Out of descriptors or a client that gave up: note it (at most
                // once per period, as every refusal that clients can provoke),
                // breathe, go on.
                if (auto held = connect_error_log_.tick()) {
                    if (*held == 0)
                        log::get("qavix_daemon::winpipe")->error("Connect error: {}", error_text(ec));
                    else
                        log::get("qavix_daemon::winpipe")
                            ->error("Connect error: {} ({} more since the last report)", error_text(ec), *held);
                }
                // When descriptors run out, the waiting connection stays in the backlog, so
                // retrying without a pause would fail again at once and spin.
                asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(50));
                co_await pause.async_wait(kAwait);
                continue;
            }
            std::uint32_t peer = 0;
            if (!peer_uid_of(sock.native_handle(), peer)) {
                log::get("qavix_daemon::winpipe")->warn("Refused a connection whose peer could not be identified");
                continue;
            }
            if (!peer_permitted(peer, own)) {
                log::get("qavix_daemon::winpipe")->warn("Refused a connection from uid {}", peer);
                continue;
            }
            // Room for a whole piece of a program's output (exec), so writing
            // one seldom waits for the client halfway; best effort.
            const int send_buffer = 1 << 20;
            ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
            std::unique_ptr<Stream> stream = std::make_unique<SocketStream>(std::move(sock));
            co_return std::move(stream);
        }
    }

private:
    // Errors that concern one connection or a passing shortage. Others, such as EBADF, would recur
    // on each try, so they end accept.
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
    LogThrottle connect_error_log_{std::chrono::seconds(10)};
};


}  // namespace

// With own uid 1000, peers 1000 and 0 pass and 1001 is refused; a daemon running as root admits
// root only.
bool peer_permitted(std::uint32_t peer_uid, std::uint32_t own_uid) {
    return peer_uid == own_uid || peer_uid == 0;
}

// Claims `path` and returns a listener that owns both the socket and its file. Once bind has
// succeeded, the failure paths here close the descriptor and remove the file.
Result<std::unique_ptr<EndpointListener>> listen_endpoint(const asio::any_io_executor& ex, const std::string& path) {
    sockaddr_un addr{};
    if (!fill_address(path, addr)) return Err(os_error_text(ENAMETOOLONG));

    struct stat st {};
    // lstat does not follow a symbolic link, and only a socket is ever replaced. A different file
    // at this path stays, and bind then fails with EADDRINUSE.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        // A running daemon keeps its endpoint; a dead one's socket file is replaced.
        if (endpoint_answers(addr)) return Err(os_error_text(EADDRINUSE));
        ::unlink(path.c_str());
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err(os_error_text(errno));
    // Makes bind create the file with mode 0600 (0777 without 0177), so there is no moment when
    // others could connect. The mask belongs to the whole process, so it is restored straight
    // after.
    const mode_t old_mask = ::umask(0177);
    int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int err = errno;
    ::umask(old_mask);
    if (rc != 0) {
        ::close(fd);
        return Err(os_error_text(err));
    }
    // The last lstat records the identity of the file just created, which the listener's
    // destructor compares later.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0 || ::lstat(path.c_str(), &st) != 0) {
        err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return Err(os_error_text(err));
    }

    local::acceptor acceptor(ex);
    boost::system::error_code ec;
    // From a successful assign on, the acceptor owns fd; if it fails, fd must still be closed
    // here.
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

asio::awaitable<void> wait_closed(Stream& stream) {
    if (auto* own = dynamic_cast<SocketStream*>(&stream)) {
        co_await own->wait_closed();
        co_return;
    }
    // A stream of another kind: nothing to watch; wait to be cancelled.
    auto state = co_await asio::this_coro::cancellation_state;
    // The timer exists only to be cancelled: when the hour runs out, the loop arms it again.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (state.cancelled() == asio::cancellation_type::none) {
        timer.expires_after(std::chrono::hours(1));
        auto [ec] = co_await timer.async_wait(kAwait);
        (void)ec;
    }
}

}  // namespace qavix::platform
