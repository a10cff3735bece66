// The local-browser passkey: setup and unlock through the loopback page.
//
// Adding a local passkey wraps the vault's existing master key, so it needs
// proof of a passkey the user already has: a passkey unlock less than two
// minutes old (used up by the setup), or the backup key itself. Every
// answer of the browser is checked against the ceremony it was issued for.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "audit/audit.hpp"
#include "handlers/handlers.hpp"
#include "handlers/unlocked_session.hpp"
#include "keystore/master_key.hpp"
#include "keystore/paths.hpp"
#include "keystore/set_aside.hpp"
#include "keystore/vault.hpp"
#include "localhost/server.hpp"
#include "platform/crypto.hpp"
#include "session/session.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"
#include "webauthn/assertion.hpp"
#include "webauthn/credential.hpp"
#include "webauthn/relay.hpp"
#include "webauthn/stepup.hpp"

namespace qavix::handlers {

namespace {

using audit::AuditResult;
using audit::EventType;
using keystore::KeySlot;

auto logger() { return log::get("qavix_daemon::handlers"); }

constexpr const char* kRegister = "register";
constexpr const char* kAuth = "auth";

std::string new_challenge() { return base64_encode(crypto::random_bytes(32)); }

// Phase 1 of both ceremonies: a fresh wrapping key and challenge, the server
// started and the ceremony parked in the pending slot.
Result<std::string> start_ceremony(const boost::asio::any_io_executor& ex, const char* mode,
                                   const std::string& salt_b64, const std::optional<std::string>& credential_id,
                                   std::optional<Secret> master_key = std::nullopt) {
    Secret wrapping_key = Secret::take(crypto::random_hex(32));
    std::string challenge = new_challenge();
    auto server = localhost::start_local_server(ex, mode, challenge, salt_b64, wrapping_key, credential_id);
    if (!server) return Err("Failed to start local server: " + server.error());
    std::string url = server->url();
    localhost::store_pending_local(localhost::PendingLocal{std::move(server).value(), std::move(wrapping_key),
                                                           salt_b64, mode, std::move(challenge),
                                                           std::move(master_key)});
    return url;
}

// The ceremony's issued values, as the browser's answer must show them.
webauthn::IssuedCeremony issued(const localhost::PendingLocal& pending) {
    return webauthn::local_ceremony(pending.challenge_b64, pending.server.url());
}

// Phase 2's common start: the browser's payload. Without one the server is
// stopped here; with one, the caller ends the ceremony with its verdict
// (LocalServer::finish), which the page then shows.
awaitable<Result<std::string>> await_browser(localhost::PendingLocal& pending) {
    auto payload = co_await localhost::wait_for_callback(pending.server, localhost::callback_wait_seconds());
    if (!payload) pending.server.shutdown();
    co_return payload;
}

// The master key a new local passkey may wrap: the backup key when it opens
// the vault, else the session's, vouched for by a fresh passkey unlock
// (used up here; development mode asks for none).
awaitable<Result<Secret>> vouched_master_key(const Secret* backup_key) {
    if (backup_key != nullptr) {
        if (auto opened = keystore::load_secrets(*backup_key); !opened) {
            const bool refused = keystore::write_refusal().has_value();
            audit::record(EventType::KeysInitialized, AuditResult::Failure,
                          {.error = refused ? "vault refused" : "backup key does not open the vault"});
            std::string why = "The backup key does not open this vault";
            if (refused) why = opened.error();
            co_return Err(std::move(why));
        }
        co_return *backup_key;
    }
    auto& store = session::session_store();
    auto guard = co_await store.lock.write();
    if (!store.session.is_active()) {
        co_return Err(
            "Session not active. Unlock via phone first ('qavix unlock --remote'), then run 'qavix setup --local'.");
    }
    if (!store.session.master_key()) co_return Err("No master key in session. Unlock via phone first.");
    if (!keystore::is_dev_mode() && !webauthn::consume_wa_verification(store.session)) {
        guard.release();
        audit::record(EventType::KeysInitialized, AuditResult::Failure, {.error = "WebAuthn verification required"});
        co_return Err(
            "WebAuthn verification required to add a passkey: unlock with a passkey you have ('qavix unlock'), "
            "then run 'qavix setup --local' within two minutes, or give the backup key "
            "('qavix setup --local --backup-key-file FILE')");
    }
    co_return *store.session.master_key();
}

// Setup phase 2 after the browser answered.
Status finish_local_setup(const std::string& payload, const localhost::PendingLocal& pending) {
    auto registration = webauthn::complete_registration(KeySlot::Local, payload, pending.wrapping_key);
    if (!registration) return Err("WebAuthn registration failed: " + registration.error());
    auto checked = webauthn::check_registration(registration->credential, registration->proof, issued(pending));
    if (!checked) return Err("WebAuthn registration failed: " + checked.error());
    registration->credential.sign_count = *checked;
    const Secret& prf_output = registration->prf_output;

    auto salt = base64_decode(pending.prf_salt_b64);
    if (!salt || salt->size() != 32) return Err("Invalid PRF salt");

    // The two files name each other's passkey: the wrapped key goes first,
    // the credential last, and a failure puts the previous pair back.
    auto aside = keystore::SetAside::move(
        {keystore::master_key_path(KeySlot::Local), keystore::credential_path(KeySlot::Local)}, keystore::now_ms());
    if (!aside) return Err("Failed to save local master key: " + aside.error());

    logger()->info("Setup local: wrapping existing master key with localhost PRF");
    auto saved = keystore::save_master_key(KeySlot::Local, *pending.master_key, prf_output.span(), *salt,
                                           registration->credential.credential_id);
    if (!saved) {
        aside->restore();
        return Err("Failed to save local master key: " + saved.error());
    }
    if (auto cred = webauthn::save_credential(KeySlot::Local, registration->credential); !cred) {
        aside->restore();
        return Err("Failed to save localhost credential: " + cred.error());
    }
    aside->discard();
    return {};
}

// Unlock phase 2 after the browser answered, up to the decrypted vault.
Result<SecretMap> open_local_vault(const std::string& payload, const localhost::PendingLocal& pending,
                                   Secret& master_key) {
    auto answer = webauthn::complete_authentication(payload, pending.wrapping_key);
    if (!answer) return Err("WebAuthn auth failed: " + answer.error());
    auto credential = webauthn::load_credential(KeySlot::Local);
    if (!credential) return Err("Failed to load localhost credential: " + credential.error());
    if (auto checked = webauthn::accept_assertion(KeySlot::Local, *credential, answer->proof, issued(pending));
        !checked)
        return Err("WebAuthn auth failed: " + checked.error());
    const Secret& prf = answer->prf_output;
    logger()->info("Local auth: PRF output received ({} bytes)", prf.size());

    auto unwrapped = keystore::unwrap_master_key(KeySlot::Local, prf.span());
    if (!unwrapped) return Err("Failed to decrypt master key: " + unwrapped.error());
    master_key = std::move(unwrapped).value();

    auto secrets = keystore::load_secrets(master_key);
    if (!secrets) return Err("Failed to load secrets: " + secrets.error());
    return secrets;
}

// Setup phase 1, vouched for by a fresh unlock or by the backup key.
awaitable<Response> begin_local_setup(const Secret* backup_key) {
    auto master_key = co_await vouched_master_key(backup_key);
    if (!master_key) co_return Response::fail(master_key.error());

    const Bytes salt = webauthn::generate_prf_salt();
    const std::string salt_b64 = base64_encode(salt);
    auto ex = co_await boost::asio::this_coro::executor;
    auto url = start_ceremony(ex, kRegister, salt_b64, std::nullopt, std::move(master_key).value());
    if (!url) co_return Response::fail(url.error());
    logger()->info("Setup local phase 1: server started at {}", *url);
    co_return Response::ok(protocol::data::url(*url));
}

}  // namespace

awaitable<Response> serve::setup_local() { co_return co_await begin_local_setup(nullptr); }

awaitable<Response> serve::setup_local_with_backup_key(protocol::BackupKeyParams p) {
    co_return co_await begin_local_setup(&p.backup_key);
}

awaitable<Response> serve::setup_local_complete() {
    auto pending = localhost::take_pending_local();
    if (!pending || pending->mode != kRegister || !pending->master_key)
        co_return Response::fail("No pending local auth \u2014 call setup_local first");
    auto payload = co_await await_browser(*pending);
    if (!payload) co_return Response::fail(payload.error());

    auto done = finish_local_setup(*payload, *pending);
    pending->server.finish(done);
    if (!done) co_return Response::fail(done.error());

    audit::record(EventType::KeysInitialized, AuditResult::Success);
    logger()->info("Localhost credential registered, master key wrapped");
    co_return Response::ok();
}

awaitable<Response> serve::unlock_local(protocol::TtlParams) {
    audit::record(EventType::AuthAttempt, AuditResult::Pending);
    if (!webauthn::credential_exists(KeySlot::Local)) {
        if (keystore::is_dev_mode() && !webauthn::credential_exists(KeySlot::Relay))
            co_return Response::fail(kDevSessionByRestart);
        co_return Response::fail("No localhost credential. Run 'qavix setup --local' after unlocking via phone.");
    }
    auto credential = webauthn::load_credential(KeySlot::Local);
    if (!credential) co_return Response::fail("Failed to load localhost credential: " + credential.error());
    auto salt = keystore::load_prf_salt(KeySlot::Local);
    if (!salt) co_return Response::fail("Failed to load local PRF salt: " + salt.error());

    const std::string salt_b64 = base64_encode(*salt);
    const std::optional<std::string> credential_id = credential->credential_id;
    auto ex = co_await boost::asio::this_coro::executor;
    auto url = start_ceremony(ex, kAuth, salt_b64, credential_id);
    if (!url) co_return Response::fail(url.error());
    logger()->info("Unlock local phase 1: server started at {}", *url);
    co_return Response::ok(protocol::data::url(*url));
}

awaitable<Response> serve::unlock_local_complete(protocol::TtlParams p) {
    auto pending = localhost::take_pending_local();
    if (!pending || pending->mode != kAuth)
        co_return Response::fail("No pending local auth \u2014 call unlock_local first");
    auto payload = co_await await_browser(*pending);
    if (!payload) co_return Response::fail(payload.error());

    Secret master_key;
    auto secrets = open_local_vault(*payload, *pending, master_key);
    if (!secrets) {
        pending->server.finish(Err(secrets.error()));
        co_return Response::fail(secrets.error());
    }
    const std::uint64_t ttl = p.ttl.value_or(kDefaultUnlockTtl);
    Response started = co_await start_unlocked_session(std::move(secrets).value(), std::move(master_key), ttl);
    pending->server.finish(started.success ? Status() : Status(Err(started.error)));
    co_return started;
}

}  // namespace qavix::handlers
