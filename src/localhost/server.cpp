#include "localhost/server.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "json/value.hpp"
#include "localhost/auth_page.hpp"
#include "platform/crypto.hpp"
#include "platform/loopback_peer.hpp"
#include "platform/listen.hpp"
#include "util/log.hpp"
#include "util/log_throttle.hpp"

namespace qavix::localhost {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

auto logger() { return log::get("qavix_daemon::localhost"); }

constexpr std::chrono::seconds kReadTimeout{30};
constexpr std::chrono::milliseconds kShutdownGrace{1000};
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// Connections one peer (one user) may hold open at once; a browser opens a
// handful. More are closed at once, so that no other user can take up the
// daemon's descriptors while a ceremony waits.
constexpr std::size_t kMaxConnectionsPerPeer = 16;
constexpr std::chrono::seconds kLogPeriod{10};
// Answers other than the page: no other site frames them either.
constexpr const char* kPlainCsp = "frame-ancestors 'none'";

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// application/json, or any application/*+json, parameters ignored.
bool is_json_content_type(std::string_view content_type) {
    const std::string mime = lower(trim(content_type.substr(0, content_type.find(';'))));
    if (mime == "application/json") return true;
    return mime.rfind("application/", 0) == 0 && mime.size() > 17 && mime.compare(mime.size() - 5, 5, "+json") == 0;
}

RouteResult text_answer(unsigned status, std::string body) {
    RouteResult r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::move(body);
    return r;
}

}  // namespace

// ---- channel and server state ----

using Channel = asio::experimental::concurrent_channel<void(error_code, std::string)>;

struct CallbackChannel {
    explicit CallbackChannel(const asio::any_io_executor& ex) : channel(ex, 1) {}
    Channel channel;
};

// The sending end: used at most once; dropped unused, it closes the channel
// so the waiting side learns that no result will come.
class Sender {
public:
    explicit Sender(std::shared_ptr<CallbackChannel> c) : chan_(std::move(c)) {}
    Sender(Sender&& o) noexcept : chan_(std::move(o.chan_)) {}
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
        if (chan_) chan_->channel.close();
    }
    void send(std::string payload) {
        // Capacity one and a single send: there is always room. A receiver
        // that is gone makes the send fail, which is of no consequence.
        chan_->channel.try_send(error_code{}, std::move(payload));
        chan_.reset();
    }

private:
    std::shared_ptr<CallbackChannel> chan_;
};

// One accepted connection.
struct Connection {
    explicit Connection(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    bool permitted = false;  // the peer is the daemon's own user (or root)
    bool busy = false;       // a request has been read and is not yet answered
    std::string peer;        // who the peer is, as the log names it
};

struct ServerCore : std::enable_shared_from_this<ServerCore> {
    ServerCore(asio::strand<asio::any_io_executor> s, Secret p, std::string csp, std::shared_ptr<CallbackChannel> c)
        : strand(std::move(s)), grace(strand), verdict_wait(strand), page(std::move(p)), page_csp(std::move(csp)),
          sender(Sender(std::move(c))) {}

    asio::strand<asio::any_io_executor> strand;
    // 127.0.0.1, and [::1] where the host has an IPv6 loopback.
    std::vector<tcp::acceptor> acceptors;
    asio::steady_timer grace;
    // The connection that delivered the result waits on it for the verdict.
    asio::steady_timer verdict_wait;
    const Secret page;  // holds the wrapping key; written to sockets from here
    const std::string page_csp;
    std::uint16_t port = 0;

    std::mutex sender_mu;
    std::optional<Sender> sender;

    // Touched only on the strand.
    bool stopping = false;
    bool delivered = false;  // the ceremony's result has been handed over
    std::optional<Status> verdict;  // the handler's, on the delivered result
    std::set<std::shared_ptr<Connection>> connections;
    std::map<std::string, std::size_t> open_per_peer;
    LogThrottle refusal_log{kLogPeriod};
    LogThrottle accept_log{kLogPeriod};

    void deliver(std::string payload) {
        delivered = true;
        std::lock_guard<std::mutex> lock(sender_mu);
        if (!sender) return;  // an earlier callback already delivered
        Sender taken = std::move(*sender);
        sender.reset();
        taken.send(std::move(payload));
        logger()->info("Received WebAuthn callback from browser");
    }

    void request_shutdown() {
        asio::post(strand, [self = shared_from_this()] { self->stop(); });
    }

    void give_verdict(Status v) {
        asio::post(strand, [self = shared_from_this(), v = std::move(v)]() mutable {
            if (!self->verdict) self->verdict = std::move(v);
            self->verdict_wait.cancel();
        });
    }

    // No request is answered from here on: idle kept-alive connections close
    // at once (a browser would otherwise send the next ceremony's request to
    // this one), and one that is being answered closes after its answer, or
    // after a short grace.
    void stop() {
        if (stopping) return;
        stopping = true;
        verdict_wait.cancel();  // a page still waiting hears that none will come
        error_code ignored;
        for (auto& acceptor : acceptors) acceptor.close(ignored);
        bool busy = false;
        for (const auto& c : connections) {
            if (c->busy) {
                busy = true;
            } else {
                c->stream.socket().close(ignored);
            }
        }
        if (!busy) return;
        grace.expires_after(kShutdownGrace);
        grace.async_wait([self = shared_from_this()](error_code) {
            for (const auto& c : self->connections) {
                error_code ec;
                c->stream.socket().close(ec);
            }
        });
    }
};

// ---- routing ----

bool host_allowed(std::string_view host_header, std::uint16_t port) {
    const std::string host = lower(trim(host_header));
    const std::string suffix = ":" + std::to_string(port);
    return host == "localhost" + suffix || host == "127.0.0.1" + suffix;
}

RouteResult verdict_answer(unsigned status, const Status& verdict) {
    auto v = json::Value::object();
    v.set("ok", verdict.ok());
    if (!verdict) v.set("error", verdict.error());
    RouteResult r;
    r.status = status;
    r.content_type = "application/json";
    r.body = json::to_compact(v);
    return r;
}

RouteResult route_request(std::string_view method, std::string_view target, std::string_view host,
                          std::string_view content_type, std::string_view body, std::uint16_t port) {
    if (!host_allowed(host, port)) return text_answer(403, "Forbidden");

    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/") {
        if (method != "GET") {
            RouteResult r = text_answer(405, "");
            r.allow = "GET";
            return r;
        }
        RouteResult r;
        r.content_type = "text/html; charset=utf-8";
        r.serves_page = true;
        return r;
    }
    if (path == "/callback") {
        if (method != "POST") {
            RouteResult r = text_answer(405, "");
            r.allow = "POST";
            return r;
        }
        if (!is_json_content_type(content_type))
            return text_answer(415, "Expected request with `Content-Type: application/json`");
        auto parsed = json::parse(body);
        if (!parsed) return text_answer(400, "Failed to parse the request body as JSON: " + parsed.error());

        const json::Value* payload = parsed->is_object() ? parsed->find("payload") : nullptr;
        if (payload == nullptr || !payload->is_string() || payload->as_string().empty())
            return verdict_answer(400, Err("The request holds no payload"));
        RouteResult r;
        r.content_type = "application/json";
        r.payload = payload->as_string();
        return r;
    }
    return text_answer(404, "Not Found");
}

// ---- connections ----

namespace {

using tuple_awaitable_t = asio::as_tuple_t<asio::use_awaitable_t<>>;
constexpr tuple_awaitable_t kTuple{};

// The body is written from where it is (the page from the server's own
// buffer), not copied into the response.
using Response = http::response<http::span_body<const char>>;

Response make_response(const ServerCore& core, const RouteResult& r, unsigned version, bool keep_alive) {
    Response res;
    res.version(version);
    res.result(static_cast<http::status>(r.status));
    res.set(http::field::server, "qavix");
    if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
    if (!r.allow.empty()) res.set(http::field::allow, r.allow);
    // The page carries the ceremony's wrapping key: keep it out of caches,
    // Referer headers and frames of other sites.
    res.set(http::field::cache_control, "no-store");
    res.set("Content-Security-Policy", r.serves_page ? core.page_csp : std::string(kPlainCsp));
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
    res.set("X-Content-Type-Options", "nosniff");
    const std::string_view body = r.serves_page ? core.page.view() : std::string_view(r.body);
    res.body() = boost::beast::span<const char>(body.data(), body.size());
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
}

// Writes one answer; false when the connection should end.
asio::awaitable<bool> answer(const ServerCore& core, beast::tcp_stream& stream, const RouteResult& r,
                             unsigned version, bool keep_alive) {
    auto res = make_response(core, r, version, keep_alive);
    auto [ec, n] = co_await http::async_write(stream, res, kTuple);
    co_return !ec && keep_alive;
}

// The delivered result's verdict: what the handler said, or (the server
// stopped, or no handler came) that the ceremony ended without one.
asio::awaitable<RouteResult> await_verdict(ServerCore& core) {
    if (!core.verdict && !core.stopping) {
        // Bounded anyway: an untaken ceremony stops its server after its wait.
        core.verdict_wait.expires_after(std::chrono::seconds(callback_wait_seconds()) + kReadTimeout);
        co_await core.verdict_wait.async_wait(kTuple);
    }
    if (!core.verdict) co_return verdict_answer(200, Err("The ceremony ended without a verdict; see the terminal"));
    co_return verdict_answer(200, *core.verdict);
}

// Who holds the connecting socket, and whether it is the daemon's own user
// (or root).
platform::PeerVerdict peer_of(const tcp::socket& socket) {
    error_code remote_ec, local_ec;
    const auto remote = socket.remote_endpoint(remote_ec);
    const auto local = socket.local_endpoint(local_ec);
    if (remote_ec || local_ec || remote.address().is_v4() != local.address().is_v4())
        return {false, "an unknown peer"};
    platform::LoopbackConnection c;
    c.v6 = remote.address().is_v6();
    if (c.v6) {
        c.peer_address = remote.address().to_v6().to_bytes();
        c.local_address = local.address().to_v6().to_bytes();
    } else {
        const auto peer = remote.address().to_v4().to_bytes();
        const auto own = local.address().to_v4().to_bytes();
        std::copy(peer.begin(), peer.end(), c.peer_address.begin());
        std::copy(own.begin(), own.end(), c.local_address.begin());
    }
    c.peer_port = remote.port();
    c.local_port = local.port();
    return platform::loopback_peer_verdict(c);
}

void log_refusal(ServerCore& core, const std::string& what) {
    const auto held = core.refusal_log.tick();
    if (!held) return;
    if (*held == 0) {
        logger()->warn("{}", what);
    } else {
        logger()->warn("{} ({} more refusals since the last report)", what, *held);
    }
}

asio::awaitable<void> serve_connection(std::shared_ptr<ServerCore> core, std::shared_ptr<Connection> conn) {
    beast::tcp_stream& stream = conn->stream;
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kMaxHeaderBytes);
        parser.body_limit(kMaxBodyBytes);
        stream.expires_after(kReadTimeout);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
        if (core->stopping) break;  // a stopped server answers no new request
        const bool too_large = ec == http::error::body_limit || ec == http::error::header_limit;
        if (ec && !too_large) break;
        conn->busy = true;

        // Another user's request is refused before anything else looks at it.
        RouteResult routed;
        unsigned version = 11;
        bool keep_alive = false;
        if (!conn->permitted) {
            routed = text_answer(403, "Forbidden");
        } else if (too_large) {
            routed = text_answer(ec == http::error::body_limit ? 413 : 431, "Request too large");
        } else {
            const auto& req = parser.get();
            routed = route_request(req.method_string(), req.target(), req[http::field::host],
                                   req[http::field::content_type], req.body(), core->port);
            if (routed.payload && core->delivered) {
                routed = verdict_answer(409, Err("This ceremony has been answered already"));
            } else if (routed.payload) {
                core->deliver(std::move(*routed.payload));
                routed = co_await await_verdict(*core);
            }
            version = req.version();
            // Once the result is in, the ceremony is over: the answer ends
            // the connection, and so does every answer while stopping.
            keep_alive = req.keep_alive() && !core->stopping && !core->delivered;
        }
        stream.expires_after(kReadTimeout);
        const bool more = co_await answer(*core, stream, routed, version, keep_alive);
        conn->busy = false;
        if (!more || core->stopping) break;
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
    core->connections.erase(conn);
    if (auto it = core->open_per_peer.find(conn->peer); it != core->open_per_peer.end() && --it->second == 0)
        core->open_per_peer.erase(it);
}

asio::awaitable<void> accept_loop(std::shared_ptr<ServerCore> core, std::size_t which) {
    for (;;) {
        auto [ec, socket] = co_await core->acceptors[which].async_accept(kTuple);
        if (core->stopping) break;
        if (ec) {
            if (ec == asio::error::operation_aborted) break;
            // Out of descriptors and the like: pause, then accept again.
            if (auto held = core->accept_log.tick()) {
                logger()->warn("Localhost server accept failed: {}{}", platform::error_text(ec),
                               *held == 0 ? std::string()
                                          : " (" + std::to_string(*held) + " more since the last report)");
            }
            asio::steady_timer pause(core->strand, std::chrono::milliseconds(100));
            co_await pause.async_wait(kTuple);
            continue;
        }
        const auto verdict = peer_of(socket);
        std::size_t& open = core->open_per_peer[verdict.who];
        if (open >= kMaxConnectionsPerPeer) {
            log_refusal(*core, "Refused a loopback connection from " + verdict.who + ": " +
                                   std::to_string(open) + " of its connections are open");
            error_code ignored;
            socket.close(ignored);
            continue;
        }
        if (!verdict.permitted) log_refusal(*core, "Refused a loopback connection from " + verdict.who);
        ++open;
        auto conn = std::make_shared<Connection>(std::move(socket));
        conn->permitted = verdict.permitted;
        conn->peer = verdict.who;
        core->connections.insert(conn);
        asio::co_spawn(core->strand, serve_connection(core, conn), asio::detached);
    }
}

}  // namespace

// ---- handle ----

LocalServer::LocalServer(std::string url, std::shared_ptr<CallbackChannel> receiver, std::shared_ptr<ServerCore> core)
    : url_(std::move(url)), receiver_(std::move(receiver)), core_(std::move(core)), executor_(core_->strand) {}

LocalServer::LocalServer(LocalServer&& o) noexcept
    : url_(std::move(o.url_)), receiver_(std::move(o.receiver_)), core_(std::move(o.core_)),
      executor_(o.executor_) {}

LocalServer& LocalServer::operator=(LocalServer&& o) noexcept {
    if (this != &o) {
        shutdown();
        url_ = std::move(o.url_);
        receiver_ = std::move(o.receiver_);
        core_ = std::move(o.core_);
        executor_ = o.executor_;
    }
    return *this;
}

LocalServer::~LocalServer() { shutdown(); }

std::uint16_t LocalServer::port() const { return core_ ? core_->port : 0; }

asio::any_io_executor LocalServer::executor() const { return executor_; }

void LocalServer::finish(const Status& verdict) {
    if (core_) core_->give_verdict(verdict);
    shutdown();
}

void LocalServer::shutdown() {
    if (core_) {
        core_->request_shutdown();
        core_.reset();
    }
}

Result<LocalServer> start_local_server_on(const asio::any_io_executor& ex, std::uint16_t port, std::string_view mode,
                                          std::string_view challenge_b64, std::string_view prf_salt_b64,
                                          std::string_view wrapping_key_hex,
                                          const std::optional<std::string>& credential_id) {
    auto channel = std::make_shared<CallbackChannel>(ex);
    const std::string nonce = crypto::random_hex(16);
    Secret page = render_auth_page(mode, challenge_b64, prf_salt_b64, wrapping_key_hex, credential_id, nonce);
    auto core = std::make_shared<ServerCore>(asio::make_strand(ex), std::move(page), auth_page_csp(nonce), channel);

    // The page is opened as http://localhost, which a browser may reach on
    // either loopback address: both must be this server's, or another
    // user's program could answer on the one left free.
    const auto failed = [](const std::string& address, const error_code& ec) {
        return Err("Failed to bind " + address + " \u2014 is another qavix unlock running? (" +
                   platform::error_text(ec) + ")");
    };
    tcp::acceptor& v4 = core->acceptors.emplace_back(core->strand);
    error_code ec = platform::listen_on(v4, tcp::endpoint(asio::ip::address_v4::loopback(), port));
    if (ec) return failed("127.0.0.1:" + std::to_string(port), ec);
    core->port = v4.local_endpoint(ec).port();

    const std::string v6_address = "[::1]:" + std::to_string(core->port);
    tcp::acceptor v6(core->strand);
    ec = platform::listen_on(v6, tcp::endpoint(asio::ip::address_v6::loopback(), core->port), true);
    if (ec && !platform::address_unavailable(ec)) {
        error_code ignored;
        v4.close(ignored);
        return failed(v6_address, ec);
    }
    const std::string bound = "127.0.0.1:" + std::to_string(core->port);
    if (ec) {
        logger()->info("Localhost WebAuthn server started on {} (this host has no IPv6 loopback)", bound);
    } else {
        core->acceptors.push_back(std::move(v6));
        logger()->info("Localhost WebAuthn server started on {} and {}", bound, v6_address);
    }

    std::string url = "http://localhost:" + std::to_string(core->port);
    for (std::size_t i = 0; i < core->acceptors.size(); ++i)
        asio::co_spawn(core->strand, accept_loop(core, i), asio::detached);
    return LocalServer(std::move(url), std::move(channel), std::move(core));
}

Result<LocalServer> start_local_server(const asio::any_io_executor& ex, std::string_view mode,
                                       std::string_view challenge_b64, std::string_view prf_salt_b64,
                                       std::string_view wrapping_key_hex,
                                       const std::optional<std::string>& credential_id) {
    return start_local_server_on(ex, kPort, mode, challenge_b64, prf_salt_b64, wrapping_key_hex, credential_id);
}

asio::awaitable<Result<std::string>> wait_for_callback(LocalServer& server, std::uint64_t seconds) {
    using namespace asio::experimental::awaitable_operators;
    std::shared_ptr<CallbackChannel> channel = server.receiver_;
    if (!channel) co_return Err("Server channel closed unexpectedly");
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    timer.expires_after(std::chrono::seconds(seconds));
    auto outcome = co_await (channel->channel.async_receive(kTuple) || timer.async_wait(kTuple));
    if (outcome.index() == 1) {
        co_return Err("Timed out after " + std::to_string(seconds) + "s waiting for browser authentication");
    }
    auto& [ec, payload] = std::get<0>(outcome);
    if (ec) co_return Err("Server channel closed unexpectedly");
    co_return std::move(payload);
}

std::uint64_t callback_wait_seconds() {
    // Test knob: lets the browser tests see the time-out without waiting two minutes.
    const char* text = std::getenv("QAVIX_LOCAL_TIMEOUT_SECS");
    if (text == nullptr) return kCallbackWaitSeconds;
    const std::string_view v(text);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n == 0 || n > 3600) return kCallbackWaitSeconds;
    return n;
}

// ---- pending slot ----

namespace {

struct PendingSlot {
    std::mutex mu;
    std::optional<PendingLocal> value;
    std::uint64_t generation = 0;  // which ceremony an expiry timer belongs to
    std::shared_ptr<asio::steady_timer> expiry;
};

// Never destroyed: a ceremony still pending at exit must not outlive the
// runtime its server belongs to.
PendingSlot& pending_slot() {
    static PendingSlot* slot = new PendingSlot;
    return *slot;
}

// A ceremony whose client never came back for it: stop its server, so the
// port is free for the next one.
void expire_pending(std::uint64_t generation, std::uint64_t seconds) {
    std::optional<PendingLocal> expired;
    {
        auto& slot = pending_slot();
        std::lock_guard<std::mutex> lock(slot.mu);
        if (slot.generation != generation || !slot.value) return;
        expired.swap(slot.value);
        slot.expiry.reset();
    }
    expired->server.shutdown();
    logger()->info("Pending local ceremony expired after {}s; its server is stopped", seconds);
}

}  // namespace

void store_pending_local(PendingLocal pending) {
    const std::uint64_t seconds = callback_wait_seconds();
    auto timer = std::make_shared<asio::steady_timer>(pending.server.executor(), std::chrono::seconds(seconds));
    std::optional<PendingLocal> previous;
    std::shared_ptr<asio::steady_timer> previous_timer;
    std::uint64_t generation = 0;
    {
        auto& slot = pending_slot();
        std::lock_guard<std::mutex> lock(slot.mu);
        previous.swap(slot.value);
        previous_timer = std::move(slot.expiry);
        slot.value.emplace(std::move(pending));
        slot.expiry = timer;
        generation = ++slot.generation;
    }
    timer->async_wait([generation, seconds](error_code ec) {
        if (!ec) expire_pending(generation, seconds);
    });
    if (previous_timer) previous_timer->cancel();
    if (previous) previous->server.shutdown();
}

std::optional<PendingLocal> take_pending_local() {
    auto& slot = pending_slot();
    std::shared_ptr<asio::steady_timer> timer;
    std::optional<PendingLocal> out;
    {
        std::lock_guard<std::mutex> lock(slot.mu);
        out.swap(slot.value);
        timer = std::move(slot.expiry);
    }
    if (timer) timer->cancel();
    return out;
}

}  // namespace qavix::localhost
