// Payloads in a Redis server, so that several relay instances behind one
// name serve the same ceremonies: the phone's POST may reach one instance and
// the client's polls another. The store talks to Redis from worker threads
// with bounded time-outs; a Redis that is down or slow makes requests fail
// fast as Unavailable (503), and the workers reconnect by themselves.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "relay/store.hpp"
#include "util/result.hpp"

namespace qavix::relay {

struct RedisAddress {
    std::string host;         // empty with a socket path
    int port = 6379;
    std::string socket_path;  // a Unix socket, instead of host and port
    int db = 0;
    std::string user;         // with a password: AUTH user password
    std::string password;
    // For log lines and errors: never holds the password.
    std::string describe() const;
};

// QAVIX_RELAY_STORE: unset, empty or "memory" -> nullopt (memory); otherwise
// "redis://[[user]:password@]host[:port][/db]", "unix://PATH[?db=N]" or the
// absolute path of a Unix socket.
Result<std::optional<RedisAddress>> parse_store_setting(std::string_view text);

struct RedisOptions {
    std::chrono::milliseconds connect_timeout{500};
    std::chrono::milliseconds command_timeout{1000};
    // A request that waited longer than this for a worker is answered Unavailable.
    std::chrono::milliseconds max_wait{2000};
    std::size_t workers = 2;    // each holds its own connection
    std::size_t max_queue = 256;  // requests waiting for a worker
};

// Whether this build carries the Redis backend.
bool redis_supported();

// Starts the workers; they connect on first use (and after each failure,
// with a growing pause). Fails only when this build has no Redis backend.
Result<std::shared_ptr<Store>> make_redis_store(const RedisAddress& address, Limits limits,
                                                RedisOptions options = {});

}  // namespace qavix::relay
