// The owner of the connecting end of a loopback TCP connection on Windows:
// the owning process from the TCP table, then its token's user SID, compared
// with this process's (the local system account is allowed too).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/loopback_peer.hpp"

namespace qavix::platform {

namespace {

// Rows of the TCP table of one address family, with their owning processes.
template <class Table>
std::optional<std::vector<unsigned char>> tcp_table(ULONG family) {
    std::vector<unsigned char> buf(64 * 1024);
    // The table can grow between two calls, so each retry adds 4096 bytes to the size the system
    // asked for, and four tries bound the loop. Every other error gives no table at all.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = static_cast<DWORD>(buf.size());
        const DWORD rc = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (rc == ERROR_INSUFFICIENT_BUFFER) {
            buf.resize(size + 4096);
            continue;
        }
        if (rc != NO_ERROR) return std::nullopt;
        return buf;
    }
    return std::nullopt;
}

// The row is seen from the peer's side, so its local port must be the peer's and its remote port
// ours. The table keeps a port in network byte order in the low 16 bits, hence the cast before
// ntohs: 8080 (0x1F90) is stored as 0x901F and swapped back.
bool same_ends(DWORD local_port, DWORD remote_port, const LoopbackConnection& c) {
    return ntohs(static_cast<u_short>(local_port)) == c.peer_port &&
           ntohs(static_cast<u_short>(remote_port)) == c.local_port;
}

// Both ends of a loopback connection are on this machine, so the table can list it twice, once for
// each socket. Comparing both addresses and both ports from the peer's side picks the row of the
// connecting process and not the row of this one.
std::optional<DWORD> owning_pid(const LoopbackConnection& c) {
    if (c.v6) {
        const auto buf = tcp_table<MIB_TCP6TABLE_OWNER_PID>(AF_INET6);
        if (!buf) return std::nullopt;
        // The table is a view into buf, which has to stay alive and unchanged while the rows are
        // read.
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf->data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
            if (same_ends(row.dwLocalPort, row.dwRemotePort, c) &&
                std::memcmp(row.ucLocalAddr, c.peer_address.data(), 16) == 0 &&
                std::memcmp(row.ucRemoteAddr, c.local_address.data(), 16) == 0)
                return row.dwOwningPid;
        }
        return std::nullopt;
    }
    const auto buf = tcp_table<MIB_TCPTABLE_OWNER_PID>(AF_INET);
    if (!buf) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf->data());
    // The row holds IPv4 addresses in network byte order, so the first four bytes of each address
    // are copied as they stand and compared without any swap.
    DWORD peer_addr = 0, local_addr = 0;
    std::memcpy(&peer_addr, c.peer_address.data(), 4);
    std::memcpy(&local_addr, c.local_address.data(), 4);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (row.dwLocalAddr == peer_addr && row.dwRemoteAddr == local_addr &&
            same_ends(row.dwLocalPort, row.dwRemotePort, c))
            return row.dwOwningPid;
    }
    return std::nullopt;
}

// The user SID of a process's token, as bytes.
std::optional<std::vector<unsigned char>> token_user(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
    DWORD size = 0;
    // This first call is expected to fail: it only reports the size needed. If size stays 0, the
    // second call is skipped and the result is empty.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> info(size);
    std::optional<std::vector<unsigned char>> out;
    if (size != 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
        const auto* user = reinterpret_cast<const TOKEN_USER*>(info.data());
        const DWORD len = GetLengthSid(user->User.Sid);
        const auto* bytes = static_cast<const unsigned char*>(user->User.Sid);
        // User.Sid points into info, so the bytes of the SID itself are copied out; a copied
        // pointer would dangle once info is gone.
        out.emplace(bytes, bytes + len);
    }
    CloseHandle(token);
    return out;
}

bool is_local_system(std::vector<unsigned char>& sid) {
    unsigned char system_sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof system_sid;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &size)) return false;
    return EqualSid(sid.data(), system_sid) != FALSE;
}

}  // namespace

// Permits the peer only when each step succeeds: its process is found, both token users are read,
// and the peer's SID equals ours or the local system's. A step that yields nothing ends in a
// refusal, and the text names the process as far as it is known. The lookup reads the table as it
// is now, so it has to run while the peer still holds its socket.
PeerVerdict loopback_peer_verdict(const LoopbackConnection& connection) {
    const auto pid = owning_pid(connection);
    if (!pid) return {false, "a socket no process holds"};
    // The limited query right is enough to open the token for reading, and it is granted for more
    // processes than the full query right.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid);
    if (process == nullptr) return {false, "process " + std::to_string(*pid) + " (its owner cannot be read)"};
    auto peer = token_user(process);
    CloseHandle(process);
    auto own = token_user(GetCurrentProcess());
    if (!peer || !own) return {false, "process " + std::to_string(*pid) + " (its owner cannot be read)"};
    const bool permitted = EqualSid(peer->data(), own->data()) != FALSE || is_local_system(*peer);
    return {permitted, "process " + std::to_string(*pid)};
}

}  // namespace qavix::platform
