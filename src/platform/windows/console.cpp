// exec on Windows: not available yet; the client says so before it asks the
// daemon for anything.
#include "platform/console.hpp"

#include <windows.h>

#include "platform/windows/win_util.hpp"

namespace qavix::platform {

Status relay_console(ClientConnection&, bool, const ConsoleHooks&) {
    return Err("exec is not supported on Windows yet");
}

std::optional<TerminalSize> terminal_size() { return std::nullopt; }

Status write_standard(OutputStream which, std::string_view bytes) {
    HANDLE h = GetStdHandle(which == OutputStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > 0x10000000u ? 0x10000000u : static_cast<DWORD>(bytes.size());
        DWORD n = 0;
        if (!WriteFile(h, bytes.data(), chunk, &n, nullptr)) return Err(win::last_error_text());
        bytes.remove_prefix(n);
    }
    return {};
}

std::vector<std::string> environment_entries() { return {}; }

Result<std::string> find_program(const std::string&, const std::string&) {
    return Err("exec is not supported on Windows yet");
}

}  // namespace qavix::platform
