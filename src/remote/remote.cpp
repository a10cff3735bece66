/*
 * Loads the remote configuration, counts connections and wrong tokens per address, and answers
 * request lines. A line passes through parsing, the token check, removal of repeated members and
 * the allow-list before it is dispatched; the first step that refuses it produces an error line.
 * RateLimiter and TokenGuard each guard their table with their own mutex and take the time from
 * the caller. answer_line doesn't touch either of them: it reports a wrong token through
 * LineAnswer, and counting it is left to the caller.
 */
#include "remote/remote.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "audit/audit.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "keystore/paths.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "util/log.hpp"
#include "util/log_throttle.hpp"

namespace qavix::remote {

namespace fs = std::filesystem;
using audit::AuditResult;
using audit::EventType;

namespace {

auto logger() { return log::get("qavix_daemon::remote"); }

std::string error_line(std::string message) {
    return protocol::encode_response_line(protocol::Response::fail(std::move(message)));
}

// A permitted request's answer one level down: {"success":true,"data":{...}}
// when the daemon succeeded, else its error text.
std::string wrap_response(const protocol::Response& r) {
    if (!r.success) return error_line(r.error);
    // The encoded response goes between the two pieces, so the closing brace in the suffix matches
    // the one opened in the prefix, and the line feed ends the answer.
    return protocol::encode_response(r, R"({"success":true,"data":)", "}\n");
}

// A request object whose member is given twice keeps the last value, so the
// method checked against the allow-list is the method the dispatcher runs.
json::Value without_duplicate_members(json::Value request) {
    // Only the outermost members are merged, and a repeated one keeps its first position: a:1,
    // b:2, a:3 becomes a:3, b:2.
    if (!request.is_object()) return request;
    json::Object out;
    for (auto& member : request.as_object()) {
        const std::string& key = member.first;
        // `key` refers into member.first, so the search has to finish before the name is moved out
        // below.
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& m) { return m.first == key; });
        if (it != out.end()) {
            it->second = std::move(member.second);
        } else {
            out.emplace_back(std::move(member.first), std::move(member.second));
        }
    }
    return json::Value(std::move(out));
}

std::string method_of(const json::Value& request) {
    // "unknown" goes through the allow-list like a real name, so such a request is refused unless
    // the list holds that word.
    if (!request.is_object()) return "unknown";
    const json::Value* m = request.find("method");
    if (!m || !m->is_string()) return "unknown";
    return m->as_string();
}

std::string allowed_list_text(const std::vector<std::string>& methods) {
    std::string out = "[";
    for (std::size_t i = 0; i < methods.size(); ++i) {
        if (i) out += ", ";
        json::append_quoted(out, methods[i]);
    }
    out += ']';
    return out;
}

std::optional<std::uint64_t> positive_env(const char* name) {
    auto v = platform::env(name);
    if (!v) return std::nullopt;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // from_chars stops at the first character that isn't a digit, so "30s" fails the end check; an
    // empty, signed or overflowing value fails as well, and zero counts as not set.
    if (ec != std::errc() || ptr != v->data() + v->size() || n == 0) return std::nullopt;
    return n;
}

}  // namespace

fs::path remote_config_path() { return keystore::home_dir() / ".qavix" / "remote-config.json"; }

RemoteConfig load_remote_config() {
    const fs::path path = remote_config_path();
    std::error_code ec;
    (void)fs::status(path, ec);
    // A path whose status can't be had gives the defaults without a log line, unlike the read and
    // parse failures below.
    if (ec) return RemoteConfig{};
    auto text = read_text_file(path);
    if (!text) {
        logger()->warn("Failed to read remote config: {}", text.error());
        return RemoteConfig{};
    }
    auto config = parse_remote_config(*text);
    if (!config) {
        logger()->warn("Failed to parse remote config: {}", json::without_quoted_input(config.error()));
        return RemoteConfig{};
    }
    if (config->token && platform::readable_by_others(path)) {
        logger()->warn("Remote config {} holds the remote token and can be read by other users", path.string());
    }
    return std::move(*config);
}

Limits limits_from_env() {
    Limits l;
    if (auto n = positive_env("QAVIX_REMOTE_IDLE_TIMEOUT_SECS")) l.idle_timeout = std::chrono::seconds(*n);
    if (auto n = positive_env("QAVIX_REMOTE_MAX_CONNECTIONS")) l.max_connections = *n;
    return l;
}

std::string client_identity(std::string_view ip, std::uint16_t port, std::uint32_t zone) {
    std::string out;
    // A colon in the address means IPv6, which needs brackets to keep its own colons apart from
    // the port's. The zone is written only there, and zero means none.
    if (ip.find(':') != std::string_view::npos) {
        out += '[';
        out += ip;
        if (zone != 0) {
            out += '%';
            out += std::to_string(zone);
        }
        out += ']';
    } else {
        out += ip;
    }
    out += ':';
    out += std::to_string(port);
    return out;
}

// Keeps the admission times of each address in a sliding window. With a limit of 10 and admissions
// at seconds 0 to 9, an attempt at 59 is refused and one at 60 admitted, as the entry from 0 has
// then expired. Refusals leave no entry, so retrying doesn't lengthen the wait.
bool RateLimiter::admit(const std::string& address, Clock::time_point now) {
    const auto window_start = now - std::chrono::seconds(60);
    auto expired = [&](Clock::time_point t) { return t <= window_start; };
    std::lock_guard lk(mu_);
    // Addresses not seen for a minute are forgotten, so the table stays small.
    if (table_.size() > 1024) {
        std::erase_if(table_, [&](auto& item) { return std::all_of(item.second.begin(), item.second.end(), expired); });
    }
    // Taken after the sweep, which could otherwise erase the entry this reference points to.
    auto& list = table_[address];
    std::erase_if(list, expired);
    if (list.size() >= per_minute_) return false;
    list.push_back(now);
    return true;
}

bool TokenGuard::refused(const std::string& address, Clock::time_point now) {
    std::lock_guard lk(mu_);
    auto it = table_.find(address);
    // A default refused_until is the clock's epoch and means not refused. The lookup adds no entry
    // for an unknown address.
    return it != table_.end() && it->second.refused_until > now;
}

bool TokenGuard::note_failure(const std::string& address, Clock::time_point now) {
    const auto window_start = now - std::chrono::seconds(60);
    std::lock_guard lk(mu_);
    // Addresses that failed nothing for a minute and are not refused are forgotten.
    if (table_.size() > 1024) {
        // A refused address has its failures cleared, and all_of is true for an empty list, so the
        // refused_until test is what keeps its record through the sweep.
        std::erase_if(table_, [&](auto& item) {
            return item.second.refused_until <= now &&
                   std::all_of(item.second.failures.begin(), item.second.failures.end(),
                               [&](Clock::time_point t) { return t <= window_start; });
        });
    }
    Record& r = table_[address];
    std::erase_if(r.failures, [&](Clock::time_point t) { return t <= window_start; });
    r.failures.push_back(now);
    // The eleventh failure within a minute starts the refusal: failures at seconds 0 to 10 refuse
    // the address until 70. Counting then restarts from nothing, and eleven more during the
    // refusal move its end later.
    if (r.failures.size() > kPerMinute) {
        r.refused_until = now + std::chrono::seconds(60);
        r.failures.clear();
    }
    return r.refused_until > now;
}

bool usable_token(const std::optional<std::string>& token) {
    // Without this check an empty configured token would match an empty one sent. Blanks around
    // other text are not trimmed and take part in the comparison.
    return token && token->find_first_not_of(" \t\r\n") != std::string::npos;
}

namespace {

// One guesser can send wrong tokens as fast as the connection carries them;
// the audit file gets one record per period.
LogThrottle& bad_token_audit() {
    // Shared by all connections, so a record names only the client whose attempt came when one was
    // due. The object is never destroyed and stays usable during program exit.
    static LogThrottle* t = new LogThrottle(std::chrono::seconds(10));
    return *t;
}

}  // namespace

// `config` is held by reference across the coroutine, so the caller must keep it alive until the
// answer is ready; the other arguments are the coroutine's own.
boost::asio::awaitable<LineAnswer> answer_line(Secret line, const RemoteConfig& config, std::string client_id,
                                               Dispatch dispatch) {
    auto parsed = parse_remote_request(line);
    if (!parsed) {
        audit::record(EventType::InvalidRequest, AuditResult::Failure,
                      {.error = parsed.error(), .client_id = client_id});
        co_return LineAnswer{error_line("Invalid request format: " + parsed.error())};
    }
    // The usable check comes first, so an absent token is never dereferenced. The comparison's
    // time doesn't show how much of a guess was right.
    const bool token_ok = usable_token(config.token) && crypto::constant_time_equal(parsed->token, *config.token);
    if (!token_ok) {
        // The throttle limits only the audit record; the attempt is refused either way. With 7
        // held back the text reads "Invalid token (7 more since the last record)".
        if (auto held = bad_token_audit().tick()) {
            std::string error = "Invalid token";
            if (*held > 0) error += " (" + std::to_string(*held) + " more since the last record)";
            audit::record(EventType::AuthFailure, AuditResult::Failure, {.error = error, .client_id = client_id});
        }
        co_return LineAnswer{error_line("Authentication failed"), true};
    }
    json::Value request = without_duplicate_members(std::move(parsed->request));
    const std::string method = method_of(request);
    const auto& allowed = config.allowed_methods;
    // Names must match exactly, and an empty list permits nothing. Coming after the token check,
    // the error can list the allowed methods without showing them to clients that lack the token.
    if (std::find(allowed.begin(), allowed.end(), method) == allowed.end()) {
        audit::record(EventType::InvalidRequest, AuditResult::Failure,
                      {.error = "Method '" + method + "' not allowed over remote", .client_id = client_id});
        co_return LineAnswer{error_line("Method '" + method + "' not allowed over remote connections. Allowed: " +
                                        allowed_list_text(allowed))};
    }
    audit::record(EventType::AuthSuccess, AuditResult::Success, {.client_id = client_id});
    // Written from the merged value rather than the received text, so the dispatcher gets the
    // method that was checked; the token isn't passed on.
    std::string text = json::to_compact(request);
    protocol::Response response = co_await dispatch(std::move(text));
    co_return LineAnswer{wrap_response(response)};
}

std::string line_too_long_response() { return error_line("Request line too long"); }

}  // namespace qavix::remote
