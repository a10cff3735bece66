// Environment, user, folders and the running executable.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include <vector>

#include "platform/platform.hpp"
#include "platform/windows/win_util.hpp"

namespace qavix::platform {

std::optional<std::string> env(const char* name) {
    const std::wstring wname = win::widen(name);
    std::vector<wchar_t> buf(256);
    for (;;) {
        // A result of 0 means either a missing variable or an empty one, and only the last error
        // tells them apart, so a stale error is cleared first.
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();  // set and empty
        }
        if (n < buf.size()) {
            // A value that is not valid UTF-16 (a lone surrogate) counts as unset.
            int len = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, buf.data(), static_cast<int>(n), nullptr, 0,
                                          nullptr, nullptr);
            if (len <= 0) return std::nullopt;
            return win::narrow(std::wstring_view(buf.data(), n));
        }
        // For a buffer that is too small, n is the size needed with the closing null: a value of
        // 300 characters gives 301, and the next call returns 300, which fits. The loop covers a
        // value that grows in between.
        buf.resize(n);
    }
}

std::optional<std::filesystem::path> profile_dir() {
    PWSTR path = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path);
    std::optional<std::filesystem::path> result;
    if (SUCCEEDED(hr) && path && *path) result = std::filesystem::path(std::wstring(path));
    // The path has to be freed even when the call failed; freeing null does nothing.
    CoTaskMemFree(path);
    return result;
}

std::filesystem::path temp_dir() {
    using GetTempPath2Fn = DWORD(WINAPI*)(DWORD, LPWSTR);
    // Looked up at run time because older Windows versions do not export this function, and a
    // direct import would keep the program from starting there.
    static const auto get_temp_path2 = reinterpret_cast<GetTempPath2Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
    wchar_t buf[MAX_PATH + 2];
    DWORD n = get_temp_path2 ? get_temp_path2(MAX_PATH + 1, buf) : GetTempPathW(MAX_PATH + 1, buf);
    // A result larger than the size passed in is the length needed, not a path, so buf must not be
    // read then.
    if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
    // Trailing separators are stripped, but never below three characters: "C:\Temp\" becomes
    // "C:\Temp", while "C:\" stays a root instead of turning into "C:", the current folder of that
    // drive.
    std::wstring dir(buf, n);
    while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
    return std::filesystem::path(dir);
}

std::string user_name() {
    // endpoint_path builds the default pipe name from this, so two processes with different
    // USERNAME values look for different pipes.
    if (auto v = env("USERNAME"); v && !v->empty()) return *v;
    return "default";
}

std::optional<std::filesystem::path> executable_dir() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        // A path that does not fit is cut and n equals the buffer size, so only a smaller n is a
        // whole path. The buffer doubles from 260 up to 33280 characters, which is more than the
        // longest Windows path, and then the search gives up.
        if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n)).parent_path();
        if (buf.size() > 32768) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

void set_binary_output() {
    // Text already buffered goes out under the old mode first; after the switch "\n" is no longer
    // written as "\r\n".
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace qavix::platform
