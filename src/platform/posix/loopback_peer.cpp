// The owner of the connecting end of a loopback TCP connection, on Linux from
// the kernel's socket diagnostics (exact lookup of the peer's socket), else
// from /proc/net/tcp and /proc/net/tcp6. Other systems refuse every peer.
#include "platform/loopback_peer.hpp"

#include <unistd.h>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/platform.hpp"

namespace qavix::platform {

namespace {

struct SocketOwner {
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;  // 0: no process holds the socket any more
    bool listening = false;
};

#if defined(__linux__)

constexpr std::uint8_t kTcpListen = 10;

// NLMSG_OK without comparing the unsigned length with the signed `left`
// (the first test makes `left` positive).
bool message_fits(const nlmsghdr* h, int left) {
    return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
           h->nlmsg_len <= static_cast<unsigned>(left);
}

// Asks the kernel for the one TCP socket whose local end is the peer's
// address and whose remote end is ours.
std::optional<SocketOwner> owner_from_sock_diag(const LoopbackConnection& c) {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    timeval tv{};
    tv.tv_sec = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } msg;
    std::memset(&msg, 0, sizeof msg);
    msg.header.nlmsg_len = sizeof msg;
    msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.header.nlmsg_flags = NLM_F_REQUEST;
    msg.header.nlmsg_seq = 1;
    msg.request.sdiag_family = c.v6 ? AF_INET6 : AF_INET;
    msg.request.sdiag_protocol = IPPROTO_TCP;
    msg.request.idiag_states = ~0u;
    msg.request.id.idiag_sport = htons(c.peer_port);
    msg.request.id.idiag_dport = htons(c.local_port);
    std::memcpy(&msg.request.id.idiag_src[0], c.peer_address.data(), c.address_size());
    std::memcpy(&msg.request.id.idiag_dst[0], c.local_address.data(), c.address_size());
    msg.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        ::close(fd);
        return std::nullopt;
    }
    alignas(nlmsghdr) char buf[8192];
    ssize_t n;
    do {
        n = ::recv(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return std::nullopt;

    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); message_fits(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            // ENOENT: there is no such socket (any more). Another error: the
            // diagnostics are unavailable here; try the /proc tables.
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
            const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            if (e->error == -ENOENT) return SocketOwner{0, 0, false};
            return std::nullopt;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
        const auto* r = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        const bool same = r->id.idiag_sport == htons(c.peer_port) && r->id.idiag_dport == htons(c.local_port) &&
                          std::memcmp(&r->id.idiag_src[0], c.peer_address.data(), c.address_size()) == 0 &&
                          std::memcmp(&r->id.idiag_dst[0], c.local_address.data(), c.address_size()) == 0;
        if (!same) return SocketOwner{0, 0, false};
        return SocketOwner{r->idiag_uid, r->idiag_inode, r->idiag_state == kTcpListen};
    }
    return std::nullopt;
}

#endif

// One address of a /proc/net/tcp[6] line ("0100007F:2502") as bytes in
// network order and a port; the kernel prints each 32-bit word in host order.
bool parse_proc_endpoint(const std::string& text, std::array<std::uint8_t, 16>& addr, std::size_t& addr_len,
                         std::uint16_t& port) {
    const auto colon = text.find(':');
    if (colon == std::string::npos || (colon != 8 && colon != 32)) return false;
    addr_len = colon / 2;
    for (std::size_t w = 0; w < colon / 8; ++w) {
        std::uint32_t word = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            const char ch = text[w * 8 + i];
            int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                                      : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
            if (v < 0) return false;
            word = (word << 4) | static_cast<std::uint32_t>(v);
        }
        std::memcpy(&addr[w * 4], &word, 4);
    }
    std::uint32_t p = 0;
    const std::string port_text = text.substr(colon + 1);
    if (port_text.empty() || port_text.size() > 4) return false;
    for (char ch : port_text) {
        int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
        if (v < 0) return false;
        p = (p << 4) | static_cast<std::uint32_t>(v);
    }
    port = static_cast<std::uint16_t>(p);
    return true;
}

// Whether a /proc address is the connection's address: an IPv6 one as it
// is, an IPv4 one plain or IPv4-mapped.
bool same_address(const std::array<std::uint8_t, 16>& addr, std::size_t len, const LoopbackConnection& c,
                  const std::array<std::uint8_t, 16>& want) {
    if (c.v6) return len == 16 && std::memcmp(addr.data(), want.data(), 16) == 0;
    if (len == 4) return std::memcmp(addr.data(), want.data(), 4) == 0;
    static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(addr.data(), kMapped, 12) == 0 && std::memcmp(addr.data() + 12, want.data(), 4) == 0;
}

std::optional<SocketOwner> owner_from_proc(const LoopbackConnection& c) {
    bool any_table = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        if (!in) continue;
        any_table = true;
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits;
            std::uint32_t uid = 0;
            std::string timeout;
            std::uint64_t inode = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode))
                continue;
            std::array<std::uint8_t, 16> laddr{}, raddr{};
            std::size_t llen = 0, rlen = 0;
            std::uint16_t lport = 0, rport = 0;
            if (!parse_proc_endpoint(local, laddr, llen, lport) || !parse_proc_endpoint(remote, raddr, rlen, rport))
                continue;
            if (lport != c.peer_port || rport != c.local_port) continue;
            if (!same_address(laddr, llen, c, c.peer_address) || !same_address(raddr, rlen, c, c.local_address))
                continue;
            return SocketOwner{uid, inode, state == "0A"};
        }
    }
    if (!any_table) return std::nullopt;
    return SocketOwner{0, 0, false};
}

}  // namespace

PeerVerdict loopback_peer_verdict(const LoopbackConnection& connection) {
    std::optional<SocketOwner> owner;
#if defined(__linux__)
    owner = owner_from_sock_diag(connection);
#endif
    if (!owner) owner = owner_from_proc(connection);
    if (!owner) return {false, "an unknown owner (the socket tables cannot be read)"};
    // Without a holder the uid says nothing: a socket closed by its process
    // may be reported as root's.
    if (owner->inode == 0 || owner->listening) return {false, "a socket no process holds"};
    const bool permitted = peer_permitted(owner->uid, static_cast<std::uint32_t>(::geteuid()));
    return {permitted, "uid " + std::to_string(owner->uid)};
}

}  // namespace qavix::platform
