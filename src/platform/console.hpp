// The client's side of a program the daemon runs for it (exec): the caller's
// standard streams, its signals and its terminal's size, relayed to and from
// the daemon connection.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "util/result.hpp"

namespace qavix::platform {

struct ConsoleHooks {
    // Bytes from the daemon. An error ends the relay with it.
    std::function<Status(std::string_view)> from_daemon;
    // Bytes read from standard input; empty once it has ended.
    std::function<Status(std::string_view)> from_input;
    // How many bytes of standard input may be read now (0: wait).
    std::function<std::size_t()> input_room;
    // A signal that would have ended the client, or Ctrl-C.
    std::function<Status(ProgramSignal)> on_signal;
    // The terminal changed its size.
    std::function<Status(TerminalSize)> on_resize;
    // The daemon has said everything.
    std::function<bool()> finished;
};

// Relays until hooks.finished() or until the daemon closes the connection.
// With `raw_terminal` the terminal is in raw mode meanwhile: keys go to the
// program as typed, and the settings are restored on every way out. The
// error is the text to print.
Status relay_console(ClientConnection& conn, bool raw_terminal, const ConsoleHooks& hooks);

// The size of the terminal on standard output, when it is one.
std::optional<TerminalSize> terminal_size();

// Writes all of `bytes` to standard output or standard error, waiting while
// the reader is slow.
Status write_standard(OutputStream which, std::string_view bytes);

// The process's environment as NAME=value entries.
std::vector<std::string> environment_entries();

// The program `name` would start as: a path as given (made absolute), or
// the first executable file of that name on `search_path`. Err("not found")
// or Err("not executable").
Result<std::string> find_program(const std::string& name, const std::string& search_path);

}  // namespace qavix::platform
