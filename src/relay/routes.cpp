/*
 * Decides what a request means without doing any I/O. route() looks at the path and method and
 * either answers with a finished Reply or returns Deliver, Fetch or Probe; the transport then asks
 * the store and turns the outcome into a Reply through reply_to() or health_reply(). The functions
 * keep no state, and the actions copy the session id and payload out of the request's views.
 * parse_listen_address() stands apart and serves the start-up settings.
 */
#include "relay/routes.hpp"

#include <charconv>

#include "relay/page.hpp"

namespace qavix::relay {

namespace {

constexpr std::string_view kApiPrefix = "/api/relay/";

// Marked no-store because the same URL answers 404 while a client polls and 200 once the payload
// is there; a cached answer would be stale or would keep the payload.
Reply json_reply(int status, std::string body) {
    Reply r;
    r.status = status;
    r.content_type = "application/json";
    r.body = std::move(body);
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

Reply error_reply(int status, std::string_view message) {
    // Messages are fixed ASCII texts without quotes or backslashes.
    return json_reply(status, "{\"error\":\"" + std::string(message) + "\"}");
}

Reply asset(std::string_view content_type, std::string_view body) {
    Reply r;
    r.content_type = std::string(content_type);
    r.body = std::string(body);
    r.headers.emplace_back("Content-Security-Policy", std::string(content_security_policy()));
    // The page's query carries the ceremony's wrapping key: keep it out of
    // caches and Referer headers.
    r.headers.emplace_back("Cache-Control", "no-store");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("X-Frame-Options", "DENY");
    return r;
}

Reply method_not_allowed(std::string_view allow) {
    Reply r = error_reply(405, "method not allowed");
    r.headers.emplace_back("Allow", std::string(allow));
    return r;
}

Action api(const Limits& limits, std::string_view method, std::string_view session, std::string_view body) {
    if (method == "POST") {
        if (auto refused = refuse_put(limits, session, body)) return reply_to(*refused);
        return Deliver{std::string(session), std::string(body)};
    }
    if (method == "GET" || method == "HEAD") {
        if (!valid_session_id(session)) return error_reply(400, "invalid session id");
        return Fetch{std::string(session)};
    }
    return method_not_allowed("GET, HEAD, POST");
}

}  // namespace

Reply payload_too_large() { return error_reply(413, "payload too large"); }

Reply reply_to(PutOutcome outcome) {
    switch (outcome) {
        case PutOutcome::Stored: return json_reply(200, "{\"ok\":true}");
        case PutOutcome::InvalidSession: return error_reply(400, "invalid session id");
        case PutOutcome::InvalidPayload: return error_reply(400, "invalid payload");
        case PutOutcome::TooLarge: return payload_too_large();
        case PutOutcome::AlreadyDelivered: return error_reply(409, "payload already delivered");
        case PutOutcome::Full: return error_reply(503, "relay is busy, try again later");
        // Kept apart from Full: here the sender has used up its own share, so the answer is 429
        // with a wait of 60 seconds, not 503.
        case PutOutcome::ClientFull: {
            Reply r = error_reply(429, "too many ceremonies waiting from this address, try again later");
            r.headers.emplace_back("Retry-After", "60");
            return r;
        }
        case PutOutcome::Unavailable: break;
    }
    return error_reply(503, "relay storage is unavailable, try again later");
}

Reply reply_to(const GetOutcome& outcome) {
    switch (outcome.kind) {
        // The payload is base64 text, so it needs no escaping.
        case GetOutcome::Kind::Found: return json_reply(200, "{\"payload\":\"" + outcome.payload + "\"}");
        case GetOutcome::Kind::Missing: return error_reply(404, "not delivered yet");
        case GetOutcome::Kind::Unavailable: break;
    }
    return error_reply(503, "relay storage is unavailable, try again later");
}

// Anything but Unavailable is healthy: the probe's session has no payload, so a missing one still
// proves that the store answered.
Reply health_reply(const GetOutcome& probe) {
    if (probe.kind == GetOutcome::Kind::Unavailable) return reply_to(probe);
    return json_reply(200, "{\"ok\":true}");
}

// Has to pass valid_session_id(), or RedisStore::get() would answer without asking Redis and the
// probe would prove nothing.
std::string_view probe_session() { return "0000000000000000000000000000000000000000"; }

Action route(const Limits& limits, std::string_view method, std::string_view target, std::string_view body) {
    // Cuts off the query: "/auth.html?m=1" is matched as "/auth.html". Without ? or # the whole
    // target is the path.
    std::string_view path = target.substr(0, target.find_first_of("?#"));

    if (path.substr(0, kApiPrefix.size()) == kApiPrefix) {
        return api(limits, method, path.substr(kApiPrefix.size()), body);
    }
    if (path == "/healthz") {
        if (method != "GET" && method != "HEAD") return method_not_allowed("GET, HEAD");
        return Probe{};
    }

    std::string_view content_type;
    std::string_view content;
    if (path == "/") {
        content_type = "text/html; charset=utf-8";
        content = index_html();
    } else if (path == "/auth.html") {
        content_type = "text/html; charset=utf-8";
        content = page_html();
    } else if (path == "/auth.js") {
        content_type = "text/javascript; charset=utf-8";
        content = page_script();
    } else if (path == "/auth.css") {
        content_type = "text/css; charset=utf-8";
        content = page_style();
    } else {
        // An unknown path is 404 whatever the method, because the method is checked only after the
        // lookup, while a POST to / gives 405.
        return error_reply(404, "not found");
    }
    if (method != "GET" && method != "HEAD") return method_not_allowed("GET, HEAD");
    return asset(content_type, content);
}

Result<ListenAddress> parse_listen_address(std::string_view text) {
    std::string_view host;
    std::string_view port;
    // In "[v6]:8080" the bracket closes at index 3, so the host is "v6" and the port starts at
    // index 5. The end is checked before text[close + 1] is read.
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return Err("Invalid listen address '" + std::string(text) + "': expected [host]:port");
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        // Exactly one colon is allowed, so an IPv6 address without brackets is refused rather than
        // split at its last colon.
        if (colon == std::string_view::npos || text.find(':') != colon) {
            return Err("Invalid listen address '" + std::string(text) + "': expected host:port");
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars takes no sign or spaces, reports overflow in ec, and end shows trailing
    // characters: "80x" stops at x and is refused. Port 0 passes; the system then picks a port,
    // which Server::port() reports.
    if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
        return Err("Invalid listen address '" + std::string(text) + "': expected host:port");
    }
    ListenAddress out;
    out.host = std::string(host);
    out.port = static_cast<std::uint16_t>(value);
    return out;
}

}  // namespace qavix::relay
