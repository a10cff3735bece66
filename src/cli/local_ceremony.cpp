// `qavix setup --local` and `qavix unlock --local`: the passkey ceremony in a
// browser on this machine, served by the daemon's loopback page.
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "cli/ceremony.hpp"
#include "cli/client.hpp"
#include "json/value.hpp"
#include "platform/platform.hpp"

namespace qavix::cli {

namespace {

constexpr std::uint64_t kDefaultTtl = 7200;

json::Value request(const char* method) {
    json::Value r = json::Value::object();
    r.set("method", method);
    return r;
}

json::Value request_with_ttl(const char* method, std::uint64_t ttl) {
    json::Value params = json::Value::object();
    params.set("ttl", ttl);
    json::Value r = request(method);
    r.set("params", std::move(params));
    return r;
}

bool succeeded(const json::Value& response) {
    const json::Value* success = response.is_object() ? response.find("success") : nullptr;
    return success != nullptr && success->kind() == json::Value::Kind::Bool && success->as_bool();
}

int report_failure(const json::Value& response) {
    const json::Value* error = response.is_object() ? response.find("error") : nullptr;
    const std::string message = error != nullptr && error->is_string() ? error->as_string() : "Unknown error";
    std::cerr << "Error: " << message << "\n";
    return 1;
}

// Phase 1: the daemon starts its page and answers with the URL, which is
// shown and, where this machine has a browser opener, opened.
std::optional<int> start_phase(const json::Value& first, const char* button_label) {
    auto response = send_request(first);
    if (!response) {
        std::cerr << response.error() << "\n";
        return 1;
    }
    if (!succeeded(*response)) return report_failure(*response);
    const json::Value* data = response->find("data");
    const json::Value* url = data != nullptr && data->is_object() ? data->find("url") : nullptr;
    if (url == nullptr || !url->is_string()) {
        std::cerr << "Error: the daemon answered without a page URL\n";
        return 1;
    }

    std::cout << "\n  Open this page in a browser on this machine:\n\n  " << url->as_string() << "\n\n"
              << "  Then tap '" << button_label << "' on the page.\n\n";
    std::cout.flush();
    // QAVIX_NO_BROWSER (any non-empty value) leaves opening the page to the user.
    const auto no_browser = platform::env("QAVIX_NO_BROWSER");
    if (!no_browser || no_browser->empty()) platform::open_browser(url->as_string());
    std::cerr << "  Waiting for browser..." << std::endl;
    return std::nullopt;
}

}  // namespace

int run_setup_local() {
    if (auto ended = start_phase(request("setup_local"), "Register Passkey")) return *ended;

    auto response = send_request(request("setup_local_complete"));
    if (!response) {
        std::cerr << response.error() << "\n";
        return 1;
    }
    if (!succeeded(*response)) return report_failure(*response);
    std::cout << "Credential registered successfully!\n";
    return 0;
}

int run_unlock_local(std::optional<std::uint64_t> ttl) {
    const std::uint64_t seconds = ttl.value_or(kDefaultTtl);
    if (auto ended = start_phase(request_with_ttl("unlock_local", seconds), "Unlock with Passkey")) return *ended;

    auto response = send_request(request_with_ttl("unlock_local_complete", seconds));
    if (!response) {
        std::cerr << response.error() << "\n";
        return 1;
    }
    return print_response(*response);
}

}  // namespace qavix::cli
