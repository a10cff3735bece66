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
    // POSIX, raw terminal: keys typed on the terminal while standard input
    // is redirected (they share input_room with it).
    std::function<Status(std::string_view)> from_terminal;
    // How many bytes of standard input may be read now (0: wait).
    std::function<std::size_t()> input_room;
    // A signal that would have ended the client, or Ctrl-C.
    std::function<Status(ProgramSignal)> on_signal;
    // The terminal changed its size.
    std::function<Status(TerminalSize)> on_resize;
    // The daemon has said everything.
    std::function<bool()> finished;
    // Whether the program was stopped since the last call: the client then
    // stops too, the terminal's settings restored, as the job the caller's
    // shell knows, and on_continued is called once it is continued, the
    // terminal raw again.
    std::function<bool()> take_stop;
    std::function<Status()> on_continued;
};

// Relays until hooks.finished() or until the daemon closes the connection.
// With `raw_terminal` the terminal is in raw mode meanwhile: keys go to the
// program as typed, and the settings are restored on every way out. The
// error is the text to print.
Status relay_console(ClientConnection& conn, bool raw_terminal, const ConsoleHooks& hooks);

// The size of the terminal on the first of the standard streams that is one
// (0 x 0 when it tells none).
std::optional<TerminalSize> terminal_size();

// The settings of that terminal, for the program's own
// terminal to start from (ProgramLaunch::attributes); empty on Windows.
std::vector<std::string> terminal_modes();

// Ends the client by `sig`, the way the program ended, once everything is
// restored: with `whole_group` the signal goes to the client's process group
// (as the terminal would have sent it, had it not been raw), so the shell
// running a script stops it too. Returns where the signal cannot end us.
void end_by_signal(ProgramSignal sig, bool whole_group);

// After an abnormal end on a terminal: leaves the alternate screen and shows
// the cursor, which a full-screen program may have left behind.
void reset_screen();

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
