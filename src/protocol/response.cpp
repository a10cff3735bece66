/*
 * Turns answers into the JSON text that goes on the wire. The builders in `data` make an object
 * from typed arguments, with members in the order they are listed; such a value fits Response::ok,
 * and encode_response later writes it inside the envelope. No state is kept between calls, so each
 * result depends on the arguments alone. Member names are spelled out in the builders and are what
 * a client reads, so renaming one changes the protocol.
 */
#include "protocol/response.hpp"

#include "util/codec.hpp"

namespace qavix::protocol {

// The success flag decides which fields count: `error` is ignored on success and `data` on
// failure, while a notice goes out in both cases. Response::fail("no") becomes
// {"success":false,"error":"no"}.
std::string encode_response(const Response& r, std::string_view before, std::string_view after) {
    // One allocation of the final size: an answer may carry megabytes of output.
    std::size_t size = before.size() + 32 + after.size();
    if (!r.success) size += r.error.size() * 6;
    if (r.success && r.data) size += json::compact_size(*r.data);
    // Twelve is ,"notice": with its ten characters plus two quotes.
    if (r.notice) size += 12 + r.notice->size() * 6;
    std::string out;
    out.reserve(size);
    out += before;
    // The object stays open here, so every later member can start with its own comma; the closing
    // brace is added once, at the end.
    out += r.success ? R"({"success":true)" : R"({"success":false)";
    if (!r.success) {
        out += R"(,"error":)";
        json::append_quoted(out, r.error);
    } else if (r.data) {
        out += R"(,"data":)";
        json::append_compact(out, *r.data);
    }
    if (r.notice) {
        out += R"(,"notice":)";
        json::append_quoted(out, *r.notice);
    }
    out += '}';
    out += after;
    return out;
}

namespace data {
namespace {
// Takes the members by value and moves them on, so a caller that moves its Object in pays for no
// copy.
json::Value obj(json::Object members) { return json::Value(std::move(members)); }
}  // namespace

json::Value status(bool active, std::int64_t remaining) {
    return obj({{"active", active}, {"remaining", remaining}});
}
json::Value names(const std::vector<std::string>& names) {
    return obj({{"names", json::Value::from_strings(names)}});
}
json::Value run_result(std::int32_t exit_code, std::string output) {
    // Moved in, not listed: a braced list would copy the output.
    json::Object members;
    members.reserve(2);
    // Widening keeps the sign: -1 stays -1.
    members.emplace_back("exit_code", static_cast<std::int64_t>(exit_code));
    members.emplace_back("output", std::move(output));
    return obj(std::move(members));
}
json::Value run_chunk(std::string_view stream, std::string_view bytes) {
    // Base64 makes four characters of every three bytes: "hi\n" is sent as "aGkK".
    return obj({{"stream", std::string(stream)}, {"chunk", base64_encode(bytes)}});
}
json::Value run_exit(std::int32_t exit_code) { return obj({{"exit_code", static_cast<std::int64_t>(exit_code)}}); }
json::Value exec_started() { return obj({{"frames", true}}); }
json::Value value(std::string_view value) { return obj({{"value", value}}); }
json::Value challenge(const std::string& challenge, const std::string& prompt, const std::string& code) {
    return obj({{"challenge", challenge}, {"prompt", prompt}, {"code", code}});
}
json::Value secrets(const SecretMap& secrets) { return obj({{"secrets", json::Value::from_map(secrets)}}); }
json::Value count(std::uint64_t count) { return obj({{"count", count}}); }
json::Value remaining(std::int64_t remaining) { return obj({{"remaining", remaining}}); }
json::Value key(std::string_view key) { return obj({{"key", key}}); }
json::Value wa_state(bool configured, bool enabled, bool unlock_enabled) {
    // The flags are reported as given; nothing here ties one to another.
    return obj({{"configured", configured}, {"enabled", enabled}, {"unlock_enabled", unlock_enabled}});
}
json::Value relay_ceremony(const std::string& url, const std::string& session_id, const std::string& wrapping_key,
                           const std::string& prf_salt_b64, const std::string& qr) {
    // Nothing is encoded here: the caller passes the salt already in base64.
    return obj({{"url", url},
                {"session_id", session_id},
                {"wrapping_key", wrapping_key},
                {"prf_salt_b64", prf_salt_b64},
                {"qr", qr}});
}
json::Value url(const std::string& url) { return obj({{"url", url}}); }
json::Value approval(std::string_view token, std::string_view operation) {
    // The token travels under "approval", not under its parameter name.
    return obj({{"approval", token}, {"operation", operation}});
}
json::Value aside_sets(std::uint64_t count, const std::string& folder) {
    return obj({{"aside_sets", count}, {"folder", folder}});
}
json::Value rotation(std::string_view new_master_key_b64, std::uint64_t secret_count, bool wrapper_stale) {
    return obj({{"new_master_key_b64", new_master_key_b64},
                {"secret_count", secret_count},
                {"wrapper_stale", wrapper_stale}});
}
json::Value registered(const std::string& id, const std::string& path) {
    return obj({{"id", id}, {"path", path}});
}
json::Value unregistered(bool removed, const std::string& id) { return obj({{"removed", removed}, {"id", id}}); }
json::Value path(const std::string& path) { return obj({{"path", path}}); }
json::Value entries(json::Array entries) { return obj({{"entries", json::Value(std::move(entries))}}); }
json::Value cleanup(std::uint64_t present_count, std::uint64_t missing_count, std::uint64_t removed_count,
                    const std::vector<std::string>& missing_paths) {
    // The counts are not derived from the list, so the caller must keep missing_count in step with
    // missing_paths.
    return obj({{"present_count", present_count},
                {"missing_count", missing_count},
                {"removed_count", removed_count},
                {"missing_paths", json::Value::from_strings(missing_paths)}});
}
// The line is carried as one JSON string, not parsed: {"a":1} arrives with its quotes escaped.
json::Value audit_record(std::string_view line) { return obj({{"record", line}}); }
json::Value audit_note(std::string_view note) { return obj({{"note", note}}); }
json::Value audit_done(std::uint64_t records) { return obj({{"records", records}}); }
json::Value audit_verdict(bool intact, std::uint64_t records, const std::string& summary,
                          const std::vector<std::string>& notes) {
    return obj({{"intact", intact},
                {"records", records},
                {"summary", summary},
                {"notes", json::Value::from_strings(notes)}});
}
json::Value audit_head(const std::string& head, const std::string& file, std::uint64_t record) {
    return obj({{"head", head}, {"file", file}, {"record", record}});
}
}  // namespace data

}  // namespace qavix::protocol
