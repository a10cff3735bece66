// The built-in passkey page served by the loopback server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qavix::localhost {

// The page template with its seven placeholders, each present once.
std::string_view auth_page_template();

// Fills the template for one ceremony. `mode` is "register" or "auth"; the
// credential identifier is omitted for a registration. Values land inside
// script string literals and are escaped for that context, so no value can
// end the literal or the script element.
std::string render_auth_page(std::string_view mode, std::string_view challenge_b64, std::string_view prf_salt_b64,
                             std::string_view wrapping_key_hex, const std::optional<std::string>& credential_id);

// The escaping used for values inside a single-quoted script literal.
std::string escape_script_literal(std::string_view value);

}  // namespace qavix::localhost
