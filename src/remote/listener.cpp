// The TCP accept loop and one task per connection. Every connection runs on
// its own strand, together with a watchdog that closes the socket when the
// peer takes too long to send a complete line or to take a response.
#include "remote/listener.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "audit/audit.hpp"
#include "handlers/dispatcher.hpp"
#include "ipc/lines.hpp"
#include "platform/crypto.hpp"
#include "platform/listen.hpp"
#include "remote/remote.hpp"
#include "util/log.hpp"
#include "util/log_throttle.hpp"
#include "util/task_group.hpp"

namespace qavix::remote {

namespace asio = boost::asio;
using ipc::LineFramer;
using asio::awaitable;
using asio::ip::tcp;
using audit::AuditResult;
using audit::EventType;
using Clock = std::chrono::steady_clock;

namespace {

// Serves the remote request protocol over TCP when the configuration enables it. The accept loop
// turns a connection away on the open count, on earlier wrong tokens or on the rate limit, in that
// order, and otherwise starts a task for it in the task group. That task feeds received bytes to a
// line framer, hands each whole line to answer_line and writes the answer before it takes the next
// line. ListenerState is shared by the loop and the connections, so a wrong token noted in one
// connection affects later accepts from the same address. Failures end in a log line in the serve_
// wrappers.
auto logger() { return log::get("qavix_daemon::remote"); }

using platform::error_text;

struct Peer {
    std::string address;   // what the rate limit counts
    std::string identity;  // address and port, for logs and audit records
};

// The IPv6 scope is taken out of the address before it is printed and goes to client_identity
// separately. The address is then cut from the finished identity at its last colon, so it has the
// same spelling that handle_remote_connection gets when it makes the same cut.
Peer peer_of(const tcp::endpoint& ep) {
    auto addr = ep.address();
    std::uint32_t zone = 0;
    if (addr.is_v6()) {
        auto v6 = addr.to_v6();
        zone = static_cast<std::uint32_t>(v6.scope_id());
        v6.scope_id(0);
        addr = v6;
    }
    const std::string ip = addr.to_string();
    Peer p;
    p.identity = client_identity(ip, ep.port(), zone);
    p.address = p.identity.substr(0, p.identity.rfind(':'));
    return p;
}

// The text is taken by value so that it lives in this coroutine's frame until the handler has
// finished.
awaitable<protocol::Response> dispatch_to_handlers(std::string text) {
    co_return co_await handlers::handle_request(text);
}

struct ListenerState {
    RemoteConfig config;
    Limits limits;
    RateLimiter limiter;
    TokenGuard tokens;
    LogThrottle refusal_log{std::chrono::seconds(10)};
    Dispatch dispatch;
    // Raised by the accept loop and lowered by OpenSlot as connections end on their own strands,
    // hence atomic.
    std::atomic<std::size_t> open{0};
    TaskGroup* tasks = nullptr;  // the listener's and its connections'; outlives them

    // The limiter reads the member config, not the parameter c, which has been moved from by then.
    // This works because config is declared before limiter; keep that order.
    ListenerState(RemoteConfig c, Limits l, TaskGroup* group)
        : config(std::move(c)), limits(l), limiter(config.max_connections_per_minute),
          dispatch(&dispatch_to_handlers), tasks(group) {}
};

// Counts a connection as open for as long as its task lives.
class OpenSlot {
public:
    // Takes over a count that the accept loop has already added; the constructor adds nothing.
    // Copying is deleted because a second destructor would subtract the same connection twice.
    explicit OpenSlot(std::shared_ptr<ListenerState> s) : state_(std::move(s)) {}
    OpenSlot(const OpenSlot&) = delete;
    OpenSlot& operator=(const OpenSlot&) = delete;
    ~OpenSlot() { state_->open.fetch_sub(1); }

private:
    std::shared_ptr<ListenerState> state_;
};

// One connection's socket and its deadline. Touched only on the connection's strand.
struct Connection {
    tcp::socket socket;
    asio::steady_timer timer;
    // Looked at by the watchdog only while paused is false.
    Clock::time_point deadline{};
    std::chrono::seconds idle;
    bool paused = true;
    bool done = false;
    // Set before the watchdog closes the socket, so that the read or write which then fails can be
    // reported as a timeout and not as a network error.
    bool timed_out = false;

    // The timer takes its executor from the member socket, since s has been moved from. The socket
    // must therefore stay declared before the timer.
    Connection(tcp::socket s, std::chrono::seconds idle_timeout)
        : socket(std::move(s)), timer(socket.get_executor()), idle(idle_timeout) {}

    // The peer has `idle` from now to complete what we wait for.
    void arm() {
        // The timer itself is not touched: the watchdog wakes at the older time, sees the later
        // deadline and sleeps again.
        deadline = Clock::now() + idle;
        paused = false;
    }
    // The daemon itself is working on a request: no time limit.
    void pause() { paused = true; }
    // The done flag is set before the timer is cancelled, so the woken watchdog sees it and
    // returns, letting go of its share of the connection. Errors are ignored because the watchdog
    // may have closed the socket already.
    void finish() {
        done = true;
        boost::system::error_code ec;
        timer.cancel();
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }
};

// While paused the watchdog sleeps a whole period at a time, so a deadline set
// later is never earlier than the timer it is sleeping on.
awaitable<void> watchdog(std::shared_ptr<Connection> c) {
    boost::system::error_code ec;
    for (;;) {
        if (c->done) co_return;
        if (c->paused) {
            // With an idle time of 30 s, a sleep begun at 0 ends at 30. If arm() runs at 12, the
            // deadline is 42; the wake at 30 finds it not yet due and sleeps on until 42.
            c->timer.expires_after(c->idle);
        } else if (c->deadline <= Clock::now()) {
            c->timed_out = true;
            // Closing the socket makes a pending read or write complete with an error, which is
            // how the connection's coroutine gets to know.
            c->socket.close(ec);
            co_return;
        } else {
            c->timer.expires_at(c->deadline);
        }
        // The wait's result is not examined: whether the timer ran out or was cancelled, the loop
        // decides afresh from the flags.
        co_await c->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// Serves request lines until the peer closes, a read fails, the peer is too
// slow or sends an over-long line. A write failure is the task's error.
awaitable<Status> handle_remote_connection(std::shared_ptr<ListenerState> state, tcp::socket socket,
                                           std::string identity) {
    // Declared first, so the slot is given back after the other locals are gone, also when an
    // exception leaves the coroutine.
    OpenSlot slot(state);
    audit::record(EventType::ClientConnect, AuditResult::Success, {.client_id = identity});
    // Shared with the watchdog, which may still be asleep when this coroutine returns.
    auto conn = std::make_shared<Connection>(std::move(socket), state->limits.idle_timeout);
    // The watchdog gets the socket's strand, the one this coroutine runs on, so the plain flags in
    // Connection need no lock.
    asio::co_spawn(conn->socket.get_executor(), watchdog(conn), asio::detached);

    // The peer has the idle time from connect, and then from each answered
    // line, to send a whole line.
    conn->arm();
    LineFramer framer(state->limits.max_line_bytes, /*check_utf8=*/false);
    // Must match Peer::address: wrong tokens are noted under this key, and the accept loop asks
    // about refusals under that one.
    const std::string address = identity.substr(0, identity.rfind(':'));
    std::size_t bad_tokens = 0;
    Secret line;
    Secret chunk;  // the bytes read may hold secret values
    chunk.resize(8192);
    Status outcome;
    for (;;) {
        // Buffered lines are taken before the socket is read again, so several requests arriving
        // in one chunk are answered one after another, in order.
        const LineFramer::Next next = framer.next(line);
        if (next == LineFramer::Next::TooLong) {
            audit::record(EventType::InvalidRequest, AuditResult::Failure,
                          {.error = "Request line too long", .client_id = identity});
            logger()->warn("Request line too long from {}; closing the connection", identity);
            const std::string response = line_too_long_response();
            conn->arm();
            boost::system::error_code ec;
            // A failed write is ignored here, as the connection is about to be closed anyway. The
            // outcome stays a success, and no connection error is logged.
            co_await asio::async_write(conn->socket, asio::buffer(response),
                                       asio::redirect_error(asio::use_awaitable, ec));
            audit::record(EventType::ClientDisconnect, AuditResult::Success, {.client_id = identity});
            break;
        }
        if (next == LineFramer::Next::End) {
            audit::record(EventType::ClientDisconnect, AuditResult::Success, {.client_id = identity});
            break;
        }
        if (next == LineFramer::Next::NeedMore) {
            // No re-arming here: bytes without a line feed buy no time.
            boost::system::error_code ec;
            const std::size_t n = co_await conn->socket.async_read_some(
                asio::buffer(chunk.data(), chunk.size()), asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::eof) {
                // The end of the stream does not leave the loop directly: the framer is told, and
                // next() settles what is still buffered before it reports End.
                framer.end_of_stream();
                continue;
            }
            if (ec) {
                if (conn->timed_out) {
                    logger()->warn("Remote connection from {} timed out", identity);
                } else {
                    logger()->error("Remote read error from {}: {}", identity, error_text(ec));
                }
                audit::record(EventType::ClientDisconnect, AuditResult::Success, {.client_id = identity});
                break;
            }
            // Only the first n bytes are fresh; the rest of the chunk may hold data from earlier
            // reads.
            framer.feed(chunk.view().substr(0, n));
            continue;
        }

        conn->pause();
        LineAnswer answer = co_await answer_line(std::move(line), state->config, identity, state->dispatch);
        // A reference, so that the wipe after the write clears the string inside answer and not a
        // copy of it.
        std::string& response = answer.line;
        // A wrong token keeps the connection, up to the third; an address
        // that keeps guessing is refused for a minute.
        bool close_after = false;
        if (answer.bad_token) {
            ++bad_tokens;
            // Two counts run side by side: the guard's, kept by address across connections, and
            // bad_tokens, which belongs to this connection and is not reset by a good request.
            // Either one can close the connection.
            const bool refused = state->tokens.note_failure(address, Clock::now());
            close_after = refused || bad_tokens >= TokenGuard::kPerConnection;
            // Logged only when this connection's first wrong token meets the refusal, as when
            // earlier connections used up the address's tries. On a later one, the closing message
            // below gives the count.
            if (refused && bad_tokens == 1)
                logger()->warn("Too many wrong tokens from {}; refused for a minute", address);
        }
        // Ends the pause, so a peer that does not take its answer is cut off by the watchdog too.
        conn->arm();
        boost::system::error_code ec;
        co_await asio::async_write(conn->socket, asio::buffer(response),
                                   asio::redirect_error(asio::use_awaitable, ec));
        // Comes before the error check so that the answer is wiped after a failed write as well.
        crypto::wipe(response);  // it may hold a revealed value
        if (ec) {
            const std::string why = conn->timed_out ? std::string("write timed out") : error_text(ec);
            outcome = Err(why);
            break;
        }
        // Tested after the write, so the peer still receives the answer to its last wrong token.
        if (close_after) {
            logger()->warn("Closing the connection from {} after {} wrong token(s)", identity, bad_tokens);
            audit::record(EventType::ClientDisconnect, AuditResult::Success, {.client_id = identity});
            break;
        }
        conn->arm();  // the time for the next line starts now
    }
    conn->finish();
    co_return outcome;
}

struct BindAddress {
    std::string host;
    std::string port;
};

// The last colon separates the port, so an IPv6 host keeps its own: "[::1]:7000" gives "[::1]" and
// "7000", and the brackets are then dropped because the resolver wants the bare address.
Result<BindAddress> split_bind_addr(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return Err("invalid socket address");
    BindAddress b{text.substr(0, colon), text.substr(colon + 1)};
    if (b.host.size() >= 2 && b.host.front() == '[' && b.host.back() == ']') {
        b.host = b.host.substr(1, b.host.size() - 2);
    }
    // The digit and length tests run before std::stoul, which therefore cannot throw: at most
    // 99999 reaches the comparison. Port 0 is accepted and lets the system choose.
    if (b.port.empty() || b.port.find_first_not_of("0123456789") != std::string::npos || b.port.size() > 5 ||
        std::stoul(b.port) > 65535) {
        return Err("invalid port value");
    }
    return b;
}

// The address is a reference used across suspensions, so the caller must keep the string alive;
// run_remote_listener does so through its state.
awaitable<Result<tcp::acceptor>> bind_listener(const std::string& bind_addr) {
    auto ex = co_await asio::this_coro::executor;
    auto where = split_bind_addr(bind_addr);
    if (!where) co_return Err(where.error());
    tcp::resolver resolver(ex);
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(where->host, where->port,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Err(error_text(ec));
    if (results.empty()) co_return Err("could not resolve to any address");
    std::string last_error = "could not resolve to any address";
    // The first resolved endpoint that can be listened on wins, and the others are not tried. If
    // none can, the error is that of the last attempt.
    for (const auto& entry : results) {
        const tcp::endpoint ep = entry.endpoint();
        tcp::acceptor acceptor(ex);
        const boost::system::error_code e = platform::listen_on(acceptor, ep);
        if (e) {
            last_error = error_text(e);
            continue;
        }
        co_return Result<tcp::acceptor>(std::move(acceptor));
    }
    co_return Err(last_error);
}

void on_connection_end(const std::string& identity, std::exception_ptr ep, const Status& s) {
    if (ep) {
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            logger()->error("Remote connection error from {}: {}", identity, e.what());
        } catch (...) {
            logger()->error("Remote connection error from {}: unknown failure", identity);
        }
        return;
    }
    if (!s) logger()->error("Remote connection error from {}: {}", identity, s.error());
}

// Catches everything, so that one connection's failure ends as a log line and not as an exception
// in the task group. The identity is copied into the call because it is needed again afterwards.
awaitable<void> serve_connection(std::shared_ptr<ListenerState> state, tcp::socket socket, std::string identity) {
    std::exception_ptr failure;
    Status s;
    try {
        s = co_await handle_remote_connection(state, std::move(socket), identity);
    } catch (...) {
        failure = std::current_exception();
    }
    on_connection_end(identity, failure, s);
}

awaitable<Status> run_remote_listener(std::shared_ptr<ListenerState> state) {
    if (!state->config.token) co_return Err("Remote listener enabled but no token configured");
    if (!usable_token(state->config.token)) co_return Err("Remote listener enabled but its token is blank");
    auto bound = co_await bind_listener(state->config.bind_addr);
    if (!bound) co_return Err(bound.error());
    tcp::acceptor acceptor = std::move(*bound);
    auto ex = co_await asio::this_coro::executor;

    boost::system::error_code ec;
    const std::string local = peer_of(acceptor.local_endpoint(ec)).identity;
    logger()->info("Remote listener started on {}", local);
    audit::record(EventType::DaemonStart, AuditResult::Success, {.client_id = "remote:" + local});

    asio::steady_timer backoff(ex);
    for (;;) {
        // A socket's executor is fixed when it is built, so the new strand has to be in place
        // before the accept.
        tcp::socket socket(asio::make_strand(ex));
        co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // An aborted accept means that the listener was cancelled, which counts as a normal
            // end.
            if (ec == asio::error::operation_aborted) co_return Status{};
            logger()->error("Remote accept error: {}", error_text(ec));
            // Out of descriptors and the like: give the system a moment.
            backoff.expires_after(std::chrono::milliseconds(100));
            co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        // The peer may have gone between the accept and this call; such a socket is dropped
        // without a log line.
        const tcp::endpoint remote = socket.remote_endpoint(ec);
        if (ec) {
            socket.close(ec);
            continue;
        }
        const Peer peer = peer_of(remote);
        // Only this loop raises the count, one connection at a time, so it cannot pass the limit
        // between this test and the increment below.
        if (state->open.load() >= state->limits.max_connections) {
            logger()->warn("Too many remote connections; closing the connection from {}", peer.identity);
            audit::record(EventType::AuthFailure, AuditResult::Failure,
                          {.error = "Too many connections", .client_id = peer.identity});
            socket.close(ec);
            continue;
        }
        if (state->tokens.refused(peer.address, Clock::now())) {
            // The refusal is logged only when tick() returns a value, which tells how many were
            // held back: 4 adds "(4 more refusals since the last report)".
            if (auto held = state->refusal_log.tick()) {
                logger()->warn("Refused a connection from {}: too many wrong tokens{}", peer.identity,
                               *held == 0 ? std::string()
                                          : " (" + std::to_string(*held) + " more refusals since the last report)");
            }
            socket.close(ec);
            continue;
        }
        // Asked last, so connections turned away above never reach the rate limiter.
        if (!state->limiter.admit(peer.address, Clock::now())) {
            logger()->warn("Rate limit exceeded for {}", peer.identity);
            audit::record(EventType::AuthFailure, AuditResult::Failure,
                          {.error = "Rate limit exceeded", .client_id = peer.identity});
            socket.close(ec);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        // Counted before the task is spawned, so the next accept sees this connection even if its
        // task has not started yet.
        state->open.fetch_add(1);
        auto conn_ex = socket.get_executor();
        std::string identity = peer.identity;
        // The lambda captures this iteration's locals by reference, so spawn() has to call it
        // before the iteration ends. The coroutine takes its parameters by value and owns them
        // from then on.
        state->tasks->spawn(conn_ex, [&](TaskGroup::Task&) { return serve_connection(state, std::move(socket), identity); });
    }
}

void on_listener_end(std::exception_ptr ep, const Status& s) {
    if (ep) {
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            logger()->error("Remote listener error: {}", e.what());
        } catch (...) {
            logger()->error("Remote listener error: unknown failure");
        }
        return;
    }
    if (!s) logger()->error("Remote listener error: {}", s.error());
}

// A listener that cannot start or that fails is logged here, and the exception goes no further.
awaitable<void> serve_listener(std::shared_ptr<ListenerState> state) {
    std::exception_ptr failure;
    Status s;
    try {
        s = co_await run_remote_listener(std::move(state));
    } catch (...) {
        failure = std::current_exception();
    }
    on_listener_end(failure, s);
}

}  // namespace

// Returns before the address is bound, so a bad address or a missing token shows up in the log and
// not to the caller.
void start_remote_listener_if_enabled(TaskGroup& tasks) {
    RemoteConfig config = load_remote_config();
    if (!config.enabled) return;
    auto state = std::make_shared<ListenerState>(std::move(config), limits_from_env(), &tasks);
    tasks.spawn(tasks.executor(), [&](TaskGroup::Task&) { return serve_listener(std::move(state)); });
}

}  // namespace qavix::remote
