// What the command functions share: sending requests, and turning answers
// and usage errors into exit statuses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/printers.hpp"
#include "json/value.hpp"
#include "protocol/request.hpp"

namespace qavix::cli {

struct Args;

// The exit status a response gives, printed or not: 1 for a failure, the
// command's own status for a run that did not exit 0.
int status_of(const json::Value& response);

// Sends and prints: for people with `printer`, or with --json the daemon's
// answer as one line.
int exchange(const protocol::Request& request, Printer printer, const Args& args);

// Whether the daemon refused for want of a passkey approval of the request
// (the step-up).
bool needs_step_up(const json::Value& response);
// Sends `request`; when the daemon asks for an approval, runs the approval
// ceremony for exactly this request (the phone, or with --local this
// machine's browser) and sends it once more with the approval's token.
// Nullopt after a failure already reported.
std::optional<json::Value> send_approved(const protocol::Request& request, const Args& args);

// The folder the client runs in, where commands run too; nullopt, with the
// error printed, when it cannot be read (a deleted folder is named from PWD).
std::optional<std::string> current_folder();

// "qavix COMMAND: MESSAGE (see 'qavix COMMAND --help')" on standard error;
// returns the usage-error status.
int usage_error(std::string_view command, const std::string& message);

}  // namespace qavix::cli
