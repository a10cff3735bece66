// Small helpers shared by the Windows implementation: UTF-8 <-> UTF-16,
// system error texts, owned handles, the process user's SID and the
// security attributes built from SDDL.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace qavix::platform::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The system's message for `code` followed by " (os error {code})".
std::string error_text(DWORD code);
inline std::string last_error_text() { return error_text(GetLastError()); }

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }
    void reset() {
        if (h_) CloseHandle(h_);
        h_ = nullptr;
    }
    HANDLE get() const { return h_; }
    HANDLE release() { return std::exchange(h_, nullptr); }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HANDLE h_ = nullptr;
};

// The string form of the current process user's SID (S-1-5-21-...). The
// errors name the call that failed.
Result<std::string> user_sid_string();
// The same for another process (a handle with query rights).
Result<std::string> process_user_sid_string(HANDLE process);

// A self-relative security descriptor built from SDDL, released with LocalFree.
class SecurityAttributes {
public:
    static Result<SecurityAttributes> from_sddl(const std::string& sddl);
    SecurityAttributes(SecurityAttributes&& o) noexcept : sa_(o.sa_) { o.sa_.lpSecurityDescriptor = nullptr; }
    SecurityAttributes(const SecurityAttributes&) = delete;
    SecurityAttributes& operator=(const SecurityAttributes&) = delete;
    ~SecurityAttributes() {
        if (sa_.lpSecurityDescriptor) LocalFree(sa_.lpSecurityDescriptor);
    }
    SECURITY_ATTRIBUTES* get() { return &sa_; }

private:
    SecurityAttributes() = default;
    SECURITY_ATTRIBUTES sa_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

// How much of `bytes` is whole UTF-8 sequences: all but an incomplete one at
// its end.
std::size_t whole_utf8_prefix(std::string_view bytes);
// Whether `h` is a console (then text goes to it with write_console).
bool is_console(HANDLE h);
// Writes UTF-8 text to a console as characters, whatever its code page.
Status write_console(HANDLE h, std::string_view utf8);

// The process id a daemon's lock file names (lock_file writes it), if it
// can be read.
std::optional<std::uint64_t> lock_file_pid(const std::filesystem::path& path);

// Only the current user: full access, nothing inherited from the parent.
// `container` adds inheritance to the files and folders created inside.
Result<SecurityAttributes> owner_only(bool container);

// Whether a DACL lets anyone but `owner`, the local system account and the
// administrators read (a missing DACL lets everyone).
bool readable_by_others(PSID owner, PACL dacl);

}  // namespace qavix::platform::win
