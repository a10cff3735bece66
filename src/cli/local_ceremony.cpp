// `qavix setup --local` and `qavix unlock --local`: the passkey ceremony in a
// browser on this machine, served by the daemon's loopback page.
#include <cctype>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "cli/ceremony.hpp"
#include "cli/client.hpp"
#include "cli/command_support.hpp"
#include "cli/options.hpp"
#include "json/value.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/secret.hpp"
#include "platform/terminal.hpp"

namespace qavix::cli {

using protocol::Method;
using protocol::Request;

namespace {

constexpr std::uint64_t kDefaultTtl = 7200;

// Phase 1: the daemon starts its page and answers with the URL, which is
// shown and, where this machine has a browser opener, opened.
std::optional<int> show_page(const Result<json::Value>& response, const char* button_label) {
    if (!response) {
        std::cerr << response.error() << "\n";
        return 1;
    }
    if (!succeeded(*response)) return print_failure(*response);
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
    if ((!no_browser || no_browser->empty()) && !platform::open_browser(url->as_string())) {
        // Said where the wait is shown: the page address may have scrolled away or gone elsewhere.
        std::cerr << "  No browser could be opened: open " << url->as_string() << " by hand.\n";
    }
    std::cerr << "  Waiting for browser..." << std::endl;
    return std::nullopt;
}

std::optional<int> start_phase(const Request& first, const char* button_label) {
    return show_page(send_request(first), button_label);
}

}  // namespace

int run_setup_local(const std::string* backup_key_file) {
    Request first{Method::SetupLocal, protocol::NoParams{}};
    if (backup_key_file != nullptr) {
        // The master key text as `backup_key` hands it out; surrounding
        // white space (a final line feed) is not part of it.
        auto text = read_text_file(*backup_key_file);
        if (!text) {
            std::cerr << "Error: cannot read the backup key file: " << text.error() << "\n";
            return 1;
        }
        const Secret key = Secret::take(*text);
        std::string_view trimmed = key.view();
        while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
        while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
        first = {Method::SetupLocalWithBackupKey, protocol::BackupKeyParams{Secret(trimmed)}};
    }
    // A new local passkey wraps the vault's key: without the backup key it
    // needs the approval of a passkey already registered (the phone's, else
    // the local one it replaces), run here first.
    auto started = send_request(first);
    if (backup_key_file == nullptr && started && needs_step_up(*started)) {
        auto state = send_request({Method::CheckWaState, protocol::NoParams{}});
        const json::Value* data = state && state->is_object() ? state->find("data") : nullptr;
        const json::Value* phone = data != nullptr && data->is_object() ? data->find("configured") : nullptr;
        auto token = approve(first, !is_true(phone));
        if (!token) {
            std::cerr << "Without a passkey's approval, the backup key vouches instead: "
                         "'qavix setup --local --backup-key-file FILE'.\n";
            return 1;
        }
        Request approved = first;
        approved.approval = std::move(*token);
        started = send_request(approved);
    }
    if (auto ended = show_page(started, "Register Passkey")) return *ended;

    auto response = send_request({Method::SetupLocalComplete, protocol::NoParams{}});
    if (!response) {
        std::cerr << response.error() << "\n";
        return 1;
    }
    if (!succeeded(*response)) return print_failure(*response);
    std::cout << "Credential registered successfully!\n";
    std::cerr << "A passkey was added to the local slot; for 7 days every qavix command will say so once a day.\n";
    return 0;
}

std::optional<Secret> approve_local(const protocol::ApproveParams& scope) {
    // The page's address goes to standard error with the rest of the wait.
    std::streambuf* const out = std::cout.rdbuf(std::cerr.rdbuf());
    auto ended = start_phase({Method::ApproveLocal, scope}, "Unlock with Passkey");
    std::cout.rdbuf(out);
    if (ended) return std::nullopt;
    return approval_token({Method::ApproveLocalComplete, protocol::NoParams{}});
}

int run_unlock_local(std::optional<std::uint64_t> ttl) {
    const std::uint64_t seconds = ttl.value_or(kDefaultTtl);
    if (auto ended = start_phase({Method::UnlockLocal, protocol::TtlParams{seconds}}, "Unlock with Passkey"))
        return *ended;

    auto response = send_request({Method::UnlockLocalComplete, protocol::TtlParams{seconds}});
    if (!response) {
        std::cerr << response.error() << "\n";
        return 1;
    }
    return print_answer(*response, print_unlocked);
}

}  // namespace qavix::cli
