/*
 * Creates directories and files with owner-only modes and helps their content survive a crash. New
 * content can be written and synced under a temporary name, given its final name without replacing
 * anything, and made durable by syncing the directory, in that order. A second group works on
 * stdio streams: records bypass the buffer and go straight to the descriptor, after anything still
 * buffered.
 */
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/os_error.hpp"

namespace qavix::platform {

std::error_code make_private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    return std::error_code(errno, std::system_category());
}

Status write_new_private_file(const std::filesystem::path& path, std::string_view content) {
    // O_EXCL makes an existing name an error, even a dangling symbolic link, so the content goes
    // only into a file created here.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Err(os_error_text(errno));
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return Err(os_error_text(e));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        return Err(os_error_text(e));
    }
    if (::close(fd) != 0) return Err(os_error_text(errno));
    return {};
}

// Both names must be on one file system, since a hard link cannot cross; for a moment both exist.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // A hard link fails when the name exists; the temporary name then goes.
    if (::link(from.c_str(), to.c_str()) != 0) return std::error_code(errno, std::system_category());
    ::unlink(from.c_str());
    return {};
}

Status sync_directory(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Err(os_error_text(errno));
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    // EINVAL means the file system cannot sync a directory, and counts as success.
    if (rc != 0 && e != EINVAL) return Err(os_error_text(e));
    return {};
}

std::FILE* open_for_reading(const std::filesystem::path& path) { return std::fopen(path.c_str(), "rb"); }

std::FILE* open_private_append(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "a");
    if (!f) ::close(fd);
    return f;
}

// On a partial write whose rest fails too, the file is cut back to the size taken before: at 1000
// bytes, a 300-byte record that stops after 200 leaves 1000 again. Writers must take turns, as the
// cut goes by that earlier size.
Status append_whole(std::FILE* file, std::string_view record) {
    // Bytes still in the stdio buffer must reach the file before this record.
    std::fflush(file);
    const int fd = ::fileno(file);
    for (int attempt = 0;; ++attempt) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return Err(os_error_text(errno));
        const ssize_t n = ::write(fd, record.data(), record.size());
        if (n == static_cast<ssize_t>(record.size())) return {};
        int e = n < 0 ? errno : 0;
        if (n > 0) {
            // The rest once more: it lands, and the record is whole, or the
            // system says why not (a full disk, a file size limit).
            const auto rest = record.size() - static_cast<std::size_t>(n);
            const ssize_t m = ::write(fd, record.data() + n, rest);
            if (m == static_cast<ssize_t>(rest)) return {};
            e = m < 0 ? errno : 0;
            if (::ftruncate(fd, st.st_size) != 0)
                return Err("short write, and cutting it off failed: " + os_error_text(errno));
        }
        // Attempts 0, 1 and 2 may repeat after EINTR; the fourth gives up.
        if (e == EINTR && attempt < 3) continue;
        if (n >= 0 && attempt < 1) continue;  // a short write: once more, to learn why
        return Err(e != 0 ? os_error_text(e) : "short write (" + std::to_string(n) + " of " +
                                                    std::to_string(record.size()) + " bytes)");
    }
}

void sync_file(std::FILE* file) {
    if (std::fflush(file) == 0) ::fsync(::fileno(file));
}

}  // namespace qavix::platform
