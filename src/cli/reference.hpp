// The usage text, the shell completions and the manual page's command list,
// all made from the one command table, so a new command or option shows
// everywhere at once. The build writes the completions and the manual page
// with the qavix-docs tool.
#pragma once

#include <string>
#include <string_view>

namespace qavix::cli {

struct CommandSpec;

// The first sentence of a command's help, on one line.
std::string summary(const CommandSpec& command);

// What `qavix`, `qavix help` and an unknown command print.
std::string usage_text();

std::string bash_completion();
std::string zsh_completion();
std::string fish_completion();

// The manual page: `page` with "%%QAVIX_COMMANDS%%" replaced by one entry per
// command (synopsis, help, options) in roff.
std::string manual_page(std::string_view page);

}  // namespace qavix::cli
