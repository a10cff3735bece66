/*
 * Reads a whole file into a string once the opened file has passed checks on type, owner, size
 * and, for one of the two entry points, permission bits. Both entry points share one helper, which
 * opens first and then examines the descriptor, so the file checked is the file read even if the
 * path is swapped meanwhile. Failures come back as message text.
 */
#include "platform/owned_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/os_error.hpp"

namespace qavix::platform {

namespace {

Result<std::string> read_checked(const std::filesystem::path& path, std::size_t max_bytes, bool owner_only) {
    const std::string name = path.string();
    // O_NONBLOCK: a FIFO put in the file's place must not hang the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // Saved at once, since building strings may allocate and change errno.
        const int e = errno;
        if (e == ELOOP) return Err(name + " is a symbolic link; refusing to follow it");
        return Err(os_error_text(e));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Err(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return Err(name + " is not a regular file");
    if (st.st_uid != ::geteuid())
        return Err(name + " is owned by uid " + std::to_string(st.st_uid) + ", not by this user");
    // Any group or other bit refuses the file: 0640 & 077 is 040, so it fails, while 0600 gives 0
    // and passes.
    if (owner_only && (st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return Err(name + " can be read by other users or changed by them (mode " + mode +
                   "): make it readable by you alone (chmod 600)");
    }
    // A file of exactly max_bytes passes.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return Err(name + " is larger than " + std::to_string(max_bytes) + " bytes");
    // The flag was for the open alone; the reads go on in blocking mode.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    std::string out;
    // With the size reserved, a file that does not grow is appended without reallocation, which
    // would free earlier copies unwiped.
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            explicit_bzero(out.data(), out.size());
            return Err(os_error_text(e));
        }
        if (n == 0) break;
        // The file may grow after the check; the bound holds for what is read.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
            explicit_bzero(out.data(), out.size());
            return Err(name + " is larger than " + std::to_string(max_bytes) + " bytes");
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::explicit_bzero(buf, sizeof buf);
    return out;
}

}  // namespace

Result<std::string> read_owned_file(const std::filesystem::path& path, std::size_t max_bytes) {
    return read_checked(path, max_bytes, false);
}

Result<std::string> read_owner_only_file(const std::filesystem::path& path, std::size_t max_bytes) {
    return read_checked(path, max_bytes, true);
}

}  // namespace qavix::platform
