// qavix-relay: the relay site for phone ceremonies. It serves the ceremony
// page and holds each encrypted result until the client fetches it.
// Listens on QAVIX_RELAY_ADDR (default 127.0.0.1:9475); Ctrl-C or SIGTERM stops it.

#include <chrono>
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/platform.hpp"
#include "relay/server.hpp"
#include "util/log.hpp"

namespace {

boost::asio::awaitable<void> stop_on_interrupt(qavix::relay::Server& server) {
    co_await qavix::platform::wait_for_interrupt();
    qavix::log::get("qavix_relay")->info("Shutting down relay");
    co_await server.stop(std::chrono::milliseconds(2000));
}

}  // namespace

int main() {
    qavix::log::init_from_env();
    auto log = qavix::log::get("qavix_relay");

    std::string addr_text = qavix::platform::env("QAVIX_RELAY_ADDR").value_or("");
    if (addr_text.empty()) addr_text = "127.0.0.1:9475";
    auto address = qavix::relay::parse_listen_address(addr_text);
    if (!address) {
        std::fprintf(stderr, "%s\n", address.error().c_str());
        return 1;
    }

    boost::asio::io_context io;
    auto server = qavix::relay::Server::bind(io, *address);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    qavix::relay::Server& srv = **server;
    log->info("Relay listening on {}:{}", address->host, srv.port());

    boost::asio::co_spawn(io, srv.run(), boost::asio::detached);
    boost::asio::co_spawn(io, stop_on_interrupt(srv), boost::asio::detached);
    io.run();
    return 0;
}
