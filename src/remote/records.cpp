/*
 * Turns the configuration file's text and a client's request line into typed records with the JSON
 * reader. Both parsers hand read_struct a field table and a callback that gets a field's index and
 * reads its value into the matching member. The first error is returned in place of a record.
 */
#include "remote/records.hpp"

#include <array>

#include "json/reader.hpp"
#include "util/codec.hpp"

namespace qavix::remote {

namespace {

constexpr std::array<std::string_view, 5> kConfigFields = {"enabled", "bind_addr", "token",
                                                           "max_connections_per_minute", "allowed_methods"};
constexpr std::array<std::string_view, 2> kRequestFields = {"token", "request"};

}  // namespace

Result<RemoteConfig> parse_remote_config(std::string_view text) {
    json::Reader r(text);
    RemoteConfig c;
    c.token.reset();
    // Bit 2 marks entry 2 of kConfigFields, `token`, as optional. The table order, this bit and
    // the case numbers below must agree, so a field inserted before `token` shifts all three.
    const json::StructSpec layout{"struct RemoteConfig", kConfigFields, /*optional=*/1u << 2};
    const bool ok = r.read_struct(layout, [&](std::size_t i) {
        switch (i) {
            case 0: return r.read_bool(c.enabled);
            case 1: return r.read_string(c.bind_addr);
            case 2: return r.read_optional_string(c.token);
            case 3: return r.read_u32(c.max_connections_per_minute);
            default: return r.read_string_list(c.allowed_methods);
        }
    });
    // A struct read to its end isn't enough: finish() must succeed too before the record is handed
    // out.
    if (!ok || !r.finish()) return Err(r.error_text());
    return c;
}

Result<RemoteRequest> parse_remote_request_exact(std::string_view text) {
    json::Reader r(text);
    RemoteRequest q;
    const json::StructSpec layout{"struct RemoteRequest", kRequestFields};
    const bool ok = r.read_struct(layout, [&](std::size_t i) {
        return i == 0 ? r.read_string(q.token) : r.read_value(q.request);
    });
    if (!ok || !r.finish()) return Err(r.error_text());
    return q;
}

Result<RemoteRequest> parse_remote_request(std::string_view line) {
    return parse_remote_request_exact(trim_whitespace(line));
}

}  // namespace qavix::remote
