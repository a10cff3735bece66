// Who is at the other end of a loopback TCP connection. The local ceremony
// server serves only the daemon's own user: its page carries the ceremony's
// wrapping key, and its callback decides which passkey wraps the master key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qavix::platform {

// One accepted connection, both ends as the server sees them. Addresses are
// in network byte order; an IPv4 address fills the first 4 bytes.
struct LoopbackConnection {
    bool v6 = false;
    std::array<std::uint8_t, 16> peer_address{};
    std::uint16_t peer_port = 0;
    std::array<std::uint8_t, 16> local_address{};
    std::uint16_t local_port = 0;

    std::size_t address_size() const { return v6 ? 16 : 4; }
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
