// Secret files on POSIX: an anonymous memory file (memfd) where the system
// has one, else an unnamed file (O_TMPFILE) on a memory file system; never
// a file on a disk.
#include "platform/secret_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/os_error.hpp"

namespace qavix::platform {

namespace {

#if defined(__linux__)
// An unnamed file on a memory file system, for a kernel without memfd: in
// the user's runtime folder or /dev/shm, whichever is in memory.
int memory_fs_file() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    for (const char* dir : {runtime, "/dev/shm"}) {
        if (dir == nullptr || *dir != '/') continue;
        struct statfs fs {};
        if (::statfs(dir, &fs) != 0) continue;
        if (fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC) continue;
        const int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0400);
        if (fd >= 0) return fd;
    }
    errno = ENOTSUP;
    return -1;
}
#endif

// A file in memory only: -1 with errno set when the system has none.
int memory_file(const std::string& label) {
#if defined(__linux__) && defined(MFD_CLOEXEC)
    int fd = ::memfd_create(label.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create(label.c_str(), MFD_CLOEXEC);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != EINVAL)) return fd;
    return memory_fs_file();
#else
    (void)label;
    errno = ENOTSUP;
    return -1;
#endif
}

}  // namespace

Result<SecretFile> SecretFile::create(std::string_view label, std::string_view value) {
    if (value.size() > kSecretFileLimit)
        return Err("a secret file holds at most " + std::to_string(kSecretFileLimit / 1024) + " KiB");
    const int fd = memory_file("qavix:" + std::string(label.substr(0, 200)));
    if (fd < 0) {
        if (errno == ENOTSUP)
            return Err("this system has no file in memory only (memfd, or a memory file system in "
                       "XDG_RUNTIME_DIR or /dev/shm); a secret file is never written to a disk");
        return Err("cannot make a secret file: " + os_error_text(errno));
    }
    SecretFile file;
    file.fd_ = fd;
    // The program's standard streams take 0-2: its number is above them.
    if (fd < 3) {
        file.fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        if (file.fd_ < 0) return Err("cannot make a secret file: " + os_error_text(errno));
    }
    const int kept = file.fd_;
    // Created for everyone to read (0777): owner-only before it holds anything.
    if (::fchmod(kept, 0400) != 0) return Err("cannot make a secret file: " + os_error_text(errno));
    for (std::size_t done = 0; done < value.size();) {
        const ssize_t n = ::write(kept, value.data() + done, value.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Err("cannot write a secret file: " + os_error_text(n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
#if defined(F_ADD_SEALS)
    // Nobody changes it from here on; best effort (a file system file takes no seals).
    ::fcntl(kept, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
#endif
    file.path_ = "/dev/fd/" + std::to_string(kept);
    return file;
}

SecretFile::SecretFile(SecretFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

SecretFile& SecretFile::operator=(SecretFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

SecretFile::~SecretFile() {
    if (fd_ >= 0) ::close(fd_);
}

void prepare_secret_files(const std::filesystem::path&) {}

}  // namespace qavix::platform
