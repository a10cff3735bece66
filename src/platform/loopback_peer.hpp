// Who is at the other end of a loopback TCP connection. The local ceremony
// server serves only the daemon's own user: its page carries the ceremony's
// wrapping key, and its callback decides which passkey wraps the master key.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qavix::platform {

// One accepted IPv4 connection, both ends as the server sees them.
struct LoopbackConnection {
    std::array<std::uint8_t, 4> peer_address{};   // in network byte order
    std::uint16_t peer_port = 0;
    std::array<std::uint8_t, 4> local_address{};  // in network byte order
    std::uint16_t local_port = 0;
};

struct PeerVerdict {
    bool permitted = false;
    std::string who;  // for the log: "uid 1000", "an unknown owner", ...
};

// Permitted when the connecting socket belongs to the user running this
// process, or to the administrator. A socket that cannot be found, or that
// no process holds any more, is refused.
PeerVerdict loopback_peer_verdict(const LoopbackConnection& connection);

}  // namespace qavix::platform
