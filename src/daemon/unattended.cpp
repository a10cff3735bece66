#include "daemon/unattended.hpp"

#include <system_error>

#include "audit/audit.hpp"
#include "keystore/paths.hpp"
#include "keystore/vault.hpp"
#include "platform/crypto.hpp"
#include "platform/platform.hpp"
#include "platform/owned_file.hpp"
#include "platform/secret.hpp"
#include "session/session.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"
#include "webauthn/credential.hpp"

namespace qavix::daemon {

namespace {

// The key file is no place for anything long: the key and a line ending.
constexpr std::size_t kMaxKeyFileBytes = 1024;

// Who the audit records name as having unlocked.
constexpr std::string_view kClient = "unlock-key-file";

// Opened once, without following a link or waiting on a pipe, and every
// check is made on what was opened: a file swapped in after a check is never
// the one read.
Result<Secret> read_key(const std::filesystem::path& path) {
    auto text = platform::read_owner_only_file(path, kMaxKeyFileBytes);
    if (!text) return Err("Cannot use the unlock key file " + path.string() + ": " + text.error());
    Secret key = Secret::take(*text);
    while (!key.empty() && (key.view().back() == '\n' || key.view().back() == '\r' || key.view().back() == ' '))
        key.resize(key.size() - 1);
    auto bytes = base64_decode(key.view());
    const bool valid = bytes && Secret::take(*bytes).size() == 32;
    if (!valid)
        return Err("the unlock key file " + path.string() +
                   " does not hold a master key (the 44 characters 'qavix backup-key' prints)");
    return key;
}

void audit_refusal(const std::string& why) {
    audit::record(audit::EventType::AuthFailure, audit::AuditResult::Failure, {.error = why, .client_id = kClient});
}

}  // namespace

boost::asio::awaitable<Status> unlock_with_key_file(const std::filesystem::path& path) {
    auto log = log::get("qavix_daemon");
    if (keystore::is_dev_mode()) co_return Err("an unlock key file cannot be used in development mode");
    // A user who said that every unlock needs the passkey gets no unlock without it.
    if (webauthn::wa_unlock_enabled()) {
        const std::string why =
            "the passkey setting for unlocking is on, so every unlock needs the passkey: turn it off with "
            "'qavix 2fa disable --unlock' to use an unlock key file";
        audit_refusal("unlock switch on");
        co_return Err(why);
    }
    auto key = read_key(path);
    if (!key) {
        audit_refusal("unreadable key file");
        co_return Err(key.error());
    }
    // The key opens the vault it was exported from: that file must be here too.
    const auto vault = keystore::vault_file_path();
    std::error_code ec;
    if (!std::filesystem::exists(vault, ec)) {
        audit_refusal("no vault");
        co_return Err("there is no vault at " + vault.string() + " for the key in " + path.string() +
                      " to open: copy the vault file of the machine the key was exported from to that place "
                      "(the key and the vault travel together)");
    }
    auto secrets = keystore::load_secrets(*key);
    if (!secrets && keystore::write_refusal()) {
        // The key is right; the vault was changed (the message says the way back).
        audit_refusal("vault refused");
        co_return Err(secrets.error());
    }
    if (!secrets) {
        audit_refusal("key does not open the vault");
        co_return Err("the key in " + path.string() + " does not open the vault (" + secrets.error() +
                      "). After 'qavix rotate' an earlier key no longer does: unlock with a passkey and export "
                      "the new one with 'qavix backup-key'");
    }

    const std::size_t count = secrets->size();
    Bytes token = crypto::random_bytes(session::kTokenSize);
    auto& store = session::session_store();
    auto guard = co_await store.lock.write();
    auto stored = store.session.store_session(token, std::move(secrets).value(), 0);
    crypto::wipe(token);
    if (!stored) co_return Err("the session could not be started: " + stored.error());
    store.session.set_master_key(std::move(key).value());
    audit::record(audit::EventType::AuthSuccess, audit::AuditResult::Success, {.client_id = kClient});
    audit::record(audit::EventType::SessionStart, audit::AuditResult::Success,
                  {.secret_count = count, .ttl = 0, .client_id = kClient});
    guard.release();
    log->warn("Unlocked at start with the key in {} ({} secrets, no expiry); reveal and backup still need a passkey",
              path.string(), count);
    co_return Status();
}

}  // namespace qavix::daemon
