// Reading the daemon's own files on Windows: a link in the file's place is
// opened as itself and refused; the owner must be this user.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <string>
#include <system_error>

#include "platform/os_error.hpp"
#include "platform/owned_file.hpp"
#include "platform/windows/win_util.hpp"

namespace qavix::platform {

namespace {

// Reads a whole file into a string after checking its kind, owner, readers and size, or returns an
// error text. The checks and the read share one handle, so what was checked is what is read, even
// if the name changes meanwhile. Both public functions come here and differ only in whether a file
// readable by others is refused.
Result<std::string> read_checked(const std::filesystem::path& path, std::size_t max_bytes, bool owner_only) {
    const std::string name = path.string();
    // FILE_FLAG_OPEN_REPARSE_POINT: a link in the file's place is opened as
    // itself, never followed.
    win::Handle h(CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) {
        const DWORD code = GetLastError();
        // A missing folder and a missing file give the same portable text; other codes keep the
        // system's wording.
        if (code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND)
            return Err(os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
        return Err(win::error_text(code));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) return Err(win::last_error_text());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Err(name + " is a symbolic link; refusing to follow it");
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(h.get()) != FILE_TYPE_DISK)
        return Err(name + " is not a regular file");

    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return Err(win::last_error_text());
    // owner and dacl point into sd, so both are used up before sd is freed.
    const bool open_to_others = win::readable_by_others(owner, dacl);
    std::string owner_text;
    LPWSTR owner_w = nullptr;
    // If the conversion fails, owner_text stays empty, matches neither accepted owner and the file
    // is refused.
    if (ConvertSidToStringSidW(owner, &owner_w)) {
        owner_text = win::narrow(owner_w);
        LocalFree(owner_w);
    }
    LocalFree(sd);
    auto own = win::user_sid_string();
    if (!own) return Err(own.error());
    // S-1-5-32-544 is the Administrators group, which can own files that an elevated process
    // creates.
    if (owner_text != *own && owner_text != "S-1-5-32-544")
        return Err(name + " is owned by " + owner_text + ", not by this user");
    if (owner_only && open_to_others)
        return Err(name + " can be read by other users: let only you, SYSTEM and the Administrators read it (icacls)");

    // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301.
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_bytes) return Err(name + " is larger than " + std::to_string(max_bytes) + " bytes");
    std::string out;
    // size is at most max_bytes here, so the cast loses nothing.
    out.reserve(static_cast<std::size_t>(size));
    char buf[8192];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
            SecureZeroMemory(out.data(), out.size());
            return Err(win::last_error_text());
        }
        if (n == 0) break;
        // The limit also holds for the bytes really read: with a limit of 10000, 8192 bytes and
        // then 2000 more are refused.
        if (out.size() + n > max_bytes) {
            SecureZeroMemory(out.data(), out.size());
            return Err(name + " is larger than " + std::to_string(max_bytes) + " bytes");
        }
        out.append(buf, n);
    }
    // The buffer still holds file content; SecureZeroMemory is not optimized away as a plain
    // memset may be.
    SecureZeroMemory(buf, sizeof buf);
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
