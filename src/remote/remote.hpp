// The remote listener's rules, apart from the sockets: configuration loading,
// client identity, the per-address rate limit and the answer to one line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/response.hpp"
#include "platform/secret.hpp"
#include "remote/records.hpp"

namespace qavix::remote {

// H/.qavix/remote-config.json (development mode and QAVIX_CONFIG_DIR do not
// change it).
std::filesystem::path remote_config_path();

// Never fails: a missing, unreadable or invalid file gives the defaults
// (listener off). Warns when a file holding a token is readable by others.
RemoteConfig load_remote_config();

// Limits that protect the listener from peers that hold memory or sockets.
struct Limits {
    std::size_t max_line_bytes = 1024 * 1024;
    std::chrono::seconds idle_timeout{30};  // waiting for a complete line or a write
    std::size_t max_connections = 256;      // served at the same time
};
// The defaults, with QAVIX_REMOTE_IDLE_TIMEOUT_SECS and
// QAVIX_REMOTE_MAX_CONNECTIONS applied when they hold positive numbers.
Limits limits_from_env();

// "192.168.1.20:53114", "[::1]:53114", "[fe80::1%2]:53114".
std::string client_identity(std::string_view ip, std::uint16_t port, std::uint32_t zone = 0);

// Connections accepted per peer address in any 60-second window. Keyed by the
// address alone: a new source port is the same peer.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    explicit RateLimiter(std::uint32_t per_minute) : per_minute_(per_minute) {}
    // Records and admits a connection at `now`, or refuses it (not recorded).
    bool admit(const std::string& address, Clock::time_point now);

private:
    std::uint32_t per_minute_;
    std::mutex mu_;
    std::map<std::string, std::vector<Clock::time_point>> table_;
};

// Wrong tokens. One connection may send three: the third closes it. An
// address that sent more than ten in the last minute is refused for the
// minute that follows.
class TokenGuard {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kPerConnection = 3;
    static constexpr std::size_t kPerMinute = 10;

    // Whether connections from the address are refused at `now`.
    bool refused(const std::string& address, Clock::time_point now);
    // Records a wrong token from the address; true when the address is
    // refused from now on.
    bool note_failure(const std::string& address, Clock::time_point now);

private:
    struct Record {
        std::vector<Clock::time_point> failures;  // within the last minute
        Clock::time_point refused_until{};
    };
    std::mutex mu_;
    std::map<std::string, Record> table_;
};

// The dispatcher the listener hands permitted requests to.
using Dispatch = std::function<boost::asio::awaitable<protocol::Response>(std::string request_text)>;

// The response line (with its line feed) for one request line from the peer
// named `client_id`, with its audit events (wrong tokens audited at most once
// every ten seconds, with the number held back), and whether the token was
// wrong.
struct LineAnswer {
    std::string line;
    bool bad_token = false;
};
boost::asio::awaitable<LineAnswer> answer_line(Secret line, const RemoteConfig& config, std::string client_id,
                                               Dispatch dispatch);

// A token that is missing or only white space opens nothing.
bool usable_token(const std::optional<std::string>& token);

// The error line for a request line longer than the limit.
std::string line_too_long_response();

}  // namespace qavix::remote
