// The relay site's origin, one setting for the daemon (page URLs) and the
// client (payload polling): QAVIX_RELAY_ORIGIN, else the build default.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#ifndef QAVIX_DEFAULT_RELAY_ORIGIN
#define QAVIX_DEFAULT_RELAY_ORIGIN "http://localhost:9475"
#endif

namespace qavix {

// Scheme, host and optional port, without a trailing "/".
inline std::string relay_origin() {
    const char* env = std::getenv("QAVIX_RELAY_ORIGIN");
    std::string origin = (env != nullptr && *env != '\0') ? std::string(env) : std::string(QAVIX_DEFAULT_RELAY_ORIGIN);
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin;
}

// The host name of an origin: no scheme, no port, no path
// ("http://localhost:9475" -> "localhost", "https://[::1]:8443" -> "::1").
inline std::string origin_host(std::string_view origin) {
    if (auto p = origin.find("://"); p != std::string_view::npos) origin.remove_prefix(p + 3);
    if (auto p = origin.find_first_of("/?#"); p != std::string_view::npos) origin = origin.substr(0, p);
    if (auto p = origin.rfind('@'); p != std::string_view::npos) origin.remove_prefix(p + 1);
    if (!origin.empty() && origin.front() == '[') {
        auto close = origin.find(']');
        return std::string(origin.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    if (auto p = origin.find(':'); p != std::string_view::npos) origin = origin.substr(0, p);
    return std::string(origin);
}

// Where the client polls for the payload of a ceremony.
inline std::string relay_poll_url(std::string_view session_id) {
    return relay_origin() + "/api/relay/" + std::string(session_id);
}

}  // namespace qavix
