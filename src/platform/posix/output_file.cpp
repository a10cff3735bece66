/*
 * Turns an output path into a sink that takes the whole content in one finish call. open_output
 * follows symbolic links itself, one at a time, and decides by what it finds: a descriptor name, a
 * pipe or a character device gets a sink that writes straight through, while a regular file or a
 * free name gets a temporary file renamed into place at the end. Whatever cannot be written comes
 * back as a refusal with a kind and a detail. Each sink owns its descriptor and closes it, and a
 * file sink destroyed before its rename removes the temporary file.
 */
#include "platform/output_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "platform/crypto.hpp"
#include "platform/os_error.hpp"
#include "platform/private_files.hpp"

namespace qavix::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;

// The descriptor a path names by its spelling, as shells read these names.
std::optional<int> descriptor_named(const std::string& p) {
    if (p == "/dev/stdin") return 0;
    if (p == "/dev/stdout") return 1;
    if (p == "/dev/stderr") return 2;
    const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
    for (const std::string& prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/"), own}) {
        if (!p.starts_with(prefix) || p.size() == prefix.size()) continue;
        int fd = -1;
        const char* begin = p.data() + prefix.size();
        const char* end = p.data() + p.size();
        // The number must fill the rest of the name: "/dev/fd/3" gives 3, but "/dev/fd/3x" is left
        // to be treated as an ordinary path.
        auto [at, ec] = std::from_chars(begin, end, fd);
        if (ec == std::errc() && at == end && fd >= 0) return fd;
    }
    return std::nullopt;
}

bool is_discarding(const struct stat& st) {
    if (!S_ISCHR(st.st_mode)) return false;
    for (const char* sink : {"/dev/null", "/dev/zero"}) {
        struct stat known {};
        // Compares device numbers rather than names, so another node or link for the same device
        // is recognised too.
        if (::stat(sink, &known) == 0 && S_ISCHR(known.st_mode) && known.st_rdev == st.st_rdev) return true;
    }
    return false;
}

// Loops because write may take only part of the content; p and left move on by what was taken.
// Empty content succeeds without a write.
Status write_fd(int fd, std::string_view content) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A descriptor another program left non-blocking: wait for room.
                pollfd pfd{fd, POLLOUT, 0};
                ::poll(&pfd, 1, -1);
                continue;
            }
            return Err(os_error_text(errno));
        }
        // No progress and no error would repeat this loop forever, so it is reported as an I/O
        // error.
        if (n == 0) return Err(os_error_text(EIO));
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

// Written through: a terminal, a pipe, a device, a descriptor of ours.
class StreamSink final : public OutputSink {
public:
    explicit StreamSink(int fd) : fd_(fd) {}
    ~StreamSink() override { ::close(fd_); }
    Status finish(std::string_view content) override { return write_fd(fd_, content); }

private:
    int fd_;
};

// A new or replaced regular file: an owner-only temporary file beside it,
// flushed and renamed over the name, which must still be what it was.
class FileSink final : public OutputSink {
public:
    // Takes over the descriptor and the temporary file. The pair is the device and inode of the
    // file to be replaced, or nothing when the name was free.
    FileSink(fs::path path, fs::path temp, int fd, std::optional<std::pair<dev_t, ino_t>> replaced)
        : path_(std::move(path)), temp_(std::move(temp)), fd_(fd), replaced_(replaced) {}
    ~FileSink() override {
        if (fd_ >= 0) ::close(fd_);
        if (!done_) ::unlink(temp_.c_str());
    }

    Status finish(std::string_view content) override {
        if (auto st = write_fd(fd_, content); !st) return st;
        // Flushed before the rename, so that a crash does not leave the final name on data that
        // never reached the disk.
        if (::fsync(fd_) != 0) return Err(os_error_text(errno));
        const int closed = ::close(fd_);
        // Cleared before the result is checked: the destructor must not close this number again,
        // as it may by then belong to another file.
        fd_ = -1;
        if (closed != 0) return Err(os_error_text(errno));
        struct stat now {};
        // lstat, so a symbolic link put at the name meanwhile is seen as a link and refused, not
        // followed.
        const bool present = ::lstat(path_.c_str(), &now) == 0;
        if (replaced_) {
            if (!present || !S_ISREG(now.st_mode) || now.st_dev != replaced_->first || now.st_ino != replaced_->second)
                return Err(path_.string() + " changed while the answer was awaited; nothing was written there");
            if (::rename(temp_.c_str(), path_.c_str()) != 0) return Err(os_error_text(errno));
        } else {
            // Never over something that appeared meanwhile.
            if (present) return Err(path_.string() + " appeared while the answer was awaited; nothing was written there");
            const std::error_code moved = rename_no_replace(temp_, path_);
            if (moved == std::errc::file_exists)
                return Err(path_.string() + " appeared while the answer was awaited; nothing was written there");
            // A file system without hard links: the name was free a moment ago.
            if (moved && ::rename(temp_.c_str(), path_.c_str()) != 0) return Err(os_error_text(errno));
        }
        // The temporary name is gone after the rename; from here the destructor has nothing to
        // remove.
        done_ = true;
        fs::path dir = path_.parent_path();
        (void)sync_directory(dir.empty() ? fs::path(".") : dir);
        return {};
    }

private:
    fs::path path_;
    fs::path temp_;
    int fd_;
    std::optional<std::pair<dev_t, ino_t>> replaced_;
    bool done_ = false;
};

OutputTarget refused(OutputKind kind, std::string detail) {
    OutputTarget t;
    t.kind = kind;
    t.detail = std::move(detail);
    return t;
}

// An open descriptor (ours, or one just opened) written as it is.
OutputTarget through(int fd, const struct stat& st) {
    // A reader that went away is an error to report, not a signal that ends us.
    ::signal(SIGPIPE, SIG_IGN);
    OutputTarget t;
    t.kind = is_discarding(st) ? OutputKind::Discarding : OutputKind::Stream;
    t.terminal = ::isatty(fd) == 1;
    t.sink = std::make_unique<StreamSink>(fd);
    return t;
}

OutputTarget own_descriptor(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return refused(OutputKind::Closed, "descriptor " + std::to_string(fd));
    // O_RDONLY is zero on common systems and cannot be tested as a bit, hence the mask and
    // comparison.
    if ((flags & O_ACCMODE) == O_RDONLY)
        return refused(OutputKind::NotWritable, "descriptor " + std::to_string(fd) + " open for reading only");
    // The sink closes what it is given, so it gets a copy and the original stays open. The minimum
    // of 3 keeps the copy off the standard streams' numbers even if one of them is closed.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return refused(OutputKind::Failed, os_error_text(errno));
    struct stat st {};
    if (::fstat(copy, &st) != 0) {
        const int e = errno;
        ::close(copy);
        return refused(OutputKind::Failed, os_error_text(e));
    }
    return through(copy, st);
}

OutputTarget file_target(const fs::path& path, std::optional<std::pair<dev_t, ino_t>> replaced) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    // Placed in the same folder because rename cannot cross file systems. For "out/a.txt" the name
    // is "out/.a.txt.tmp-" plus random hex.
    const fs::path temp = dir / ("." + path.filename().string() + ".tmp-" + crypto::random_hex(8));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return refused(OutputKind::Failed, os_error_text(errno));
    OutputTarget t;
    t.kind = replaced ? OutputKind::RegularFile : OutputKind::NewFile;
    t.sink = std::make_unique<FileSink>(path, temp, fd, replaced);
    return t;
}

}  // namespace

OutputTarget open_output(const fs::path& path) {
    if (path.empty()) return refused(OutputKind::NotWritable, "an empty name");
    fs::path at = path;
    bool through_link = false;
    // Hops 0 to 40 examine up to 41 names, so 40 links can be followed; if the 41st name is a link
    // as well, the loop runs out and the path is refused.
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        // Tested before lstat and again after each link, because names like /dev/stdout are often
        // links themselves. This way a link to /dev/stdout writes to our own descriptor instead of
        // reopening what lies behind it.
        if (auto fd = descriptor_named(at.string())) return own_descriptor(*fd);
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            const int e = errno;
            if (e != ENOENT) return refused(OutputKind::Failed, os_error_text(e));
            // A missing name may be created only when it was given directly; a dangling link does
            // not get its target created.
            if (through_link) return refused(OutputKind::NotWritable, "a symbolic link to nothing (" + at.string() + ")");
            return file_target(path, std::nullopt);
        }
        if (S_ISLNK(st.st_mode)) {
            // Some file systems, /proc among them, report a link size of 0, so 255 is assumed
            // then.
            std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
            const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
            if (n < 0) return refused(OutputKind::Failed, os_error_text(errno));
            target.resize(static_cast<std::size_t>(n));
            const fs::path next(target);
            // A relative target counts from the link's own folder: "/a/link" pointing to "../b"
            // becomes "/a/../b", whose dots are left for the system to resolve.
            at = next.is_absolute() ? next : at.parent_path() / next;
            through_link = true;
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            // A file behind a link is not written; its resolved path goes into the detail so the
            // caller can name it.
            if (through_link) return refused(OutputKind::LinkToFile, at.lexically_normal().string());
            return file_target(path, std::pair{st.st_dev, st.st_ino});
        }
        if (S_ISDIR(st.st_mode)) return refused(OutputKind::NotWritable, "a folder");
        if (S_ISBLK(st.st_mode)) return refused(OutputKind::NotWritable, "a block device");
        if (S_ISSOCK(st.st_mode)) return refused(OutputKind::NotWritable, "a socket");
        // A terminal, a pipe, a character device: opened as it is, never
        // replaced. O_NONBLOCK: a pipe nobody reads must not hang the client.
        const int fd = ::open(at.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            // Opening a FIFO for writing with O_NONBLOCK fails with ENXIO when no process has it
            // open for reading.
            if (e == ENXIO && S_ISFIFO(st.st_mode)) return refused(OutputKind::NotWritable, "a pipe nobody reads");
            return refused(OutputKind::Failed, os_error_text(e));
        }
        struct stat opened {};
        // The name may have been given to something else between lstat and open, so the type of
        // what was really opened must match the type the decision rested on.
        if (::fstat(fd, &opened) != 0 || (opened.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) {
            ::close(fd);
            return refused(OutputKind::NotWritable, "something that changed while it was opened");
        }
        const int flags = ::fcntl(fd, F_GETFL);
        // Non-blocking mode was wanted only for the open; cleared, a slow reader makes writes
        // wait.
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        return through(fd, opened);
    }
    return refused(OutputKind::NotWritable, "a chain of more than 40 symbolic links");
}

OutputTarget open_standard_output() { return own_descriptor(STDOUT_FILENO); }

}  // namespace qavix::platform
