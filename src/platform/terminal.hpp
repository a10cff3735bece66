// The client's terminal: its arguments and output as UTF-8 text, and asking
// for a value without showing it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qavix::platform {

// The program's arguments (without the program name) as UTF-8, whatever
// code page the system would pass them in.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Standard output and error take the program's bytes as they are: UTF-8 text
// whose line feeds are not turned into carriage return and line feed. Called
// before anything is opened: on POSIX a standard descriptor the caller left
// closed is opened on the null device, so that nothing opened later (the
// daemon connection) takes its number; a program run by exec then finds the
// null device there, not a closed descriptor.
void use_raw_standard_output();

// Whether standard input, standard output, standard error is a terminal.
bool stdin_is_terminal();
bool stdout_is_terminal();
bool stderr_is_terminal();

// Writes `prompt` to the terminal, reads one line with echo off (restored on
// every path, also when interrupted) and returns it without its line feed.
Result<std::string> read_hidden_line(std::string_view prompt);

}  // namespace qavix::platform
