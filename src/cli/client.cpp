#include "cli/client.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <memory>

#include "cli/ceremony.hpp"
#include "json/value.hpp"
#include "platform/platform.hpp"
#include "util/codec.hpp"

namespace qavix::cli {

namespace {

constexpr std::string_view kUsage =
    "qavix — WebAuthn PRF secret manager\n"
    "\n"
    "Usage:\n"
    "  qavix daemon                     Start the daemon (foreground)\n"
    "  qavix setup                      Register WebAuthn credential via browser\n"
    "  qavix setup --local              Register a passkey in this machine's browser\n"
    "  qavix unlock [--ttl SECS]         Unlock vault via WebAuthn (default: 2h)\n"
    "  qavix unlock --local [--ttl SECS] Unlock via this machine's browser\n"
    "  (--remote names the phone flow through the relay, the default)\n"
    "  qavix status                     Check session status\n"
    "  qavix list                       List secret names\n"
    "  qavix run 'command'              Run command with $env[NAME] substitution\n"
    "  qavix add KEY=VALUE [...]         Add secrets to active session\n"
    "  qavix clear                      Clear session\n"
    "  qavix extend [--ttl SECS]         Extend session timer\n"
    "  qavix wa-state                   Check WebAuthn 2FA state\n";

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

json::Value method_only(std::string_view method) {
    json::Value r = json::Value::object();
    r.set("method", json::Value(method));
    return r;
}

// Sends and prints; the exit status of the command.
int exchange(const json::Value& request) {
    auto response = send_request(request);
    if (!response) {
        std::cerr << response.error() << "\n";
        return 1;
    }
    return print_response(*response);
}

int usage(int status) {
    std::cerr << kUsage;
    return status;
}

// Runs the qavix-daemon beside this executable, else the one on PATH.
int start_daemon() {
    std::string program = "qavix-daemon";
    if (auto dir = platform::executable_dir(); dir && !dir->empty()) {
        std::error_code ec;
        const auto candidate = *dir / "qavix-daemon";
        if (std::filesystem::exists(candidate, ec)) program = candidate.string();
    }
    auto status = platform::run_foreground({program});
    if (!status) {
        std::cerr << "Failed to exec daemon: " << status.error() << "\n";
        return 1;
    }
    return *status;
}

}  // namespace

std::string request_text(const json::Value& request) { return json::to_compact(sorted(request)); }

Result<json::Value> send_request(const json::Value& request) {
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
    auto text = (*conn)->read_line();
    if (!text) return Err("Failed to read response: " + text.error());
    if (!is_valid_utf8(*text)) return Err("Failed to read response: stream did not contain valid UTF-8");
    auto value = json::parse(*text);
    if (!value) return Err("Invalid response: " + value.error());
    return std::move(value).value();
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

std::optional<std::uint64_t> find_ttl_option(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "--ttl") continue;
        std::string_view text = args[i + 1];
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        if (text.empty()) return std::nullopt;
        std::uint64_t value = 0;
        for (char c : text) {
            if (c < '0' || c > '9') return std::nullopt;
            const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
        }
        return value;
    }
    return std::nullopt;
}

int run_cli(const std::vector<std::string>& args) {
    if (args.empty()) return usage(1);
    // The daemon reads only UTF-8 text; refuse other bytes here with a clear
    // message rather than have the daemon drop the connection.
    for (const auto& arg : args) {
        if (!is_valid_utf8(arg)) {
            std::cerr << "Error: arguments must be valid UTF-8 text\n";
            return 1;
        }
    }
    const std::string& command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());

    if (command == "help" || command == "-h" || command == "--help") return usage(1);
    if (command == "status") return exchange(method_only("status"));
    if (command == "list") return exchange(method_only("list"));
    if (command == "clear") return exchange(method_only("clear"));
    if (command == "wa-state") return exchange(method_only("check_wa_state"));
    if (command == "extend") {
        json::Value request = method_only("extend");
        if (auto ttl = find_ttl_option(rest)) {
            json::Value params = json::Value::object();
            params.set("ttl", json::Value(*ttl));
            request.set("params", std::move(params));
        }
        return exchange(request);
    }
    if (command == "run") {
        if (rest.empty()) {
            std::cerr << "Usage: qavix run 'command with $env[NAME]'\n";
            return 1;
        }
        std::string text;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (i) text.push_back(' ');
            text += rest[i];
        }
        json::Value params = json::Value::object();
        params.set("command", json::Value(std::move(text)));
        json::Value request = method_only("run");
        request.set("params", std::move(params));
        return exchange(request);
    }
    if (command == "add") {
        if (rest.empty()) {
            std::cerr << "Usage: qavix add KEY=VALUE [KEY2=VALUE2 ...]\n";
            return 1;
        }
        std::map<std::string, std::string> secrets;
        for (const auto& arg : rest) {
            const auto eq = arg.find('=');
            if (eq == std::string::npos) {
                std::cerr << "Invalid format: '" << arg << "'. Use KEY=VALUE\n";
                return 1;
            }
            secrets[arg.substr(0, eq)] = arg.substr(eq + 1);
        }
        json::Value params = json::Value::object();
        params.set("secrets", json::Value::from_map(secrets));
        json::Value request = method_only("add_secrets");
        request.set("params", std::move(params));
        return exchange(request);
    }
    if (command == "daemon") return start_daemon();
    if (command == "setup") return run_setup(rest);
    if (command == "unlock") return run_unlock(rest);

    std::cerr << "Unknown command: " << command << "\n";
    return usage(1);
}

}  // namespace qavix::cli
