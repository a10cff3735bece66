// The relay's HTTP/1.1 server: one coroutine per connection, bounded reads,
// and a graceful stop (no new connections, a short grace for requests in
// flight, then everything is cancelled).
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "relay/routes.hpp"
#include "relay/store.hpp"
#include "util/result.hpp"

namespace qavix::relay {

class Server {
public:
    // Binds the listening socket; the error names the address and the OS text.
    static Result<std::unique_ptr<Server>> bind(boost::asio::io_context& io, const ListenAddress& address,
                                                Limits limits = {});
    ~Server();

    // The bound port (useful when 0 was asked for).
    std::uint16_t port() const;
    Store& store();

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
