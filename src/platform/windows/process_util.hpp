// Process creation helpers of the Windows layer, shared with its tests.
#pragma once

#include <windows.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/win_util.hpp"

namespace qavix::platform::win {

// Appends one argument quoted the way the C runtime splits a command line.
void append_quoted(std::wstring& out, std::wstring_view arg);
// The command line for `argv`: each argument quoted as above, except that
// {"cmd", "/c", text} yields "cmd /c " followed by the text unchanged.
Result<std::wstring> command_line(const std::vector<std::string>& argv);
// A program by name: a path is taken as it is (".exe" added when missing),
// a bare name is searched in this program's folder, then on PATH (never in
// the current folder). Batch files are never chosen.
std::optional<std::wstring> find_program(const std::string& name);

// Held while inheritable handles exist, so no other child inherits them.
std::mutex& spawn_mutex();
Handle inheritable_copy(HANDLE h);

struct SpawnSpec {
    const std::vector<std::string>& argv;
    HANDLE in = nullptr;
    HANDLE out = nullptr;
    HANDLE err = nullptr;
    const std::filesystem::path* cwd = nullptr;
    DWORD flags = 0;
    const wchar_t* environment = nullptr;  // a block of NAME=value strings; nullptr: ours
};
// Starts the child with exactly the given standard handles inheritable.
Result<PROCESS_INFORMATION> spawn(const SpawnSpec& s);

}  // namespace qavix::platform::win
