#include "relay/server.hpp"

#include <array>
#include <list>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "util/log.hpp"

namespace qavix::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kDrainLimit = 1024 * 1024;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

auto logger() { return qavix::log::get("qavix_relay::server"); }

}  // namespace

struct Server::Impl {
    asio::io_context& io;
    tcp::acceptor acceptor;
    Store store;
    bool stopping = false;
    // Live connections, so that a stop can close what is left after the grace.
    std::list<beast::tcp_stream*> connections;

    Impl(asio::io_context& io_context, Limits limits) : io(io_context), acceptor(io_context), store(limits) {}
};

namespace {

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
    stream.expires_after(std::chrono::seconds(2));
    std::array<char, 16 * 1024> scratch;
    std::size_t total = 0;
    while (total < kDrainLimit) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), tuple_awaitable);
        if (ec) break;
        total += n;
    }
}

asio::awaitable<void> serve_connection(Server::Impl& impl, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    impl.connections.push_back(&stream);
    auto self = std::prev(impl.connections.end());
    beast::flat_buffer buffer;
    const std::size_t body_limit = impl.store.limits().max_payload;

    while (!impl.stopping) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(body_limit);
        stream.expires_after(kReadTimeout);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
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
        Reply reply = route(impl.store, method, target, req.body(), Clock::now());

        // Only the path is logged: the page's query carries the wrapping key.
        std::string_view path = target.substr(0, target.find_first_of("?#"));
        if (path.substr(0, 11) == "/api/relay/") path = "/api/relay/…";
        // The client polls every second or two: its waiting is not worth a line.
        auto level = reply.status == 404 ? spdlog::level::debug : spdlog::level::info;
        logger()->log(level, "{} {} -> {}", method, path, reply.status);

        bool keep_alive = req.keep_alive() && !impl.stopping;
        bool written = false;
        co_await write_reply(stream, reply, req.version(), keep_alive, req.method() == http::verb::head, written);
        if (!written || !keep_alive) break;
    }

    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
    impl.connections.erase(self);
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::bind(asio::io_context& io, const ListenAddress& address, Limits limits) {
    auto impl = std::make_unique<Impl>(io, limits);
    const std::string where = address.host + ":" + std::to_string(address.port);
    beast::error_code ec;
    auto ip = asio::ip::make_address(address.host, ec);
    if (ec) return Err("Invalid listen address " + where + ": " + ec.message());
    tcp::endpoint endpoint(ip, address.port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return Err("Failed to bind " + where + ": " + ec.message() + " (os error " + std::to_string(ec.value()) +
                   ")");
    }
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const {
    beast::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

Store& Server::store() { return impl_->store; }

asio::awaitable<void> Server::run() {
    Impl& impl = *impl_;
    while (!impl.stopping) {
        auto [ec, socket] = co_await impl.acceptor.async_accept(tuple_awaitable);
        if (ec) {
            if (impl.stopping || ec == asio::error::operation_aborted) break;
            logger()->warn("Accept failed: {}", ec.message());
            continue;
        }
        asio::co_spawn(impl.io, serve_connection(impl, std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> Server::stop(std::chrono::milliseconds grace) {
    Impl& impl = *impl_;
    impl.stopping = true;
    beast::error_code ignored;
    impl.acceptor.close(ignored);

    asio::steady_timer timer(impl.io);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!impl.connections.empty() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(tuple_awaitable);
    }
    // Whatever is left (idle keep-alive connections, slow peers) is cancelled.
    for (auto* stream : impl.connections) stream->cancel();
}

}  // namespace qavix::relay
