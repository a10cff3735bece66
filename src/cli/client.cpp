#include "cli/client.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>

#include "json/value.hpp"
#include "platform/platform.hpp"
#include "util/codec.hpp"

namespace qavix::cli {

namespace {

// A copy of `v` with every object's members sorted by key (stable, so a
// repeated key keeps its relative order).
json::Value sorted(const json::Value& v) {
    if (v.is_array()) {
        json::Array a;
        for (const auto& e : v.as_array()) a.push_back(sorted(e));
        return json::Value(std::move(a));
    }
    if (v.is_object()) {
        json::Object o;
        for (const auto& [k, m] : v.as_object()) o.emplace_back(k, sorted(m));
        std::stable_sort(o.begin(), o.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return json::Value(std::move(o));
    }
    return v;
}

// A JSON integer representable as a signed 64-bit value.
std::optional<std::int64_t> fitting_int(const json::Value* v) {
    if (!v) return std::nullopt;
    if (v->kind() == json::Value::Kind::Int) return v->as_int();
    if (v->kind() == json::Value::Kind::UInt && v->as_uint() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->as_uint());
    return std::nullopt;
}

std::optional<std::uint64_t> non_negative_int(const json::Value* v) {
    if (!v) return std::nullopt;
    if (v->kind() == json::Value::Kind::UInt) return v->as_uint();
    if (v->kind() == json::Value::Kind::Int && v->as_int() >= 0) return static_cast<std::uint64_t>(v->as_int());
    return std::nullopt;
}

bool is_true(const json::Value* v) { return v && v->kind() == json::Value::Kind::Bool && v->as_bool(); }

std::string two_digits(std::int64_t n) {
    std::string s = std::to_string(n);
    if (n >= 0 && s.size() < 2) s.insert(0, 2 - s.size(), '0');
    return s;
}

}  // namespace

std::string request_text(const json::Value& request) { return json::to_compact(sorted(request)); }

namespace {

Result<std::unique_ptr<platform::ClientConnection>> connect_and_send(const json::Value& request) {
    auto path = platform::endpoint_path();
    if (!path) {
        return Err("Cannot connect to daemon: " + path.error() +
                   ". Is qavix daemon running? Start with: qavix daemon");
    }
    auto conn = platform::connect_endpoint(*path);
    if (!conn) {
        return Err("Cannot connect to daemon at " + *path + ": " + conn.error() +
                   ". Is qavix daemon running? Start with: qavix daemon");
    }
    std::string line = request_text(request);
    line.push_back('\n');
    if (auto st = (*conn)->write_all(line); !st) return Err("Failed to send request: " + st.error());
    return std::move(conn).value();
}

// Whether the request runs a command: the connection then stays open while it
// runs, and ends unanswered when the daemon stops meanwhile.
bool runs_a_command(const json::Value& request) {
    const json::Value* method = request.is_object() ? request.find("method") : nullptr;
    return method != nullptr && method->is_string() &&
           (method->as_string() == "run" || method->as_string() == "run_stream");
}

Result<json::Value> read_response(platform::ClientConnection& conn, bool command_running) {
    auto text = conn.read_line();
    if (command_running && (!text || text->empty()))
        return Err("Error: the daemon stopped while the command ran; its exit status is unknown");
    if (!text) return Err("Failed to read response: " + text.error());
    if (!is_valid_utf8(*text)) return Err("Failed to read response: stream did not contain valid UTF-8");
    auto value = json::parse(*text);
    if (!value) return Err("Invalid response: " + value.error());
    return std::move(value).value();
}

}  // namespace

Result<json::Value> send_request(const json::Value& request) {
    auto conn = connect_and_send(request);
    if (!conn) return Err(conn.error());
    return read_response(**conn, runs_a_command(request));
}

Result<OpenExchange> open_exchange(const json::Value& request) {
    auto conn = connect_and_send(request);
    if (!conn) return Err(conn.error());
    auto first = read_response(**conn, false);
    if (!first) return Err(first.error());
    return OpenExchange{std::move(conn).value(), std::move(first).value()};
}

Result<json::Value> stream_request(const json::Value& request, const std::function<Status(const json::Value&)>& each) {
    auto conn = connect_and_send(request);
    if (!conn) return Err(conn.error());
    for (;;) {
        auto response = read_response(**conn, runs_a_command(request));
        if (!response) return response;
        const json::Value* success = response->is_object() ? response->find("success") : nullptr;
        const json::Value* data = is_true(success) ? response->find("data") : nullptr;
        // A piece of output; anything else is the final answer.
        if (data == nullptr || !data->is_object() || data->find("chunk") == nullptr) return response;
        if (Status st = each(*response); !st) return Err(st.error());
    }
}

int print_response(const json::Value& response, std::ostream& out, std::ostream& err) {
    const json::Value* success = response.is_object() ? response.find("success") : nullptr;
    if (!is_true(success)) {
        const json::Value* e = response.is_object() ? response.find("error") : nullptr;
        err << "Error: " << (e && e->is_string() ? e->as_string() : std::string("Unknown error")) << "\n";
        return 1;
    }
    const json::Value* data = response.find("data");
    if (!data) {
        out << "OK\n";
        return 0;
    }
    const bool obj = data->is_object();
    auto member = [&](std::string_view name) -> const json::Value* { return obj ? data->find(name) : nullptr; };

    if (member("active")) {
        const bool active = is_true(member("active"));
        const std::int64_t s = fitting_int(member("remaining")).value_or(0);
        if (!active) {
            out << "No active session\n";
        } else if (s < 0) {
            out << "Session active (no expiry)\n";
        } else {
            out << "Session active (" << two_digits(s / 3600) << "h " << two_digits((s % 3600) / 60)
                << "m remaining)\n";
        }
        return 0;
    }
    if (const auto* names = member("names"); names && names->is_array()) {
        out << names->as_array().size() << " secret(s):\n";
        for (const auto& n : names->as_array())
            if (n.is_string()) out << "  " << n.as_string() << "\n";
        return 0;
    }
    if (const auto* output = member("output"); output && output->is_string()) {
        const std::int64_t e = fitting_int(member("exit_code")).value_or(-1);
        out << output->as_string();
        out.flush();
        return static_cast<int>(static_cast<std::uint32_t>(e));
    }
    if (auto count = non_negative_int(member("count"))) {
        out << "Unlocked (" << *count << " secrets)\n";
        return 0;
    }
    if (auto s = fitting_int(member("remaining"))) {
        if (*s < 0) {  // a session without expiry
            out << "Session extended (no expiry)\n";
            return 0;
        }
        out << "Session extended (" << two_digits(*s / 3600) << "h " << two_digits((*s % 3600) / 60)
            << "m remaining)\n";
        return 0;
    }
    if (const auto* configured = member("configured"); configured && configured->kind() == json::Value::Kind::Bool) {
        out << "WebAuthn configured: " << (configured->as_bool() ? "true" : "false") << "\n";
        out << "WebAuthn 2FA (reveal): " << (is_true(member("enabled")) ? "enabled" : "disabled") << "\n";
        out << "WebAuthn 2FA (unlock): " << (is_true(member("unlock_enabled")) ? "enabled" : "disabled") << "\n";
        return 0;
    }
    if (const auto* value = member("value"); value && value->is_string()) {
        out << value->as_string() << "\n";
        return 0;
    }
    out << json::to_pretty(sorted(*data)) << "\n";
    return 0;
}

int print_response(const json::Value& response) { return print_response(response, std::cout, std::cerr); }

}  // namespace qavix::cli
