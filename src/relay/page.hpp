// The ceremony page the phone opens: /auth.html with its script and style
// sheet served from the same origin. Everything it needs comes from the
// query (m, s, c, salt, cred, k, rp); it loads nothing from elsewhere.
#pragma once

#include <string_view>

namespace qavix::relay {

std::string_view page_html();
std::string_view index_html();   // served as /: says where the ceremony starts
std::string_view page_script();  // served as /auth.js
std::string_view page_style();   // served as /auth.css

// Only same-origin script, style and fetches; no frames, forms or plugins.
std::string_view content_security_policy();

}  // namespace qavix::relay
