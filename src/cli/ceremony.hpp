// The passkey ceremonies driven by the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qavix::cli {

struct Args;
struct CommandSpec;

// `qavix setup` and `qavix unlock`: their rows of the command table.
extern const CommandSpec kSetupCommand;
extern const CommandSpec kUnlockCommand;

// `qavix unlock` with its checked options; the process exit status.
int run_unlock(const Args& args);

// The local-browser forms (a browser on this machine, the daemon's loopback page).
// A setup names the file holding the backup key when no fresh passkey unlock
// vouches for it.
int run_setup_local(const std::string* backup_key_file);
int run_unlock_local(std::optional<std::uint64_t> ttl);

}  // namespace qavix::cli
