// `qavix audit`: the audit log shown, followed and verified.
#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace qavix::cli {

struct CommandSpec;

extern const CommandSpec kAuditCommand;

// `text` safe to print on a terminal: backslashes doubled, control
// characters, C1 controls, bidirectional marks and bytes that are no UTF-8
// written as escapes.
std::string visible(std::string_view text);
// A stored record as `qavix audit` prints it, every text made visible.
std::string record_line(const json::Value& record);

}  // namespace qavix::cli
