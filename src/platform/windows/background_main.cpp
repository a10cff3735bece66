// qavix-background: starts the qavix-daemon.exe beside it with no console
// window (what the logon entry runs), its output and error appended to
// %LOCALAPPDATA%\qavix\logs\daemon.log, and exits. `qavix-daemon --stop`
// stops that daemon in order.
#include <windows.h>
#include <shlobj.h>

#include <string>

namespace {

constexpr LONGLONG kLogRotateBytes = 10LL * 1024 * 1024;

// Returns the folder without its trailing separator, or an empty string when the path cannot be
// read or holds no separator.
std::wstring folder_of_this_program() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        // A path that does not fit fills the whole buffer, so n equals its size: the buffer then
        // doubles (260, 520, 1040 characters) and the call is repeated. Only a smaller n is a
        // complete path.
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// %LOCALAPPDATA%\qavix\logs, made when missing.
std::wstring log_folder() {
    PWSTR base = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &base))) return {};
    std::wstring dir = std::wstring(base) + L"\\qavix";
    CoTaskMemFree(base);
    // Makes one level per call, so the parent comes first. The results are not looked at: a folder
    // that already exists also reports failure, and one that is really missing shows when the log
    // is opened.
    CreateDirectoryW(dir.c_str(), nullptr);
    dir += L"\\logs";
    CreateDirectoryW(dir.c_str(), nullptr);
    return dir;
}

// The log, opened for appending and for the daemon to inherit; one grown past
// kLogRotateBytes is kept as daemon.log.1 and a new one begun.
HANDLE open_log(const std::wstring& dir) {
    const std::wstring path = dir + L"\\daemon.log";
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info)) {
        LARGE_INTEGER size;
        size.LowPart = info.nFileSizeLow;
        size.HighPart = static_cast<LONG>(info.nFileSizeHigh);
        // Exactly 10485760 bytes still stays; one byte more moves the file, replacing an earlier
        // daemon.log.1. If the move fails, the open below goes on appending to the large file. The
        // size is looked at only here, before the daemon starts.
        if (size.QuadPart > kLogRotateBytes) MoveFileExW(path.c_str(), (path + L".1").c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    // Append access without general write access puts each write at the current end of the file.
    // Sharing delete lets a later start rename the log while a daemon still holds it open.
    return CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const std::wstring dir = folder_of_this_program();
    if (dir.empty()) return 1;
    const std::wstring daemon = dir + L"\\qavix-daemon.exe";
    const std::wstring logs = log_folder();
    // A log that cannot be had does not stop the start: output then goes to NUL.
    HANDLE log = logs.empty() ? INVALID_HANDLE_VALUE : open_log(logs);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    HANDLE out = log != INVALID_HANDLE_VALUE
                     ? log
                     : CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

    // The daemon inherits these two handles and nothing else of ours.
    HANDLE inherited[2] = {null_in, out};
    SIZE_T size = 0;
    // This first call is expected to fail; it only reports the bytes the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::string attributes(size, '\0');
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    // The list keeps a pointer to `inherited`, not a copy, so the array must outlive the
    // CreateProcessW call.
    const bool listed = InitializeProcThreadAttributeList(list, 1, 0, &size) &&
                        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                  out == null_in ? sizeof(HANDLE) : sizeof inherited, nullptr, nullptr);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null_in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = out;
    si.lpAttributeList = listed ? list : nullptr;
    PROCESS_INFORMATION pi{};
    // Quoted so that a folder with blanks stays one argument; a named string because
    // CreateProcessW may write into the buffer.
    std::wstring command = L"\"" + daemon + L"\"";
    const DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
    const BOOL started = CreateProcessW(daemon.c_str(), command.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                        dir.c_str(), &si.StartupInfo, &pi);
    if (listed) DeleteProcThreadAttributeList(list);
    // Closing these handles does not end the daemon; nothing here waits for it.
    if (started) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    // 0 means the process was created, not that the daemon came up well.
    return started ? 0 : 1;
}
