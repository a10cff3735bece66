#include "platform/terminal.hpp"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>
#include <shellapi.h>

#include "platform/windows/win_util.hpp"

namespace qavix::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) {
        // Without the wide command line, the code page's text is all there is.
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        return args;
    }
    for (int i = 1; i < count; ++i) args.push_back(win::narrow(wide[i]));
    LocalFree(wide);
    return args;
}

void use_raw_standard_output() {
    // A console shows the bytes as UTF-8; files and pipes get them unchanged.
    SetConsoleOutputCP(CP_UTF8);
    fflush(stdout);
    fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

bool stdin_is_terminal() { return _isatty(_fileno(stdin)) != 0; }
bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

Result<std::string> read_hidden_line(std::string_view prompt) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    const std::wstring wide_prompt = win::widen(prompt);
    DWORD written = 0;
    WriteConsoleW(err, wide_prompt.data(), static_cast<DWORD>(wide_prompt.size()), &written, nullptr);
    DWORD saved = 0;
    if (!GetConsoleMode(in, &saved)) return Err(win::last_error_text());
    if (!SetConsoleMode(in, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT)) {
        return Err(win::last_error_text());
    }
    std::wstring line;
    DWORD read_error = 0;
    for (;;) {
        wchar_t buf[256];
        DWORD got = 0;
        if (!ReadConsoleW(in, buf, 256, &got, nullptr)) {
            read_error = GetLastError();
            break;
        }
        if (got == 0) break;
        line.append(buf, got);
        if (line.find(L'\n') != std::wstring::npos) break;
    }
    SetConsoleMode(in, saved);
    WriteConsoleW(err, L"\r\n", 2, &written, nullptr);
    if (const auto nl = line.find_first_of(L"\r\n"); nl != std::wstring::npos) line.resize(nl);
    std::string text = win::narrow(line);
    SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
    if (read_error != 0) return Err(win::error_text(read_error));
    return text;
}

}  // namespace qavix::platform
