// The relay's HTTP/1.1 server: one coroutine per connection, bounded reads,
// a cap on connections held at once, a pause after a failed accept, and a
// graceful stop (no new connections, a short grace for requests in flight,
// then everything is cancelled).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "relay/routes.hpp"
#include "relay/store.hpp"
#include "util/result.hpp"

namespace qavix::relay {

struct ServerOptions {
    // Connections served at once; more wait in the listen queue. The cap is
    // lowered to fit the process's descriptor limit.
    std::size_t max_connections = 512;
    // Connections one client address may hold at once; more from it are
    // closed at once, so that one address cannot take every slot.
    std::size_t max_connections_per_client = 32;
    // Behind a proxy: the request header the proxy puts the client's address
    // in (e.g. X-Real-IP, or X-Forwarded-For, of which the last entry is
    // taken). Only a header the operator's own proxy sets may be named. It is
    // honoured only on connections from a trusted proxy (below); those are
    // not capped per address, and their deliveries count against the address
    // in the header. Empty: the peer's address.
    std::string client_header;
    // Besides loopback peers, the addresses of the proxies whose header is
    // honoured (as parse_proxy_addresses gives them).
    std::vector<std::string> trusted_proxies;
};

// The client address a request is counted against, given the value of the
// configured header (when there is one and the request carries it): the
// header's last comma-separated entry when the peer is a trusted proxy,
// else the peer's address.
std::string client_address(const ServerOptions& options, std::string_view peer,
                           std::optional<std::string_view> header_value);
// Whether `peer` may name the client in the header: a loopback address or
// one of the trusted proxies.
bool trusted_proxy(const ServerOptions& options, std::string_view peer);
// QAVIX_RELAY_TRUSTED_PROXIES: IP addresses separated by commas (and
// spaces), in their canonical text form; an error names what is not one.
Result<std::vector<std::string>> parse_proxy_addresses(std::string_view text);

class Server {
public:
    // Binds the listening socket; the error names the address and the OS text.
    static Result<std::unique_ptr<Server>> bind(boost::asio::io_context& io, const ListenAddress& address,
                                                std::shared_ptr<Store> store, ServerOptions options = {});
    ~Server();

    // The bound port (useful when 0 was asked for).
    std::uint16_t port() const;
    Store& store();
    // The connection cap in force (after fitting the descriptor limit).
    std::size_t max_connections() const;

    // Accepts and serves until stop() is called.
    boost::asio::awaitable<void> run();
    // Stops accepting; connections get `grace` to finish, then are closed.
    boost::asio::awaitable<void> stop(std::chrono::milliseconds grace);

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qavix::relay
