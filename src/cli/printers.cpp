/*
 * Turns a daemon answer into terminal text and an exit status. print_answer sends a failure to
 * standard error, prints "OK" when there is no data, and otherwise hands the data to the command's
 * printer, then to print_any if that one declines. The printers check the members they depend on
 * before writing, so a declined answer leaves no half-printed text ahead of the next attempt.
 */
#include "cli/printers.hpp"

#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "cli/client.hpp"
#include "cli/secret_input.hpp"

namespace qavix::cli {

namespace {

// Null for data that is not an object, so a printer can be tried on an array or a plain string and
// simply decline.
const json::Value* member(const json::Value& data, std::string_view name) {
    return data.is_object() ? data.find(name) : nullptr;
}

// A JSON integer representable as a signed 64-bit value.
std::optional<std::int64_t> fitting_int(const json::Value* v) {
    if (!v) return std::nullopt;
    if (v->kind() == json::Value::Kind::Int) return v->as_int();
    // A larger value is refused rather than cast: it would turn negative, and the session printers
    // read a negative `remaining` as no expiry.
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

// 5 gives "05", 123 stays "123", and a negative number is left unpadded.
std::string two_digits(std::int64_t n) {
    std::string s = std::to_string(n);
    if (n >= 0 && s.size() < 2) s.insert(0, 2 - s.size(), '0');
    return s;
}

// "01h 05m" of a number of seconds.
std::string hours_minutes(std::int64_t s) { return two_digits(s / 3600) + "h " + two_digits((s % 3600) / 60) + "m"; }

}  // namespace

std::optional<int> print_session(const json::Value& data) {
    const json::Value* active = member(data, "active");
    if (!active) return std::nullopt;
    // A missing or unfitting `remaining` counts as 0. 3900 is shown as "01h 05m"; leftover seconds
    // are dropped, so 59 shows as "00h 00m".
    const std::int64_t s = fitting_int(member(data, "remaining")).value_or(0);
    if (!is_true(active)) std::cout << "No active session\n";
    else if (s < 0) std::cout << "Session active (no expiry)\n";
    else std::cout << "Session active (" << hours_minutes(s) << " remaining)\n";
    return 0;
}

std::optional<int> print_names(const json::Value& data) {
    const json::Value* names = member(data, "names");
    if (!names || !names->is_array()) return std::nullopt;
    std::cout << names->as_array().size() << " secret(s):\n";
    // The two leading spaces are more than layout: the completion scripts built in reference.cpp
    // pick out the names by them and so skip the count line.
    for (const auto& n : names->as_array())
        if (n.is_string()) std::cout << "  " << shown(n.as_string()) << "\n";
    return 0;
}

std::optional<int> print_run_output(const json::Value& data) {
    const json::Value* output = member(data, "output");
    if (!output || !output->is_string()) return std::nullopt;
    // No exit code is shown as -1: status 255.
    const std::int64_t e = fitting_int(member(data, "exit_code")).value_or(-1);
    std::cout << output->as_string();
    std::cout.flush();
    // Keeps the low 32 bits: an exit code of 3221225786 becomes -1073741510, and -1 stays -1.
    return static_cast<int>(static_cast<std::uint32_t>(e));
}

std::optional<int> print_unlocked(const json::Value& data) {
    const auto count = non_negative_int(member(data, "count"));
    if (!count) return std::nullopt;
    std::cout << "Unlocked (" << *count << " secrets)\n";
    return 0;
}

std::optional<int> print_extended(const json::Value& data) {
    const auto s = fitting_int(member(data, "remaining"));
    // Here `remaining` is what marks the data as this kind, so its absence declines instead of
    // counting as 0 as in print_session.
    if (!s) return std::nullopt;
    if (*s < 0) std::cout << "Session extended (no expiry)\n";
    else std::cout << "Session extended (" << hours_minutes(*s) << " remaining)\n";
    return 0;
}

std::optional<int> print_wa_state(const json::Value& data) {
    const json::Value* configured = member(data, "configured");
    // Only `configured` decides whether the data is of this kind; the other two members merely
    // choose between "enabled" and "disabled".
    if (!configured || configured->kind() != json::Value::Kind::Bool) return std::nullopt;
    std::cout << "WebAuthn configured: " << (configured->as_bool() ? "true" : "false") << "\n"
              << "WebAuthn 2FA (reveal): " << (is_true(member(data, "enabled")) ? "enabled" : "disabled") << "\n"
              << "WebAuthn 2FA (unlock): " << (is_true(member(data, "unlock_enabled")) ? "enabled" : "disabled")
              << "\n";
    return 0;
}

std::optional<int> print_value(const json::Value& data) {
    const json::Value* value = member(data, "value");
    if (!value || !value->is_string()) return std::nullopt;
    // Written as it stands, without the shown() that names pass through, and with a line feed
    // added.
    std::cout << value->as_string() << "\n";
    return 0;
}

std::optional<int> print_data(const json::Value& data) {
    std::cout << json::to_pretty(sorted(data)) << "\n";
    return 0;
}

std::optional<int> print_any(const json::Value& data) {
    // The order matters: session data with both `active` and `remaining` would also satisfy
    // print_extended, so print_session must come first. print_data takes anything and must stay
    // last.
    for (Printer printer : {print_session, print_names, print_run_output, print_unlocked, print_extended,
                            print_wa_state, print_value, print_data}) {
        // A status of 0 is still a filled optional and ends the search; only nullopt moves on.
        if (auto status = printer(data)) return status;
    }
    return std::nullopt;  // not reached: print_data takes anything
}

int print_failure(const json::Value& response) {
    // A response that is not an object, or whose `error` is not a string, ends up as "Unknown
    // error".
    const json::Value* error = member(response, "error");
    // The text may quote a name, which may hold anything.
    std::cerr << "Error: " << (error && error->is_string() ? shown(error->as_string()) : std::string("Unknown error"))
              << "\n";
    return 1;
}

int print_answer(const json::Value& response, Printer printer) {
    if (!succeeded(response)) return print_failure(response);
    const json::Value* data = response.find("data");
    if (!data) {
        std::cout << "OK\n";
        return 0;
    }
    // The printer is called without a null check, so callers must pass a real one.
    if (auto status = printer(*data)) return *status;
    return print_any(*data).value_or(0);
}

}  // namespace qavix::cli
