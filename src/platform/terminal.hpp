// The client's terminal: asking for a value without showing it.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qavix::platform {

// Whether standard input is a terminal.
bool stdin_is_terminal();

// Writes `prompt` to the terminal, reads one line with echo off (restored on
// every path, also when interrupted) and returns it without its line feed.
Result<std::string> read_hidden_line(std::string_view prompt);

}  // namespace qavix::platform
