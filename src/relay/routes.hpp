// The relay's HTTP surface, independent of the transport:
//   GET  /                                   a short page saying where ceremonies start
//   GET  /auth.html (+ /auth.js, /auth.css)  the ceremony page
//   POST /api/relay/{s}                      the page delivers the encrypted payload
//   GET  /api/relay/{s}                      the client polls: 404 until delivered
//   GET  /healthz                            200 when the store answers, else 503
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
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

// A request that needs the store; the store's answer makes the reply.
struct Deliver {
    std::string session_id;
    std::string payload;
};
struct Fetch {
    std::string session_id;
};
struct Probe {};
using Action = std::variant<Reply, Deliver, Fetch, Probe>;

// `target` is the request target as received (path and optional query).
// Input that no store would take is answered here.
Action route(const Limits& limits, std::string_view method, std::string_view target, std::string_view body);

Reply reply_to(PutOutcome outcome);
Reply reply_to(const GetOutcome& outcome);
Reply health_reply(const GetOutcome& probe);
// The session a health probe asks for: a valid id no ceremony uses.
std::string_view probe_session();

// The answer to a request whose body is over the limit.
Reply payload_too_large();

// "host:port" or "[v6]:port" from QAVIX_RELAY_ADDR.
struct ListenAddress {
    std::string host;
    std::uint16_t port = 0;
};
Result<ListenAddress> parse_listen_address(std::string_view text);

}  // namespace qavix::relay
