// What a handler hands to an audit record besides the command (an error, a
// secret's name) is masked as the command is: a secret value typed where a
// name goes ("Secret not found: s3cr3t-value") is written as its marker, and
// key-like runs are scrubbed. Applied where the text is handed over, whichever
// way the record is then written.
#pragma once

#include <string>
#include <string_view>

#include "platform/secret.hpp"
#include "runner/runner.hpp"

namespace qavix::handlers {

std::string audit_masked(std::string_view text, const runner::OutputMasker& masker);
// With the masking tables built from `secrets` (nullptr: no session, only the scrubbing).
std::string audit_masked(std::string_view text, const SecretMap* secrets);

}  // namespace qavix::handlers
