/*
 * Holds a lock as an open file handle: the handle shares reading only, so a second open for
 * writing fails for as long as the first one lives. lock_file returns either that handle, wrapped
 * as a FolderLock, or the process id of whoever has it, which lock_file_pid reads back from the
 * text the holder wrote. A file left on disk locks nothing by itself, since only the open handle
 * counts.
 */
#include "platform/folder_lock.hpp"

#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/windows/win_util.hpp"

namespace qavix::platform {

namespace {

class HandleHolder final : public FolderLock {
public:
    explicit HandleHolder(win::Handle h) : h_(std::move(h)) {}

private:
    win::Handle h_;
};

}  // namespace

LockAttempt lock_file(const std::filesystem::path& path) {
    LockAttempt out;
    auto sa = win::owner_only(false);
    if (!sa) {
        out.error = sa.error();
        return out;
    }
    // Others may read the id, but no second holder can open it for writing.
    win::Handle h(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, sa->get(), OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
        const DWORD code = GetLastError();
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) {
            out.held_elsewhere = true;
            // The holder may have opened the file but not yet written its id, so the read is tried
            // up to 20 times, 25 ms apart, about half a second. After that holder_pid stays empty
            // while held_elsewhere is still true.
            for (int tries = 0; tries < 20 && !out.holder_pid; ++tries) {
                out.holder_pid = win::lock_file_pid(path);
                if (!out.holder_pid) std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        } else {
            out.error = win::error_text(code);
        }
        return out;
    }
    const std::string text = std::to_string(GetCurrentProcessId()) + "\r\n";
    DWORD written = 0;
    // OPEN_ALWAYS keeps the content of an existing file, so it is cut to nothing before the new id
    // goes in. The lock is the handle, so a failure here does not undo it.
    if (SetEndOfFile(h.get())) (void)WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    out.lock = std::make_unique<HandleHolder>(std::move(h));
    return out;
}

namespace win {

std::optional<std::uint64_t> lock_file_pid(const std::filesystem::path& path) {
    // The holder has the file open for writing, so this open must share writing, or it would fail
    // just when there is a holder to name.
    win::Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return std::nullopt;
    char buf[32];
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf - 1, &n, nullptr) || n == 0) return std::nullopt;
    std::uint64_t pid = 0;
    DWORD i = 0;
    for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pid = pid * 10 + static_cast<std::uint64_t>(buf[i] - '0');
    // The digits count only when a line end follows, so a partly written id is not taken for a
    // shorter one: "1234\r\n" gives 1234, "12" gives nothing.
    if (i == 0 || i >= n || (buf[i] != '\n' && buf[i] != '\r')) return std::nullopt;
    return pid;
}

}  // namespace win

}  // namespace qavix::platform
