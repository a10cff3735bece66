// The built-in passkey page served by the loopback server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/secret.hpp"

namespace qavix::localhost {

// The page template with its seven ceremony placeholders, each present once,
// and __NONCE__ on its script and style elements.
std::string_view auth_page_template();

// Fills the template for one ceremony. `mode` is "register" or "auth"; the
// credential identifier is omitted for a registration. Values land inside
// script string literals and are escaped for that context, so no value can
// end the literal or the script element. The page holds the wrapping key:
// it is built in a buffer that wipes itself, and no other copy of the key
// is made on the way. `csp_nonce` is the nonce the page's
// Content-Security-Policy names for its inline script and style.
Secret render_auth_page(std::string_view mode, std::string_view challenge_b64, std::string_view prf_salt_b64,
                        std::string_view wrapping_key_hex, const std::optional<std::string>& credential_id,
                        std::string_view csp_nonce);

// The page's Content-Security-Policy: its own nonce'd script and style, fetches
// to its own origin, no frames around it, nothing else.
std::string auth_page_csp(std::string_view csp_nonce);

// The escaping used for values inside a single-quoted script literal.
std::string escape_script_literal(std::string_view value);

}  // namespace qavix::localhost
