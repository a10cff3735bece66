// Process creation helpers of the Windows layer, shared with its tests.
#pragma once

#include <windows.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/windows/win_util.hpp"

namespace qavix::platform::win {

// Appends one argument quoted the way the C runtime splits a command line.
void append_quoted(std::wstring& out, std::wstring_view arg);
// The command line for `argv`, each argument quoted as above: what a program
// that reads its arguments with the C runtime's rules receives as argv. The
// exception is cmd: {"cmd", switches..., "/c", text} yields
// `cmd switches... /s /c "text"`, and cmd runs exactly the text.
Result<std::wstring> command_line(const std::vector<std::string>& argv);

// The text for cmd to run: `text` with each slot holding its value, written
// for the quoting around it so that cmd takes nothing in it as syntax and the
// program receives exactly the value (see cmd_line.cpp). Fails for a value
// holding a line break, which no command line can carry through cmd.
Result<std::string> cmd_text(std::string_view text, const std::vector<ShellSlot>& slots,
                             const std::vector<std::string_view>& values);
// The forms other than `value` itself in which cmd passes a value written by
// cmd_text on to a program, and in which echo prints it.
std::vector<Secret> cmd_forms(std::string_view value);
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
    const std::wstring* program = nullptr;  // the file to start; nullptr: argv[0] found by find_program
};
// Starts the child with exactly the given standard handles inheritable.
Result<PROCESS_INFORMATION> spawn(const SpawnSpec& s);

}  // namespace qavix::platform::win
