// The response envelope and the builders of its data shapes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "protocol/allow_list.hpp"
#include "platform/secret.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace qavix::platform {
class Stream;
}

namespace qavix::protocol {

struct Response {
    bool success = true;
    std::optional<json::Value> data;  // success only; never written as null
    std::string error;                // failure only
    // A line for the user beside the answer (the envelope's "notice"): the
    // client writes it to standard error.
    std::optional<std::string> notice = std::nullopt;

    static Response ok() { return {}; }
    static Response ok(json::Value d) { return {true, std::move(d), {}}; }
    static Response fail(std::string message) { return {false, std::nullopt, std::move(message)}; }
};

// The transport's side of a request in progress. `line` writes one answer
// line ahead of the final one, for the methods that answer with several
// (kStreams); empty where the transport has no such lines. `take_over` hands
// the connection itself to a method that speaks frames on it after its first
// line (kTakesOver): the transport then writes no final answer and closes the
// connection when the method returns. Empty, or nullptr when called, where
// the transport cannot hand it over.
// `peer_process` is the process at the other end, where the transport can
// tell; `held_to` the allow-list the dispatcher holds the request to, since
// the caller descends from a program started under one.
struct Emit {
    std::function<boost::asio::awaitable<Status>(const Response&)> line;
    std::function<platform::Stream*()> take_over;
    std::optional<std::int64_t> peer_process;
    std::optional<AllowList> held_to;

    boost::asio::awaitable<Status> operator()(const Response& r) const { return line(r); }
    explicit operator bool() const { return static_cast<bool>(line); }
};

// {"success":true}, {"success":true,"data":{...}} or {"success":false,"error":"..."}.
// `before` and `after` are written around it in the same buffer, which is
// allocated once at its final size.
std::string encode_response(const Response& r, std::string_view before = {}, std::string_view after = {});
// The same followed by the line feed that ends an answer line.
inline std::string encode_response_line(const Response& r) { return encode_response(r, {}, "\n"); }

inline constexpr std::string_view kSerializationFailed = R"({"success":false,"error":"Serialization failed"})";

// Data shapes, members in wire order.
namespace data {
json::Value status(bool active, std::int64_t remaining);
json::Value names(const std::vector<std::string>& names);
json::Value run_result(std::int32_t exit_code, std::string output);
// run_stream: a piece of masked output, "stdout" or "stderr", its bytes in
// base64 (output need not be text); then the final line with the exit code.
json::Value run_chunk(std::string_view stream, std::string_view bytes);
json::Value run_exit(std::int32_t exit_code);
// exec: the program has started; frames follow.
json::Value exec_started();
json::Value value(std::string_view value);
json::Value challenge(const std::string& challenge, const std::string& prompt, const std::string& code);
json::Value secrets(const SecretMap& secrets);
json::Value count(std::uint64_t count);
json::Value remaining(std::int64_t remaining);
json::Value key(std::string_view key);
json::Value wa_state(bool configured, bool enabled, bool unlock_enabled);
json::Value relay_ceremony(const std::string& url, const std::string& session_id, const std::string& wrapping_key,
                           const std::string& prf_salt_b64, const std::string& qr);
json::Value url(const std::string& url);
// approve_complete, approve_local_complete: the token the approved request carries.
json::Value approval(std::string_view token, std::string_view operation);
// A setup's note that many earlier vaults are kept aside in `folder`.
json::Value aside_sets(std::uint64_t count, const std::string& folder);
json::Value rotation(std::string_view new_master_key_b64, std::uint64_t secret_count, bool wrapper_stale);
json::Value registered(const std::string& id, const std::string& path);
json::Value unregistered(bool removed, const std::string& id);
json::Value path(const std::string& path);
json::Value entries(json::Array entries);
json::Value cleanup(std::uint64_t present_count, std::uint64_t missing_count, std::uint64_t removed_count,
                    const std::vector<std::string>& missing_paths);
// audit_query: a record as stored, or a note about a damaged line; then the
// final line with the number of records sent.
json::Value audit_record(std::string_view line);
json::Value audit_note(std::string_view note);
json::Value audit_done(std::uint64_t records);
json::Value audit_verdict(bool intact, std::uint64_t records, const std::string& summary,
                          const std::vector<std::string>& notes);
json::Value audit_head(const std::string& head, const std::string& file, std::uint64_t record);
}  // namespace data

}  // namespace qavix::protocol
