// qavix-relay: the relay site for phone ceremonies. It serves the ceremony
// page and holds each encrypted result until the client fetches it.
// Listens on QAVIX_RELAY_ADDR (default 127.0.0.1:9475) and keeps payloads in
// memory, or in Redis with QAVIX_RELAY_STORE; Ctrl-C or SIGTERM stops it.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/platform.hpp"
#include "relay/redis_store.hpp"
#include "relay/server.hpp"
#include "util/log.hpp"

namespace {

// Holds the server by reference across both waits, so the server has to outlive io.run(), as it
// does in main.
boost::asio::awaitable<void> stop_on_interrupt(qavix::relay::Server& server) {
    co_await qavix::platform::wait_for_interrupt();
    qavix::log::get("qavix_relay")->info("Shutting down relay");
    co_await server.stop(std::chrono::milliseconds(2000));
}

// A positive count from the environment, or the default when unset.
bool count_setting(const char* name, std::size_t& value) {
    // Unset and empty count alike: `value` keeps the default its struct came with.
    std::string text = qavix::platform::env(name).value_or("");
    if (text.empty()) return true;
    std::size_t parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // from_chars stops at the first character that is no digit, so "12abc" parses as 12 and only
    // the `end` test refuses it. A number too large for size_t sets `ec`, "-5" fails because the
    // type is unsigned, and "0" needs its own test. `value` is untouched in all these cases.
    if (ec != std::errc() || end != text.data() + text.size() || parsed == 0) {
        std::fprintf(stderr, "Invalid %s '%s': expected a positive whole number\n", name, text.c_str());
        return false;
    }
    value = parsed;
    return true;
}

}  // namespace

// Settings are read and checked before the store is made, and the store before the port is bound,
// so a bad setting ends the process with 1 before it listens. Exit code 0 means that the event
// loop ran to its end.
int main() {
    qavix::log::init_from_env();
    auto log = qavix::log::get("qavix_relay");
    // The Redis client writes to its socket itself: a server that went away
    // must be an error, not a signal that ends the relay.
    qavix::platform::ignore_write_signals();

    std::string addr_text = qavix::platform::env("QAVIX_RELAY_ADDR").value_or("");
    if (addr_text.empty()) addr_text = "127.0.0.1:9475";
    auto address = qavix::relay::parse_listen_address(addr_text);
    if (!address) {
        std::fprintf(stderr, "%s\n", address.error().c_str());
        return 1;
    }

    qavix::relay::Limits limits;
    qavix::relay::ServerOptions options;
    // The chain stops at the first bad setting, so one message is printed per start.
    if (!count_setting("QAVIX_RELAY_MAX_PENDING", limits.max_sessions) ||
        !count_setting("QAVIX_RELAY_MAX_PENDING_TOTAL", limits.max_total_sessions) ||
        !count_setting("QAVIX_RELAY_MAX_PENDING_PER_CLIENT", limits.max_per_client) ||
        !count_setting("QAVIX_RELAY_MAX_CONNECTIONS", options.max_connections) ||
        !count_setting("QAVIX_RELAY_MAX_CONNECTIONS_PER_CLIENT", options.max_connections_per_client)) {
        return 1;
    }
    options.client_header = qavix::platform::env("QAVIX_RELAY_CLIENT_HEADER").value_or("");
    auto proxies = qavix::relay::parse_proxy_addresses(qavix::platform::env("QAVIX_RELAY_TRUSTED_PROXIES").value_or(""));
    if (!proxies) {
        std::fprintf(stderr, "%s\n", proxies.error().c_str());
        return 1;
    }
    options.trusted_proxies = std::move(proxies).value();

    auto setting = qavix::relay::parse_store_setting(qavix::platform::env("QAVIX_RELAY_STORE").value_or(""));
    if (!setting) {
        std::fprintf(stderr, "%s\n", setting.error().c_str());
        return 1;
    }
    std::shared_ptr<qavix::relay::Store> store;
    std::string store_text = "memory";
    // Two layers: the outer result tells whether the text was valid, the inner one whether a Redis
    // server was named at all. An empty inner value selects the memory store.
    if (*setting) {
        auto redis = qavix::relay::make_redis_store(**setting, limits);
        if (!redis) {
            std::fprintf(stderr, "%s\n", redis.error().c_str());
            return 1;
        }
        store = std::move(*redis);
        store_text = "Redis at " + (*setting)->describe();
    } else {
        store = std::make_shared<qavix::relay::MemoryStore>(limits);
    }

    boost::asio::io_context io;
    // `options` is not moved in, since the log lines below still read it.
    auto server = qavix::relay::Server::bind(io, *address, store, options);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    qavix::relay::Server& srv = **server;
    log->info("Relay listening on {}:{}", address->host, srv.port());
    log->info("Payloads kept in {}; at most {} connections at once", store_text, srv.max_connections());
    if (options.client_header.empty()) {
        // The total also caps a single client: with 50 per client and 20 in total, the line says
        // 20.
        log->info("Each client address: at most {} connections and {} waiting payloads",
                  std::min(options.max_connections_per_client, srv.max_connections()), limits.max_per_client);
    } else {
        // Loopback comes first whatever is configured; one proxy p gives "loopback peers, p".
        std::string from = "loopback peers";
        for (const auto& proxy : options.trusted_proxies) from += ", " + proxy;
        log->info("Client addresses taken from the {} header of {}; each: at most {} waiting payloads",
                  options.client_header, from, limits.max_per_client);
    }

    // Spawning only queues the two coroutines; they start inside io.run().
    boost::asio::co_spawn(io, srv.run(), boost::asio::detached);
    boost::asio::co_spawn(io, stop_on_interrupt(srv), boost::asio::detached);
    // Returns once no work is left. The wait for the interrupt is such work, so the relay stays up
    // until that wait ends.
    io.run();
    return 0;
}
