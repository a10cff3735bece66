#include "platform/terminal.hpp"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
#include <shellapi.h>

#include <iostream>
#include <streambuf>
#include <string>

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

namespace {

UINT g_saved_output_cp = 0;

void restore_console_code_page() {
    if (g_saved_output_cp != 0) SetConsoleOutputCP(g_saved_output_cp);
}

// Ctrl-C and closing the console end the process without running atexit.
BOOL WINAPI restore_on_console_event(DWORD) {
    restore_console_code_page();
    return FALSE;  // the default handling goes on
}

// A console takes text in whole characters: what is written goes out at
// once, only an incomplete UTF-8 sequence at its end waits for the rest.
class ConsoleBuf final : public std::streambuf {
public:
    explicit ConsoleBuf(HANDLE h) : h_(h) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        xsputn(&ch, 1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        pending_.append(s, static_cast<std::size_t>(n));
        const std::size_t whole = win::whole_utf8_prefix(pending_);
        if (whole > 0 && !win::write_console(h_, std::string_view(pending_).substr(0, whole))) return 0;
        pending_.erase(0, whole);
        return n;
    }

private:
    HANDLE h_;
    std::string pending_;
};

void to_console(std::ostream& stream, FILE* file, DWORD which) {
    HANDLE h = GetStdHandle(which);
    if (!win::is_console(h)) return;
    static ConsoleBuf* bufs[2] = {};
    ConsoleBuf*& buf = bufs[which == STD_OUTPUT_HANDLE ? 0 : 1];
    buf = new ConsoleBuf(h);  // lives as long as the stream
    stream.rdbuf(buf);
    // C stdio writes to an unbuffered console a byte at a time: buffered,
    // each flush is one write.
    setvbuf(file, nullptr, _IOFBF, 1 << 16);
}

}  // namespace

void use_raw_standard_output() {
    // Our own text reaches a console as characters; files and pipes get the
    // bytes unchanged. Programs the client starts in the console (qavix
    // daemon) write UTF-8: the console's code page is switched, and put back
    // on every way out.
    if (const UINT cp = GetConsoleOutputCP(); cp != 0 && cp != CP_UTF8) {
        g_saved_output_cp = cp;
        SetConsoleOutputCP(CP_UTF8);
        std::atexit(restore_console_code_page);
        SetConsoleCtrlHandler(restore_on_console_event, TRUE);
    }
    fflush(stdout);
    fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    to_console(std::cout, stdout, STD_OUTPUT_HANDLE);
    to_console(std::cerr, stderr, STD_ERROR_HANDLE);
}

bool stdin_is_terminal() { return _isatty(_fileno(stdin)) != 0; }
bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }
bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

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
