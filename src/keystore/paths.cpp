/*
 * Works out where the daemon's files live, from environment variables and the platform's folders.
 * The data folder is either QAVIX_CONFIG_DIR or a folder under the home directory, and the file
 * paths are built below it. Paths are put together again on each call, and nothing here creates a
 * file or folder. check_home_dir has to succeed before a path under the home directory can be
 * relied on.
 */
#include "keystore/paths.hpp"

#include "keystore/home_check.hpp"

#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "util/codec.hpp"

namespace qavix::keystore {

namespace fs = std::filesystem;

namespace {

// An environment variable as text; absent or not UTF-8 counts as unset.
std::optional<std::string> env_text(const char* name) {
    auto v = platform::env(name);
    if (!v || !is_valid_utf8(*v)) return std::nullopt;
    return v;
}

}  // namespace

bool is_dev_mode() {
    auto v = env_text("QAVIX_DEV_MODE");
    if (!v) return false;
    if (*v == "1") return true;
    if (v->size() != 4) return false;
    static constexpr char kTrue[] = "true";
    // Folds ASCII capitals by hand, so the locale plays no part: "TRUE" and "True" turn the mode
    // on, "yes" does not.
    for (std::size_t i = 0; i < 4; ++i) {
        char c = (*v)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kTrue[i]) return false;
    }
    return true;
}

fs::path home_dir() {
    if (auto p = platform::profile_dir()) return *p;
    // Never a shared temporary folder: without a home, the user's private
    // runtime directory (the endpoint's rules), or nothing (start-up refuses).
    if (auto r = platform::runtime_dir()) return *r;
    // With an empty path, home_state_dir would become the relative ".qavix" in the working
    // directory. check_home_dir asks the same two sources and reports this case as an error.
    return {};
}

Status check_home_dir() {
    if (platform::profile_dir()) return {};
    auto r = platform::runtime_dir();
    if (r) return {};
    return Err("No home directory: " + std::string(platform::wording().no_home) + ", and the "
               "private runtime directory cannot be used (" + r.error() + "). Set HOME to a directory of your own.");
}

fs::path home_state_dir() { return home_dir() / (is_dev_mode() ? ".qavix-dev" : ".qavix"); }

fs::path data_dir() {
    // An empty value counts as unset. A set one is used as it stands, without a development
    // suffix, so both modes then share one folder.
    if (auto v = env_text("QAVIX_CONFIG_DIR"); v && !v->empty()) return fs::path(*v);
    return home_state_dir();
}

fs::path vault_file_path() { return data_dir() / "vault" / "secrets.enc"; }

fs::path vault_integrity_path() { return data_dir() / "vault-integrity.state"; }

fs::path master_key_path(KeySlot s) { return data_dir() / (s == KeySlot::Relay ? "master.key" : "master-local.key"); }

fs::path credential_path(KeySlot s) {
    return data_dir() / (s == KeySlot::Relay ? "webauthn.json" : "webauthn-local.json");
}

fs::path wa_state_path() { return data_dir() / "wa-2fa.state"; }

fs::path wa_unlock_state_path() { return data_dir() / "wa-2fa-unlock.state"; }

}  // namespace qavix::keystore
