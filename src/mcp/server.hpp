// `qavix mcp`: a Model Context Protocol server on standard input and output
// (JSON-RPC 2.0, one message per line), whose tools use the daemon's
// secrets for an agent without ever handing it a value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "protocol/allow_list.hpp"

namespace qavix::cli {
struct Args;
}

namespace qavix::mcp {

struct Settings {
    // The secrets the agent may use; nullopt: every secret of the session.
    std::optional<protocol::AllowList> allow;
    std::size_t max_output = 64 * 1024;
    bool exec = true;
    // Where commands run unless a call names a folder.
    std::string working_dir;
};

// Serves one client until its input ends; the exit status.
int serve(const Settings& settings);

// The entry of `qavix mcp`.
int serve_command(const cli::Args& args);

}  // namespace qavix::mcp
