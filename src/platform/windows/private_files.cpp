// Owner-only files and folders: created with a protected DACL that grants
// the current user alone full access.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "platform/private_files.hpp"
#include "platform/windows/win_util.hpp"

namespace qavix::platform {

namespace {

std::error_code portable_error(DWORD code) {
    // The callers test for these two by their portable names.
    if (code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND)
        return std::make_error_code(std::errc::no_such_file_or_directory);
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return std::make_error_code(std::errc::file_exists);
    return std::error_code(static_cast<int>(code), std::system_category());
}

}  // namespace

std::error_code make_private_dir(const std::filesystem::path& dir) {
    auto sa = win::owner_only(true);
    if (!sa) return std::make_error_code(std::errc::permission_denied);
    if (CreateDirectoryW(dir.c_str(), sa->get())) return {};
    return portable_error(GetLastError());
}

Status write_new_private_file(const std::filesystem::path& path, std::string_view content) {
    auto sa = win::owner_only(false);
    if (!sa) return Err(sa.error());
    win::Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, sa->get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return Err(win::last_error_text());
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file.get(), p, chunk, &written, nullptr)) return Err(win::last_error_text());
        if (written == 0) return Err("failed to write whole buffer");
        p += written;
        left -= written;
    }
    if (!FlushFileBuffers(file.get())) return Err(win::last_error_text());
    if (!CloseHandle(file.release())) return Err(win::last_error_text());
    return {};
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name exists.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
    return portable_error(GetLastError());
}

Status sync_directory(const std::filesystem::path&) {
    // Windows makes a rename durable with the file system's own journal; a
    // folder cannot be flushed like a file.
    return {};
}

std::FILE* open_for_reading(const std::filesystem::path& path) { return _wfopen(path.c_str(), L"rb"); }

std::FILE* open_private_append(const std::filesystem::path& path) {
    auto sa = win::owner_only(false);
    if (!sa) return nullptr;
    // Shared for writing too: another process appending to the same file
    // (a second daemon with the same home) must not lock this one out.
    // Appends go to the end of the file one write at a time.
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, sa->get(),
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "ab");
    if (!f) _close(fd);
    return f;
}

Status append_whole(std::FILE* file, std::string_view record) {
    std::fflush(file);
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (h == INVALID_HANDLE_VALUE) return Err("invalid file handle");
    LARGE_INTEGER before{};
    const bool known = GetFileSizeEx(h, &before) != 0;
    DWORD written = 0;
    const BOOL ok = WriteFile(h, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    if (ok && written == record.size()) return {};
    const DWORD code = ok ? ERROR_DISK_FULL : GetLastError();
    if (written > 0 && known) {
        // Cutting needs write access to the data; an append-only handle may
        // lack it, and then the torn piece stays.
        FILE_END_OF_FILE_INFO eof{};
        eof.EndOfFile = before;
        (void)SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof);
    }
    return Err(win::error_text(code));
}

void sync_file(std::FILE* file) {
    if (std::fflush(file) == 0) _commit(_fileno(file));
}

}  // namespace qavix::platform
