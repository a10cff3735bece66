// A test program that prints the console's output code page, runs the
// command line it was given in the same console, waits for it and prints the
// code page again: "code page before N" and "code page after N".
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain() {
    // The command line after this program's own name.
    const wchar_t* rest = GetCommandLineW();
    bool quoted = false;
    while (*rest && (quoted || (*rest != L' ' && *rest != L'\t'))) {
        if (*rest == L'"') quoted = !quoted;
        ++rest;
    }
    while (*rest == L' ' || *rest == L'\t') ++rest;
    std::printf("code page before %u\n", GetConsoleOutputCP());
    std::fflush(stdout);
    wchar_t line[4096];
    std::swprintf(line, sizeof line / sizeof line[0], L"%ls", rest);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 2;
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    std::printf("code page after %u\n", GetConsoleOutputCP());
    return 0;
}
