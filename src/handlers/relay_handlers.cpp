/*
 * Serves the two relay passkey ceremonies, one that sets the vault up and one that unlocks it,
 * each in two phases. Phase one makes the parameters, notes the wrapping key with its challenge
 * under the ceremony's kind, and answers with the URL, QR code and key. Phase two gets that
 * wrapping key back with an encrypted payload and trades it for the noted challenge, against which
 * the passkey's proof is checked. Setup then writes a new vault, wrapped master key and credential
 * and clears the session; unlock goes from PRF output to master key to secrets and starts a
 * session.
 */
#include <string>
#include <string_view>

#include "audit/audit.hpp"
#include "handlers/handlers.hpp"
#include "handlers/unlocked_session.hpp"
#include "json/reader.hpp"
#include "keystore/master_key.hpp"
#include "keystore/paths.hpp"
#include "keystore/set_aside.hpp"
#include "keystore/vault.hpp"
#include "platform/crypto.hpp"
#include "platform/os_error.hpp"
#include "platform/private_read.hpp"
#include "session/session.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"
#include "webauthn/assertion.hpp"
#include "webauthn/credential.hpp"
#include "webauthn/issued_keys.hpp"
#include "webauthn/relay.hpp"

namespace qavix::handlers {

namespace {

using audit::AuditResult;
using audit::EventType;
using keystore::KeySlot;

auto logger() { return log::get("qavix_daemon::handlers"); }

// The comparison is strict: with 3 sets kept, setup answers a plain ok, and the fourth brings the
// note.
constexpr std::size_t kAsideSetsWorthANote = 3;

// The answer to a first phase. The parameters' copies of the wrapping key
// (the URL carries it too) are wiped once the answer holds them.
Response ceremony_response(webauthn::CeremonyParams& p) {
    // Rendered from the URL, so this and the response must come before the wipes below.
    std::string qr = webauthn::render_qr(p.url);
    Response r = Response::ok(protocol::data::relay_ceremony(p.url, p.session_id, p.wrapping_key, p.prf_salt_b64, qr));
    crypto::wipe(p.wrapping_key);
    crypto::wipe(p.url);
    crypto::wipe(qr);  // the URL itself when it fits no QR code
    return r;
}

// The first 80 bytes of a text, cut back to the start of a whole character.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    // A text of exactly `limit` bytes returns here, so `text[end]` below is always within the
    // text.
    if (text.size() <= limit) return text;
    // A byte of the form 10xxxxxx continues a character, so the cut moves back until it stands
    // before a first byte. With limit 80 and a three-byte character at bytes 79 to 81, byte 80 is
    // a continuation and byte 79 is not, so 79 bytes are kept.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Setup phase 2 up to the new files; the caller wipes the key material.
//
// The old passkey's files and the vault are moved aside (kept, owner-only,
// as "*.replaced-{ms}"), never destroyed: they still open with the old
// passkey or the backup key. The new files are written vault first and
// credential last, since the credential is what makes the setup count; a
// failure on the way removes the new ones and puts the old ones back.
Status finish_setup(const protocol::SetupCompleteParams& p) {
    auto registration = webauthn::complete_registration(KeySlot::Relay, p.encrypted_payload, p.wrapping_key);
    if (!registration) {
        audit::record(EventType::KeysInitialized, AuditResult::Failure, {.error = registration.error()});
        return Err("WebAuthn registration failed: " + registration.error());
    }
    // A reference into `registration`, which has to live until the master key is wrapped below.
    const Secret& prf_output = registration->prf_output;

    // Checked before the issued key is taken, so a malformed salt does not use up the ceremony.
    auto salt = base64_decode(p.prf_salt_b64);
    if (!salt || salt->size() != 32) return Err("Invalid PRF salt");

    // The challenge comes from what phase one noted, not from the request. Asking for the Setup
    // kind keeps a key noted for an unlock from completing a setup.
    const auto challenge = webauthn::take_issued_key(webauthn::CeremonyKind::Setup, p.wrapping_key);
    if (!challenge) {
        audit::record(EventType::KeysInitialized, AuditResult::Failure, {.error = "unknown or used ceremony"});
        return Err(webauthn::kUnknownCeremony);
    }
    auto checked = webauthn::check_registration(registration->credential, registration->proof,
                                                webauthn::relay_ceremony(*challenge));
    if (!checked) {
        audit::record(EventType::KeysInitialized, AuditResult::Failure, {.error = checked.error()});
        return Err("WebAuthn registration failed: " + checked.error());
    }
    // The check yields the passkey's signature counter, which has to be in the credential before
    // it is saved.
    registration->credential.sign_count = *checked;

    const Secret master_key = keystore::generate_master_key();
    // An empty key is how the generator reports failure; going on would encrypt the vault under no
    // key.
    if (master_key.empty()) {
        const std::string why = "random generator unavailable";
        audit::record(EventType::KeysInitialized, AuditResult::Failure, {.error = why});
        return Err("Key generation failed: " + why);
    }
    logger()->info("Setup: PRF output received ({} bytes)", prf_output.size());
    logger()->info("Setup: master key generated ({} chars, base64)", master_key.size());

    // The first step that moves the old files. Every check and the key generation come earlier, so
    // the returns above need no restore.
    auto aside = keystore::SetAside::move({keystore::vault_file_path(), keystore::master_key_path(KeySlot::Relay),
                                           keystore::credential_path(KeySlot::Relay)},
                                          keystore::now_ms());
    if (!aside) {
        audit::record(EventType::KeysInitialized, AuditResult::Failure, {.error = aside.error()});
        return Err("Failed to move the old vault files aside: " + aside.error());
    }
    // For failures after the move only: it puts the old files back before it records and reports
    // the cause. It holds `aside` by reference, so it is of use only while this function runs.
    const auto fail = [&](const std::string& message, const std::string& cause) -> Status {
        aside->restore();
        audit::record(EventType::KeysInitialized, AuditResult::Failure, {.error = cause});
        return Err(message + cause);
    };
    if (auto reset = keystore::reset_vault(master_key); !reset)
        return fail("Failed to initialize secret store: ", reset.error());
    // The vault is under the master key, and the master key under the PRF output. The salt is
    // stored too, because the next unlock must send the same one to get the same PRF output from
    // the passkey.
    auto saved = keystore::save_master_key(KeySlot::Relay, master_key, prf_output.span(), *salt,
                                           registration->credential.credential_id);
    if (!saved) return fail("Failed to save master key: ", saved.error());
    if (auto cred = webauthn::save_credential(KeySlot::Relay, registration->credential); !cred)
        return fail("Failed to save credential: ", cred.error());

    for (const auto& [original, moved] : aside->moved())
        logger()->warn("Setup replaced {}; the old file is kept as {}", original.string(), moved.string());
    return {};
}

// Unlock phase 2 up to the decrypted vault, whose key lands in `master_key`.
Result<SecretMap> open_vault(const protocol::UnlockCompleteParams& p, Secret& master_key) {
    // The payload is opened before the issued key is taken, so one that cannot be opened leaves
    // the ceremony usable.
    auto answer = webauthn::complete_authentication(p.encrypted_payload, p.wrapping_key);
    if (!answer) return Err("WebAuthn auth failed: " + answer.error());
    const auto challenge = webauthn::take_issued_key(webauthn::CeremonyKind::Unlock, p.wrapping_key);
    if (!challenge) return Err(webauthn::kUnknownCeremony);
    auto credential = webauthn::load_credential(KeySlot::Relay);
    if (!credential) return Err("Failed to load credential: " + credential.error());
    const auto issued = webauthn::relay_ceremony(*challenge);
    // The PRF output is put to use only once the assertion has been accepted against the noted
    // challenge.
    if (auto checked = webauthn::accept_assertion(KeySlot::Relay, *credential, answer->proof, issued); !checked)
        return Err("WebAuthn auth failed: " + checked.error());
    const Secret& prf = answer->prf_output;
    logger()->info("PRF output received ({} bytes)", prf.size());

    auto unwrapped = keystore::unwrap_master_key(KeySlot::Relay, prf.span());
    if (!unwrapped) return Err("Failed to decrypt master key: " + unwrapped.error());
    // Set before the vault is read, so the caller's key may be filled even when this function
    // fails; only a successful result makes it usable.
    master_key = std::move(unwrapped).value();
    logger()->info("Master key unwrapped OK ({} chars, base64)", master_key.size());

    const auto vault_path = keystore::vault_file_path();
    // For diagnosis only: an unreadable file gives a warning here, and load_secrets below decides
    // the outcome.
    if (auto text = read_private_text_file(vault_path); text)
        logger()->info("Vault file ({} bytes): {}", text->size(), utf8_prefix(*text, 80));
    else
        logger()->warn("Cannot read vault file at {}", vault_path.string());

    auto secrets = keystore::load_secrets(master_key);
    if (!secrets) {
        // A parser's message can quote the text it stopped at, here decrypted vault content, so
        // the log gets it without the quote.
        logger()->error("Vault decryption failed with master key len={}: {}", master_key.size(),
                        json::without_quoted_input(secrets.error()));
        return Err("Failed to load secrets: " + secrets.error());
    }
    return secrets;
}

}  // namespace

awaitable<Response> serve::setup_webauthn() {
    auto params = webauthn::make_setup_params();
    if (!params) co_return Response::fail("Failed to generate setup params: " + params.error());
    // Must come before ceremony_response, which wipes the wrapping key that phase two is looked up
    // by.
    webauthn::note_issued_key(webauthn::CeremonyKind::Setup, params->wrapping_key, params->challenge_b64);
    logger()->info("Setup phase 1: relay URL generated");
    co_return ceremony_response(*params);
}

// The files are finished before the session is touched: a failed setup returns with the old
// session still running, which matches the old files put back.
awaitable<Response> serve::setup_webauthn_complete(protocol::SetupCompleteParams p) {
    audit::record(EventType::KeysInitialized, AuditResult::Pending);
    auto done = finish_setup(p);
    if (!done) co_return Response::fail(done.error());

    auto& store = session::session_store();
    auto guard = co_await store.lock.write();
    // A session left with the old master key would write the vault under it at the next add or
    // remove, and the newly wrapped key could no longer open it.
    store.session.clear_session();
    logger()->info("Cleared old session after setup (prevents stale master key usage)");
    // Neither the audit record nor the count of kept sets needs the session, so other requests
    // need not wait for them.
    guard.release();

    audit::record(EventType::KeysInitialized, AuditResult::Success);
    // Earlier vaults are never deleted: past a few, the user hears of them.
    if (const std::size_t kept = keystore::count_aside_sets(); kept > kAsideSetsWorthANote)
        co_return Response::ok(protocol::data::aside_sets(kept, keystore::data_dir().string()));
    co_return Response::ok();
}

// The time to live sent with this phase is ignored; the one in the completing request counts.
awaitable<Response> serve::unlock_webauthn(protocol::TtlParams) {
    audit::record(EventType::AuthAttempt, AuditResult::Pending);
    // Asked before loading, so that a passkey never set up gets advice on what to do instead of a
    // load error.
    if (!webauthn::credential_exists(KeySlot::Relay)) {
        audit::record(EventType::AuthFailure, AuditResult::Failure,
                      {.error = "WebAuthn not configured \u2014 run setup first"});
        if (keystore::is_dev_mode()) co_return Response::fail(kDevSessionByRestart);
        co_return Response::fail("WebAuthn not configured. Run 'qavix setup' first.");
    }
    auto credential = webauthn::load_credential(KeySlot::Relay);
    if (!credential) {
        audit::record(EventType::AuthFailure, AuditResult::Failure, {.error = credential.error()});
        co_return Response::fail("Failed to load credential: " + credential.error());
    }
    // The salt stored at setup, not a new one: another salt would give another PRF output, which
    // could not unwrap the master key.
    auto salt = keystore::load_prf_salt(KeySlot::Relay);
    if (!salt) {
        audit::record(EventType::AuthFailure, AuditResult::Failure, {.error = salt.error()});
        co_return Response::fail("Failed to load PRF salt: " + salt.error());
    }
    auto params = webauthn::make_auth_params(credential->credential_id, *salt);
    if (!params) {
        audit::record(EventType::AuthFailure, AuditResult::Failure, {.error = params.error()});
        co_return Response::fail("Failed to generate auth params: " + params.error());
    }
    // Noted as an Unlock before the response wipes the key; open_vault asks for that same kind.
    webauthn::note_issued_key(webauthn::CeremonyKind::Unlock, params->wrapping_key, params->challenge_b64);
    logger()->info("Unlock phase 1: relay URL generated");
    co_return ceremony_response(*params);
}

awaitable<Response> serve::unlock_webauthn_complete(protocol::UnlockCompleteParams p) {
    Secret master_key;
    // Runs before any session is started, so a failed unlock leaves a current session as it was.
    auto secrets = open_vault(p, master_key);
    if (!secrets) co_return Response::fail(secrets.error());
    // The default replaces only a missing value; a zero that was sent is passed on as zero.
    const std::uint64_t ttl = p.ttl.value_or(kDefaultUnlockTtl);
    co_return co_await start_unlocked_session(std::move(secrets).value(), std::move(master_key), ttl);
}

}  // namespace qavix::handlers
