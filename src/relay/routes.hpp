// The relay's HTTP surface, independent of the transport:
//   GET  /auth.html (+ /auth.js, /auth.css)  the ceremony page
//   POST /api/relay/{s}                      the page delivers the encrypted payload
//   GET  /api/relay/{s}                      the client polls: 404 until delivered
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/store.hpp"
#include "util/result.hpp"

namespace qavix::relay {

struct Reply {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

// `target` is the request target as received (path and optional query).
Reply route(Store& store, std::string_view method, std::string_view target, std::string_view body,
            Clock::time_point now);

// The answer to a request whose body is over the limit.
Reply payload_too_large();

// "host:port" or "[v6]:port" from QAVIX_RELAY_ADDR.
struct ListenAddress {
    std::string host;
    std::uint16_t port = 0;
};
Result<ListenAddress> parse_listen_address(std::string_view text);

}  // namespace qavix::relay
