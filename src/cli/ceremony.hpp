// The passkey ceremonies driven by the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qavix::cli {

// `qavix setup [--local|--remote]` and `qavix unlock [--ttl SECS] [--local|--remote]`;
// the arguments after the command name. Return the process exit status.
int run_setup(const std::vector<std::string>& args);
int run_unlock(const std::vector<std::string>& args);

// The local-browser forms (a browser on this machine, the daemon's loopback page).
int run_setup_local();
int run_unlock_local(std::optional<std::uint64_t> ttl);

}  // namespace qavix::cli
