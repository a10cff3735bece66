/*
 * Carries HTTP over TCP with Boost.Asio coroutines. Server::run() accepts sockets, counts them
 * against the overall and per-peer caps and spawns serve_connection(), which loops over read,
 * route(), perform() and write_reply() until the connection ends and gives its place back. The
 * state in Server::Impl has no lock, so run(), stop() and the connections must run on the
 * io_context's single thread; store answers from other threads are posted back there by
 * ask_store(). Call bind() first, then run(); stop() ends the accept loop and gives open
 * connections a grace period.
 */
#include "relay/server.hpp"

#include <algorithm>
#include <array>
#include <list>
#include <string>
#include <type_traits>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/listen.hpp"
#include "platform/platform.hpp"
#include "util/log.hpp"

namespace qavix::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Covers the wait for a request as well as its arrival, so an idle keep-alive connection is closed
// after 30 seconds.
constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kDrainLimit = 1024 * 1024;
// Makes awaited operations return their error code as a value instead of throwing, so that a
// dropped peer reaches the clean-up at the end of serve_connection().
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// After a failed accept (out of descriptors, most often) the loop pauses,
// longer each time up to a second, so that a full table does not spin it.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(50);
constexpr auto kLongestAcceptPause = std::chrono::milliseconds(1000);
constexpr auto kAcceptLogPeriod = std::chrono::seconds(10);
// Descriptors kept free for everything but connections: the listener, the
// event loop, the log, the store's own connections.
constexpr std::size_t kReservedDescriptors = 24;

auto logger() { return qavix::log::get("qavix_relay::server"); }

}  // namespace

// State shared by the accept loop and the connections. These coroutines hold it by reference, so
// the Server has to outlive them.
struct Server::Impl {
    asio::io_context& io;
    tcp::acceptor acceptor;
    std::shared_ptr<Store> store;
    std::size_t max_connections;
    ServerOptions options;
    // Connections held by each peer address (all on the io_context's thread).
    std::unordered_map<std::string, std::size_t> per_peer;
    bool stopping = false;
    // Connections spawned and not yet finished.
    std::size_t active = 0;
    // Live connections, so that a stop can close what is left after the grace.
    std::list<beast::tcp_stream*> connections;
    // The accept loop waits on it while the cap is reached; a connection that
    // ends cancels it.
    asio::steady_timer slot_free;
    LogThrottle accept_log{kAcceptLogPeriod};
    LogThrottle refused_connection_log{kAcceptLogPeriod};
    LogThrottle refused_request_log{kAcceptLogPeriod};
    // The one-time warnings about forwarding headers.
    bool warned_unconfigured = false;
    bool warned_untrusted = false;

    Impl(asio::io_context& io_context, std::shared_ptr<Store> s, std::size_t cap, ServerOptions o)
        : io(io_context),
          acceptor(io_context),
          store(std::move(s)),
          max_connections(cap),
          options(std::move(o)),
          slot_free(io_context) {}
};

namespace {

// For HEAD the length of the body is announced but the body is left out, as HTTP asks; otherwise
// prepare_payload() sets the length from the body.
http::response<http::string_body> to_response(const Reply& reply, unsigned version, bool keep_alive,
                                              bool head) {
    http::response<http::string_body> res;
    res.version(version);
    res.result(static_cast<http::status>(reply.status));
    res.set(http::field::server, "qavix-relay");
    if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) res.set(name, value);
    res.keep_alive(keep_alive);
    if (head) {
        res.content_length(reply.body.size());
    } else {
        res.body() = reply.body;
        res.prepare_payload();
    }
    return res;
}

// ok reports whether the whole reply went out; on false the caller must stop using the connection.
asio::awaitable<void> write_reply(beast::tcp_stream& stream, const Reply& reply, unsigned version, bool keep_alive,
                                  bool head, bool& ok) {
    auto res = to_response(reply, version, keep_alive, head);
    stream.expires_after(kWriteTimeout);
    auto [ec, n] = co_await http::async_write(stream, res, tuple_awaitable);
    ok = !ec;
}

// After refusing a body, reads (a bounded amount of) what the peer is still
// sending, so that closing does not reset the connection before the peer has
// read the refusal.
asio::awaitable<void> drain(beast::tcp_stream& stream) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set once, before the loop, so the 2 seconds bound the whole drain however slowly the bytes
    // trickle in.
    stream.expires_after(std::chrono::seconds(2));
    std::array<char, 16 * 1024> scratch;
    std::size_t total = 0;
    while (total < kDrainLimit) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), tuple_awaitable);
        if (ec) break;
        total += n;
    }
}

// Runs one store call and resumes the calling coroutine on its own executor
// with the answer, whichever thread the store answered on.
template <class T, class Start>
asio::awaitable<T> ask_store(Start start) {
    // The store must call back exactly once: without an answer the coroutine never resumes, and a
    // second one would use a handler already moved from.
    auto ex = co_await asio::this_coro::executor;
    auto initiate = [ex, start = std::move(start)](auto handler) mutable {
        // The completion handler can only be moved, but std::function needs a copyable callable,
        // so the handler sits behind a shared_ptr.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Posting, even when the store answers on this very thread, keeps the coroutine from
        // resuming inside start().
        start([ex, shared](T value) {
            asio::post(ex, [shared, value = std::move(value)]() mutable { std::move (*shared)(std::move(value)); });
        });
    };
    T answer = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(std::move(initiate),
                                                                                       asio::use_awaitable);
    co_return answer;
}

// Turns an action into its reply, asking the store where needed. The action and client are
// parameters held in the coroutine's frame, so the pointers and references the start lambdas
// capture stay valid until the answer is in.
asio::awaitable<Reply> perform(Store& store, Action action, std::string client) {
    if (auto* deliver = std::get_if<Deliver>(&action)) {
        auto start = [&store, deliver, &client](std::function<void(PutOutcome)> done) {
            store.put(std::move(client), std::move(deliver->session_id), std::move(deliver->payload),
                      std::move(done));
        };
        PutOutcome outcome = co_await ask_store<PutOutcome>(std::move(start));
        co_return reply_to(outcome);
    }
    if (auto* fetch = std::get_if<Fetch>(&action)) {
        auto start = [&store, fetch](std::function<void(GetOutcome)> done) {
            store.get(std::move(fetch->session_id), std::move(done));
        };
        GetOutcome outcome = co_await ask_store<GetOutcome>(std::move(start));
        co_return reply_to(outcome);
    }
    if (std::holds_alternative<Probe>(action)) {
        auto start = [&store](std::function<void(GetOutcome)> done) {
            // The probe takes the same way as a real fetch, so with RedisStore it also sees a full
            // queue or a lost connection.
            store.get(std::string(probe_session()), std::move(done));
        };
        GetOutcome outcome = co_await ask_store<GetOutcome>(std::move(start));
        co_return health_reply(outcome);
    }
    co_return std::get<Reply>(std::move(action));
}

std::string held_text(std::size_t held) {
    if (held == 0) return "";
    return " (" + std::to_string(held) + " more since the last report)";
}

// A request's log line. Refusals come in floods when someone misbehaves, so
// they are throttled; a polling client's 404s and everything routine are
// debug lines; deliveries and fetched payloads are worth a line each (the
// per-address caps bound how many there can be).
void log_request(Server::Impl& impl, const std::string& method, std::string_view target, int status,
                 const std::string& client) {
    // Only the path is logged: the page's query carries the wrapping key.
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    const bool api = path.substr(0, 11) == "/api/relay/";
    if (api) path = "/api/relay/…";
    if (status >= 400 && status != 404) {
        if (auto held = impl.refused_request_log.tick(Clock::now()))
            logger()->warn("{} {} from {} -> {}{}", method, path, client, status, held_text(*held));
        return;
    }
    const auto level = api && status == 200 ? spdlog::level::info : spdlog::level::debug;
    logger()->log(level, "{} {} -> {}", method, path, status);
}

// The text is the key for per_peer and for trusted_proxy(). An IPv4 peer on an IPv6 socket shows
// up as a mapped address and is turned back to plain IPv4, so it matches the configured entries
// and counts as one peer. Sockets whose peer is already gone share "unknown".
std::string peer_address(const tcp::socket& socket) {
    beast::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) return "unknown";
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

// The headers proxies put a client's address in.
constexpr std::array<std::string_view, 3> kForwardingHeaders = {"X-Forwarded-For", "X-Real-IP", "Forwarded"};

// The address a request counts against. A request that shows a proxy in
// front while none is configured, or that brings the configured header from
// a peer that is no trusted proxy, makes one warning line for the process.
std::string request_client(Server::Impl& impl, const http::request<http::string_body>& req, const std::string& peer) {
    const ServerOptions& options = impl.options;
    if (options.client_header.empty()) {
        if (!impl.warned_unconfigured) {
            for (auto name : kForwardingHeaders) {
                if (req.find(beast::string_view(name.data(), name.size())) == req.end()) continue;
                impl.warned_unconfigured = true;
                logger()->warn(
                    "A request from {} carries {}: the relay seems to be behind a proxy, but "
                    "QAVIX_RELAY_CLIENT_HEADER is not set, so every client behind it shares the proxy's address "
                    "and its share of waiting payloads. Have the proxy set X-Real-IP and run the relay with "
                    "QAVIX_RELAY_CLIENT_HEADER=X-Real-IP (docs/relay.md); this is said once",
                    peer, name);
                break;
            }
        }
        return peer;
    }
    auto field = req.find(options.client_header);
    if (field == req.end()) return peer;
    const std::string_view value(field->value().data(), field->value().size());
    if (!trusted_proxy(options, peer) && !impl.warned_untrusted) {
        impl.warned_untrusted = true;
        logger()->warn(
            "A request from {} carries {}, but {} is neither a loopback address nor in "
            "QAVIX_RELAY_TRUSTED_PROXIES: the header is ignored and the request counts against {}; this is said once",
            peer, options.client_header, peer, peer);
    }
    return client_address(options, peer, value);
}

// Serves one connection to its end. Each exit from the loop leads to the clean-up below it, which
// undoes the counting done by admit() and run(); a return inside the loop would leak the
// connection's place.
asio::awaitable<void> serve_connection(Server::Impl& impl, tcp::socket socket, std::string peer) {
    beast::tcp_stream stream(std::move(socket));
    // The list holds pointers to streams in coroutine frames, so the entry must go before the
    // frame does. A list keeps self valid while other connections come and go.
    impl.connections.push_back(&stream);
    auto self = std::prev(impl.connections.end());
    // Lives outside the loop because a read may take in the start of the next request, which the
    // next parser has to find here.
    beast::flat_buffer buffer;
    const std::size_t body_limit = impl.store->limits().max_payload;

    while (!impl.stopping) {
        // A parser handles one message, so each request gets a new one; req and target point into
        // it and are used before it goes.
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(body_limit);
        stream.expires_after(kReadTimeout);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
        // The request was not read to its end, so where the next one starts is unknown: the reply
        // says HTTP/1.1 without keep-alive, and the connection closes after draining.
        if (ec == http::error::body_limit) {
            bool written = false;
            co_await write_reply(stream, payload_too_large(), 11, false, false, written);
            if (written) co_await drain(stream);
            break;
        }
        if (ec) break;  // end of stream, time-out, reset or malformed request

        const auto& req = parser.get();
        std::string method(req.method_string());
        std::string_view target(req.target().data(), req.target().size());
        std::string client = request_client(impl, req, peer);
        Action action = route(impl.store->limits(), method, target, req.body());
        Reply reply = co_await perform(*impl.store, std::move(action), client);
        log_request(impl, method, target, reply.status, client);

        bool keep_alive = req.keep_alive() && !impl.stopping;
        bool written = false;
        co_await write_reply(stream, reply, req.version(), keep_alive, req.method() == http::verb::head, written);
        if (!written || !keep_alive) break;
    }

    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
    impl.connections.erase(self);
    --impl.active;
    // The entry is erased at zero, so the map holds only peers with open connections.
    if (auto counted = impl.per_peer.find(peer); counted != impl.per_peer.end() && --counted->second == 0)
        impl.per_peer.erase(counted);
    impl.slot_free.cancel();
}

// Whether a new connection from `peer` is within its share; counts it if so.
bool admit(Server::Impl& impl, const std::string& peer) {
    // Behind a proxy every connection comes from the proxy: the proxy, not
    // this cap, shares its connections out.
    if (!impl.options.client_header.empty() && trusted_proxy(impl.options, peer)) {
        // Still counted, as serve_connection() takes one off at the end for whatever peer it had.
        ++impl.per_peer[peer];
        return true;
    }
    // operator[] adds a missing peer at 0. The cap is at least 1 after bind(), so a new peer is
    // let in and a refusal leaves no entry of 0 behind.
    std::size_t& held = impl.per_peer[peer];
    if (held >= impl.options.max_connections_per_client) {
        if (auto skipped = impl.refused_connection_log.tick(Clock::now()))
            logger()->warn("Refused a connection from {}: it holds {} already{}", peer, held, held_text(*skipped));
        return false;
    }
    ++held;
    return true;
}

}  // namespace

// Loopback counts as a proxy without being configured. The comparison is between texts, which
// works because parse_proxy_addresses() writes its entries in the same form as to_string() gives
// here. A peer that is no address, such as "unknown", does not count.
bool trusted_proxy(const ServerOptions& options, std::string_view peer) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(std::string(peer), ec);
    if (ec) return false;
    if (address.is_loopback()) return true;
    const std::string canonical = address.to_string();
    return std::find(options.trusted_proxies.begin(), options.trusted_proxies.end(), canonical) !=
           options.trusted_proxies.end();
}

std::string client_address(const ServerOptions& options, std::string_view peer,
                           std::optional<std::string_view> header_value) {
    if (options.client_header.empty() || !header_value || !trusted_proxy(options, peer)) return std::string(peer);
    // The last entry is the one the nearest proxy appended; those before it may be whatever the
    // sender wrote. For "a, b" the result is "b".
    const auto comma = header_value->rfind(',');
    std::string_view last = comma == std::string_view::npos ? *header_value : header_value->substr(comma + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
    if (last.empty()) return std::string(peer);
    return std::string(last);
}

// Splits at commas and spaces; the empty piece between the two in "a, b" is skipped. One bad entry
// fails the whole list.
Result<std::vector<std::string>> parse_proxy_addresses(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto end = text.find_first_of(", ");
        const std::string_view item = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (item.empty()) continue;
        beast::error_code ec;
        const auto address = asio::ip::make_address(std::string(item), ec);
        if (ec) return Err("Invalid QAVIX_RELAY_TRUSTED_PROXIES entry '" + std::string(item) + "': not an IP address");
        out.push_back(address.is_v6() && address.to_v6().is_v4_mapped()
                          ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string()
                          : address.to_string());
    }
    return out;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

// Listens but accepts nothing until run(). The host must be an IP address, as no name is looked
// up. On an error the Impl is destroyed and with it the acceptor.
Result<std::unique_ptr<Server>> Server::bind(asio::io_context& io, const ListenAddress& address,
                                             std::shared_ptr<Store> store, ServerOptions options) {
    std::size_t cap = options.max_connections;
    if (auto limit = platform::open_files_limit()) {
        // With a limit of 1024 the room is 1000. Up to 48, taking 24 away would leave little or
        // nothing, so half is used: 40 gives 20.
        std::size_t room = *limit > 2 * kReservedDescriptors ? *limit - kReservedDescriptors : *limit / 2;
        cap = std::min(cap, room);
    }
    cap = std::max<std::size_t>(cap, 1);
    options.max_connections_per_client = std::clamp<std::size_t>(options.max_connections_per_client, 1, cap);
    auto impl = std::make_unique<Impl>(io, std::move(store), cap, std::move(options));
    const std::string where = address.host + ":" + std::to_string(address.port);
    beast::error_code ec;
    auto ip = asio::ip::make_address(address.host, ec);
    if (ec) return Err("Invalid listen address " + where + ": " + ec.message());
    tcp::endpoint endpoint(ip, address.port);
    ec = platform::listen_on(impl->acceptor, endpoint);
    if (ec) return Err("Failed to bind " + where + ": " + platform::error_text(ec));
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// Asks the socket rather than the settings, so it gives the real port when 0 was configured.
std::uint16_t Server::port() const {
    beast::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

Store& Server::store() { return *impl_->store; }

std::size_t Server::max_connections() const { return impl_->max_connections; }

asio::awaitable<void> Server::run() {
    Impl& impl = *impl_;
    asio::steady_timer pause_timer(impl.io);
    std::chrono::milliseconds pause{0};
    while (!impl.stopping) {
        if (impl.active >= impl.max_connections) {
            // Full: further peers wait in the listen queue until one ends.
            impl.slot_free.expires_at(asio::steady_timer::time_point::max());
            co_await impl.slot_free.async_wait(tuple_awaitable);
            continue;
        }
        auto [ec, socket] = co_await impl.acceptor.async_accept(tuple_awaitable);
        if (ec) {
            if (impl.stopping || ec == asio::error::operation_aborted) break;
            // Runs 50, 100, 200, 400, 800, then 1000 ms; a successful accept sets it back to 0.
            pause = std::clamp(pause * 2, std::chrono::milliseconds(kFirstAcceptPause), kLongestAcceptPause);
            if (auto held = impl.accept_log.tick(Clock::now())) {
                if (*held == 0) {
                    logger()->warn("Accept failed: {}; pausing before the next accept", ec.message());
                } else {
                    logger()->warn("Accept failed: {}; pausing before the next accept ({} more failures since the "
                                   "last report)",
                                   ec.message(), *held);
                }
            }
            pause_timer.expires_after(pause);
            co_await pause_timer.async_wait(tuple_awaitable);
            continue;
        }
        pause = std::chrono::milliseconds(0);
        std::string peer = peer_address(socket);
        if (!admit(impl, peer)) {
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        // Raised here and not in the coroutine, so that the next turn of the loop sees the new
        // connection even if it has not started yet.
        ++impl.active;
        asio::co_spawn(impl.io, serve_connection(impl, std::move(socket), std::move(peer)), asio::detached);
    }
}

// Must run on the io_context's thread. Closing the acceptor ends a pending accept with an error,
// and the cancel frees a loop waiting for a place. Connections still open after the grace are
// cancelled and clean up later, so the io_context must keep running after this returns.
asio::awaitable<void> Server::stop(std::chrono::milliseconds grace) {
    Impl& impl = *impl_;
    impl.stopping = true;
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    impl.slot_free.cancel();

    asio::steady_timer timer(impl.io);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // Connections end after their current reply, as stopping clears keep_alive; this looks every
    // 20 ms whether the last one is gone.
    while (impl.active > 0 && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(tuple_awaitable);
    }
    // Whatever is left (idle keep-alive connections, slow peers) is cancelled.
    for (auto* stream : impl.connections) stream->cancel();
}

}  // namespace qavix::relay
