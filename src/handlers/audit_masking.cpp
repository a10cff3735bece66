/*
 * Replaces known secret values first and scrubs the result afterwards; with no session or no
 * secrets the text goes straight to the scrubbing.
 */
#include "handlers/audit_masking.hpp"

#include "audit/audit.hpp"

namespace qavix::handlers {

std::string audit_masked(std::string_view text, const runner::OutputMasker& masker) {
    return audit::scrub_command(runner::redact_output(text, masker));
}

std::string audit_masked(std::string_view text, const SecretMap* secrets) {
    if (secrets == nullptr || secrets->empty()) return audit::scrub_command(text);
    return audit::scrub_command(runner::redact_output(text, *secrets));
}

}  // namespace qavix::handlers
