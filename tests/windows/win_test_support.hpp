// Test support for the Windows build: Wine detection, environment changes,
// a temporary folder and a daemon process run with its output in files.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qavix::wintest {

namespace fs = std::filesystem;

// Wine enforces neither pipe DACLs nor FILE_FLAG_FIRST_PIPE_INSTANCE.
inline bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void set_env(const std::string& name, const std::optional<std::string>& value);

struct TempDir {
    fs::path path;
    TempDir();
    ~TempDir();
};

std::string read_file(const fs::path& p);

// The processes named `exe` (as "PING.EXE", any case) that descend from
// process `ancestor`.
std::vector<DWORD> descendants_named(DWORD ancestor, const std::wstring& exe);

// A process with standard output and error in files, ended on destruction.
class Child {
public:
    Child(const std::vector<std::string>& argv, const fs::path& out_file);
    ~Child();
    bool running() const;
    DWORD pid() const { return GetProcessId(process_); }
    void kill() { TerminateProcess(process_, 1); }
    std::optional<int> wait(std::chrono::milliseconds timeout);
    std::string output() const { return read_file(out_file_); }

private:
    HANDLE process_ = nullptr;
    fs::path out_file_;
};

}  // namespace qavix::wintest
