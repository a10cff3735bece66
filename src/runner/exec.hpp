// Runs a program for a client that talks to it in frames (protocol/frames.hpp):
// its input from the client within a credit window, its output masked, its
// exit status last.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/secret.hpp"
#include "runner/runner.hpp"
#include "util/result.hpp"

namespace qavix::runner {

// `text` with each $env[NAME] replaced by that secret's value; "Secret not
// found: NAME" for the rightmost unknown name. "$$env[" stands for the text
// "$env[" itself (the client writes text that must not name a secret so).
Result<Secret> expand_references(std::string_view text, const SecretMap& secrets);

// Whether `name` can be an environment variable: a letter or underscore,
// then letters, digits and underscores.
bool is_variable_name(std::string_view name);

struct RelayOutcome {
    std::int32_t exit_code = 0;
    // Ended early: the client went away or broke the protocol, or the
    // daemon is shutting down. The program's whole group was ended.
    bool cancelled = false;
};

// Serves `program` to `client` until the program has ended and its output
// has been passed on (then the exit frame is the last one sent), or until
// the client goes away. Each output stream is masked by its own copy of
// `masker`. The daemon holds at most protocol::kInitialCredit bytes of input
// and one piece of output per stream at any time (1 MiB read, and its masked
// form).
boost::asio::awaitable<RelayOutcome> relay_program(platform::Program& program, platform::Stream& client,
                                                   const OutputMasker& masker);

}  // namespace qavix::runner
