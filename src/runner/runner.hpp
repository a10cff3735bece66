// Runs a command with secrets substituted and masks them in its output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace qavix::runner {

// Output collected per stream before it is cut.
inline constexpr std::size_t kOutputLimit = 16 * 1024 * 1024;

struct RunResult {
    std::int32_t exit_code = 0;
    std::string output;  // masked
};

// Replaces each $env[NAME] with the value quoted for the interpreter;
// "Secret not found: NAME" for the rightmost unknown name.
Result<std::string> substitute_secrets(const std::string& command, const SecretMap& secrets);
// Replaces every secret value with "[REDACTED:NAME]", longer values first.
std::string redact_output(std::string text, const SecretMap& secrets);
boost::asio::awaitable<Result<RunResult>> run_command(const std::string& command, const SecretMap& secrets,
                                                      const std::optional<std::string>& working_dir);

}  // namespace qavix::runner
