/*
 * Helpers that let Windows tests change the environment, work in a throwaway folder, and start and
 * watch a child process. A Child sends its output to a file, which can be read back through
 * read_file while the process still runs. The process handle it keeps serves polling, waiting and
 * termination until the destructor closes it. Descendant lookup works separately, from a snapshot
 * of the system's process table.
 */
#include "win_test_support.hpp"

#include <tlhelp32.h>

#include <map>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/windows/process_util.hpp"
#include "platform/windows/win_util.hpp"

namespace qavix::wintest {

namespace win = platform::win;

void set_env(const std::string& name, const std::optional<std::string>& value) {
    const std::wstring wname = win::widen(name);
    const std::wstring wvalue = value ? win::widen(*value) : std::wstring();
    // A null value removes the variable, while an empty string is passed on as a value.
    SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
}

TempDir::TempDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        fs::path p = fs::temp_directory_path() / ("qavix-test-" + std::to_string(rd()));
        std::error_code ec;
        // False for a folder that already exists, so a name collision draws another number and the
        // destructor removes only a folder created here.
        if (fs::create_directory(p, ec)) {
            path = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<DWORD> descendants_named(DWORD ancestor, const std::wstring& exe) {
    std::map<DWORD, std::pair<DWORD, std::wstring>> processes;  // pid: parent, name
    win::Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = snap && Process32FirstW(snap.get(), &e); more; more = Process32NextW(snap.get(), &e)) {
        processes[e.th32ProcessID] = {e.th32ParentProcessID, e.szExeFile};
    }
    std::vector<DWORD> found;
    // Needs the complete map, since a child may be listed before its parent. With ancestor 10, 20
    // under 10 and 30 under 20, process 30 checks 20, then 10, and matches.
    for (const auto& [pid, entry] : processes) {
        if (CompareStringOrdinal(entry.second.c_str(), -1, exe.c_str(), -1, TRUE) != CSTR_EQUAL) continue;
        // Up the parents; a cycle of reused ids ends after a bound.
        DWORD at = entry.first;
        for (int depth = 0; depth < 16 && at != 0; ++depth) {
            if (at == ancestor) {
                found.push_back(pid);
                break;
            }
            auto it = processes.find(at);
            if (it == processes.end()) break;
            at = it->second.first;
        }
    }
    return found;
}

Child::Child(const std::vector<std::string>& argv, const fs::path& out_file) : out_file_(out_file) {
    // Declared before the handles, so it is released last: other spawns under this mutex cannot
    // inherit them.
    std::lock_guard<std::mutex> lock(win::spawn_mutex());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    win::Handle out(CreateFileW(out_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    win::Handle in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    win::SpawnSpec launch{argv};
    launch.in = in.get();
    launch.out = out.get();
    // Sharing one handle means one file position, so errors and output do not overwrite each
    // other.
    launch.err = out.get();
    launch.flags = CREATE_NO_WINDOW;
    auto pi = win::spawn(launch);
    if (!pi) throw std::runtime_error("cannot start " + argv[0] + ": " + pi.error());
    CloseHandle(pi->hThread);
    process_ = pi->hProcess;
}

Child::~Child() {
    if (running()) TerminateProcess(process_, 1);
    // Termination is asynchronous; this gives the process up to five seconds to end.
    WaitForSingleObject(process_, 5000);
    CloseHandle(process_);
}

bool Child::running() const { return WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    // Codes above INT_MAX turn negative: 0xC0000005 becomes -1073741819.
    return static_cast<int>(code);
}

}  // namespace qavix::wintest
