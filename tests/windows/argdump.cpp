// A test program that prints the arguments it received, one per line, in
// hexadecimal UTF-8: "W <hex>" as CommandLineToArgvW splits its command line,
// then "C <hex>" as the C runtime gave them to wmain. Hexadecimal shows
// exactly what arrived, and no output masking can hide or change it.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

void print_hex(const char* tag, const wchar_t* arg) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, arg, -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, arg, -1, utf8.data(), size, nullptr, nullptr);
    utf8.resize(utf8.size() - 1);
    std::printf("%s ", tag);
    for (unsigned char c : utf8) std::printf("%02x", c);
    std::printf("\n");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int count = 0;
    wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; split && i < count; ++i) print_hex("W", split[i]);
    if (split) LocalFree(split);
    for (int i = 1; i < argc; ++i) print_hex("C", argv[i]);
    return 0;
}
