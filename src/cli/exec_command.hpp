// `qavix exec`: a program with its arguments, run by the daemon with secrets
// in its environment, relayed to the caller's terminal or streams.
#pragma once

namespace qavix::cli {

struct CommandSpec;

extern const CommandSpec kExecCommand;

}  // namespace qavix::cli
