#include "daemon/unattended.hpp"

#include "audit/audit.hpp"
#include "keystore/paths.hpp"
#include "keystore/vault.hpp"
#include "platform/crypto.hpp"
#include "platform/platform.hpp"
#include "platform/private_read.hpp"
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

Result<Secret> read_key(const std::filesystem::path& path) {
    auto text = read_private_text_file(path);
    if (!text) return Err(text.error());
    Secret key = Secret::take(*text);
    if (platform::readable_by_others(path))
        return Err("the unlock key file " + path.string() +
                   " can be read by other users: make it readable by you alone (" +
                   std::string(platform::wording().make_file_private) + ")");
    if (key.size() > kMaxKeyFileBytes) return Err("the unlock key file " + path.string() + " is too large");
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
    auto event = audit::AuditEvent::make(audit::EventType::AuthFailure, audit::AuditResult::Failure);
    event.with_client_id(kClient);
    event.with_error(why);
    audit::audit_log(event);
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
    auto secrets = keystore::load_secrets(*key);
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
    auto success = audit::AuditEvent::make(audit::EventType::AuthSuccess, audit::AuditResult::Success);
    success.with_client_id(kClient);
    audit::audit_log(success);
    auto started = audit::AuditEvent::make(audit::EventType::SessionStart, audit::AuditResult::Success);
    started.secret_count = count;
    started.ttl = 0;
    started.with_client_id(kClient);
    audit::audit_log(started);
    guard.release();
    log->warn("Unlocked at start with the key in {} ({} secrets, no expiry); reveal and backup still need a passkey",
              path.string(), count);
    co_return Status();
}

}  // namespace qavix::daemon
