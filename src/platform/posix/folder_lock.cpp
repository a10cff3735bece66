/*
 * Tries once, without waiting, to take an exclusive flock on a file, and reports a lock object, a
 * holder elsewhere or an error. The winner writes its process id and a newline into the file,
 * which a loser reads back to name the holder. The lock belongs to the open descriptor, not to the
 * file's existence, so it lasts until the lock object closes the descriptor.
 */
#include "platform/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/os_error.hpp"

namespace qavix::platform {

namespace {

class FlockHolder final : public FolderLock {
public:
    explicit FlockHolder(int fd) : fd_(fd) {}
    ~FlockHolder() override { ::close(fd_); }

private:
    int fd_;
};

// Accepts digits only when a newline follows: "41\n" gives 41, while an empty file or "41" alone
// gives nothing, so the caller can try again.
std::optional<std::uint64_t> read_pid(int fd) {
    char buf[32];
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return std::nullopt;
    std::uint64_t pid = 0;
    ssize_t i = 0;
    for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pid = pid * 10 + static_cast<std::uint64_t>(buf[i] - '0');
    if (i == 0 || i >= n || buf[i] != '\n') return std::nullopt;  // not yet written whole
    return pid;
}

}  // namespace

LockAttempt lock_file(const std::filesystem::path& path) {
    LockAttempt out;
    // Without O_TRUNC, because at this point the file may still carry the id of a current holder.
    // O_CLOEXEC keeps a program started later from inheriting the descriptor and with it the lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        out.error = os_error_text(errno);
        return out;
    }
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int e = errno;
        if (e == EWOULDBLOCK) {
            out.held_elsewhere = true;
            // The holder writes its id right after taking the lock.
            for (int tries = 0; tries < 20 && !out.holder_pid; ++tries) {
                out.holder_pid = read_pid(fd);
                if (!out.holder_pid) std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        } else {
            out.error = os_error_text(e);
        }
        ::close(fd);
        return out;
    }
    // Should this fail, the lock holds all the same; only the id others would name is missing.
    const std::string text = std::to_string(::getpid()) + "\n";
    // Emptied before writing, so a reader between the two calls finds no number and retries
    // instead of taking an earlier holder's id.
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
    out.lock = std::make_unique<FlockHolder>(fd);
    return out;
}

}  // namespace qavix::platform
