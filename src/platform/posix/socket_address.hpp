// Filling a Unix socket address, and who is at the other end: shared by the
// listening and connecting sides.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace qavix::platform {

inline bool fill_address(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// The process id at the other end of a connected Unix socket (Linux only).
inline bool peer_pid_of(int fd, std::int64_t& pid) {
#if defined(__linux__)
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return false;
    pid = cred.pid;
    return true;
#else
    (void)fd;
    (void)pid;
    return false;
#endif
}

// The uid of the process at the other end of a connected Unix socket.
inline bool peer_uid_of(int fd, std::uint32_t& uid) {
#if defined(__linux__)
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    uid = cred.uid;
    return true;
#else
    uid_t u = 0;
    gid_t g = 0;
    if (::getpeereid(fd, &u, &g) != 0) return false;
    uid = u;
    return true;
#endif
}

}  // namespace qavix::platform
