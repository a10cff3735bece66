// The remote listener's records: its configuration file and one request line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "protocol/request.hpp"
#include "util/result.hpp"

namespace qavix::remote {

// remote-config.json. The member initialisers are the configuration used when
// the file is missing, unreadable or invalid (listener off).
struct RemoteConfig {
    bool enabled = false;
    std::string bind_addr = "127.0.0.1:9473";
    std::optional<std::string> token;  // absent: none configured
    std::uint32_t max_connections_per_minute = 10;
    std::vector<std::string> allowed_methods = protocol::default_remote_methods();  // status, list, run
};

// Every member but `token` is required; unknown members are ignored, a
// repeated member is an error. Errors carry the reader's position suffix.
Result<RemoteConfig> parse_remote_config(std::string_view text);

// One request line from a remote client.
struct RemoteRequest {
    std::string token;
    json::Value request;  // any JSON value; normally a request envelope
};

// Parses a line after trimming surrounding (Unicode) white space.
Result<RemoteRequest> parse_remote_request(std::string_view line);
// The same without trimming.
Result<RemoteRequest> parse_remote_request_exact(std::string_view text);

}  // namespace qavix::remote
