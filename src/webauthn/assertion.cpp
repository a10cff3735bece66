/*
 * Checks what a passkey ceremony sends back against the ceremony that was issued, and keeps the
 * stored signature count moving forward. relay_ceremony and local_ceremony describe what is
 * expected: challenge, origin and rp_id. check_registration and check_assertion both pass the
 * client data through check_client_data and the authenticator data through its parser; an
 * assertion's signature is then verified with the registered key. accept_assertion joins the steps
 * for an unlock: check_assertion first, then advance_sign_count with the count it returned.
 */
#include "webauthn/assertion.hpp"

#include <mutex>
#include <set>
#include <string_view>

#include "audit/audit.hpp"
#include "json/reader.hpp"
#include "platform/crypto.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"
#include "util/relay_origin.hpp"
#include "webauthn/authenticator_data.hpp"

namespace qavix::webauthn {

namespace {

auto logger() { return log::get("qavix_daemon::webauthn"); }

std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The client data carries the challenge in base64url without padding, and
// nothing else: "=", "+" or "/" make it another encoding.
Result<Bytes> base64url_decode(std::string_view text) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // Tested before the alphabet is translated, since "+" and "/" would pass unnoticed afterwards.
    if (text.find_first_not_of(kAlphabet) != std::string_view::npos) return Err("not base64url without padding");
    std::string standard(text);
    // base64_decode is given the standard alphabet with padding, so both are restored: a challenge
    // of 32 bytes arrives as 43 characters and gets one "=" to make 44.
    for (char& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (standard.size() % 4 != 0) standard.push_back('=');
    return base64_decode(standard);
}

// Whether an object anywhere in the value names a member twice: a reader
// that keeps the last (or the first) would see another value than the one
// the checks saw.
bool repeats_a_member(const json::Content& c) {
    if (c.kind == json::Content::Kind::Object) {
        std::set<std::string_view> names;
        for (const std::string& k : c.keys)
            if (!names.insert(k).second) return true;
    }
    // The search goes down through nested values, so a repeat deep inside an otherwise unused
    // member is found too.
    for (const json::Content& item : c.items)
        if (repeats_a_member(item)) return true;
    return false;
}

// keys and items run in parallel: the name at index i belongs to the value at index i. The first
// match is returned, which is the only one once repeats_a_member has said no.
const json::Content* member(const json::Content& object, std::string_view name) {
    for (std::size_t i = 0; i < object.keys.size(); ++i)
        if (object.keys[i] == name) return &object.items[i];
    return nullptr;
}

// A missing member and one that is not a string both give nullopt, so callers refuse them alike.
// The view points into the parsed value, which must outlive it.
std::optional<std::string_view> string_member(const json::Content& object, std::string_view name) {
    const json::Content* m = member(object, name);
    if (m == nullptr || m->kind != json::Content::Kind::String) return std::nullopt;
    return m->text.view();
}

const char* slot_name(KeySlot slot) { return slot == KeySlot::Local ? "local passkey" : "phone passkey"; }

// What to do when a passkey's count went back: the backup key, another
// passkey, or registering this one again.
std::string way_back(KeySlot slot) {
    if (slot == KeySlot::Local)
        return "Unlock with the phone ('qavix unlock'), or register this passkey again with the backup key "
               "('qavix setup --local --backup-key-file FILE').";
    return "Unlock with this machine's passkey ('qavix unlock --local'), or register one with the backup key "
           "('qavix setup --local --backup-key-file FILE'); registering the phone again ('qavix setup') starts a "
           "new vault and keeps the old one aside.";
}

}  // namespace

// Origin and rp_id come from a single reading of the setting, so they cannot disagree. The origin
// keeps its scheme and port for the comparison with the client data, while the rp_id is the bare
// host.
IssuedCeremony relay_ceremony(std::string challenge_b64) {
    const std::string origin = relay_origin();
    return {std::move(challenge_b64), origin, origin_host(origin)};
}

// page_url is later compared character by character with the origin the browser reports, so it
// must be a bare origin, without a path or a closing slash.
IssuedCeremony local_ceremony(std::string challenge_b64, std::string page_url) {
    return {std::move(challenge_b64), std::move(page_url), "localhost"};
}

// Parses the client data and requires the expected type, challenge and origin, stopping at the
// first mismatch. The type separates the two ceremonies: an answer made for registration does not
// pass as an unlock, nor the reverse.
Status check_client_data(ByteView client_data_json, std::string_view type, const IssuedCeremony& issued) {
    if (client_data_json.empty()) return Err("Missing client_data_json");
    json::Content client;
    json::Reader reader(as_text(client_data_json));
    if (!reader.read_content(client) || !reader.finish() || client.kind != json::Content::Kind::Object)
        return Err("Invalid client data");
    if (repeats_a_member(client)) return Err("Client data names a member twice");
    const auto got_type = string_member(client, "type");
    if (!got_type || *got_type != type) return Err("Client data is not of type " + std::string(type));
    const auto challenge = string_member(client, "challenge");
    // A missing challenge is turned into an error here, so the test below handles it together with
    // one that does not decode.
    auto got = challenge ? base64url_decode(*challenge) : Result<Bytes>(Err("missing"));
    auto want = base64_decode(issued.challenge_b64);
    // The two sides use different base64 alphabets, so the decoded bytes are compared, not the
    // texts. An empty issued challenge is refused, as it would otherwise equal an empty answer.
    if (!got || !want || want->empty() || !crypto::constant_time_equal(as_text(*got), as_text(*want)))
        return Err("Client data names another challenge");
    const auto origin = string_member(client, "origin");
    if (!origin || *origin != issued.origin) return Err("Client data comes from another origin");
    // Browsers write a boolean; anything else is not a browser's answer.
    if (const json::Content* cross = member(client, "crossOrigin"); cross != nullptr) {
        // A client that leaves crossOrigin out passes; when the member is present it must be the
        // boolean false.
        if (cross->kind != json::Content::Kind::Bool) return Err("Client data's crossOrigin is not a boolean");
        if (cross->b) return Err("Client data comes from a cross-origin frame");
    }
    return {};
}

// A record that is not valid base64 gives false, just like a key that decodes but cannot be used.
bool has_usable_key(const WebAuthnCredential& credential) {
    auto key = base64_decode(credential.public_key);
    return key && crypto::usable_public_key(*key);
}

Result<std::uint32_t> check_registration(const WebAuthnCredential& credential, const ClientProof& proof,
                                         const IssuedCeremony& issued) {
    auto key = base64_decode(credential.public_key);
    // Text that does not decode is treated as NotAKey, so the two refusals below cover unreadable
    // keys and readable keys of a refused kind.
    const auto kind = key ? crypto::public_key_kind(*key) : crypto::PublicKeyKind::NotAKey;
    if (kind == crypto::PublicKeyKind::NotAKey) return Err("Unsupported public key (ES256 or RS256 expected)");
    if (kind == crypto::PublicKeyKind::Refused)
        return Err("Refused public key (ES256 on P-256, or RS256 of 2048 bits or more with the exponent 65537)");
    if (auto client = check_client_data(proof.client_data_json, "webauthn.create", issued); !client)
        return Err(client.error());
    if (proof.authenticator_data.empty()) return 0u;
    auto data = parse_authenticator_data(proof.authenticator_data, AuthenticatorDataKind::Registration, issued.rp_id);
    if (!data) return Err(data.error());
    return data->sign_count;
}

Result<std::optional<std::uint32_t>> check_assertion(const WebAuthnCredential& credential, const ClientProof& proof,
                                                     const IssuedCeremony& issued) {
    auto key = base64_decode(credential.public_key);
    const auto kind = key ? crypto::public_key_kind(*key) : crypto::PublicKeyKind::NotAKey;
    if (kind == crypto::PublicKeyKind::NotAKey) {
        logger()->warn("The passkey record for {} holds no usable public key: this unlock is not checked against a "
                       "signature; register the passkey again to have it checked",
                       credential.rp_id);
        return std::optional<std::uint32_t>();
    }
    if (kind == crypto::PublicKeyKind::Refused)
        return Err("The registered passkey's key is of a kind refused for signatures; register the passkey again");
    if (auto client = check_client_data(proof.client_data_json, "webauthn.get", issued); !client)
        return Err(client.error());

    auto data = parse_authenticator_data(proof.authenticator_data, AuthenticatorDataKind::Assertion, issued.rp_id);
    if (!data) return Err(data.error());

    if (proof.signature.empty()) return Err("Missing signature");
    // The signature covers the authenticator data followed by the SHA-256 of the client data, both
    // exactly as received: 37 bytes of authenticator data make 69 signed bytes. Rebuilding the
    // JSON from its parsed form could change a byte and break verification.
    Bytes signed_data = proof.authenticator_data;
    const Bytes client_hash = crypto::sha256(as_text(proof.client_data_json));
    signed_data.insert(signed_data.end(), client_hash.begin(), client_hash.end());
    if (!crypto::verify_signature(*key, signed_data, proof.signature))
        return Err("Assertion signature does not verify with the registered key");
    // The count is handed on only after the signature has verified, so a failed answer cannot move
    // the stored one.
    return std::optional<std::uint32_t>(data->sign_count);
}

Status advance_sign_count(KeySlot slot, const WebAuthnCredential& credential, std::uint32_t count) {
    // Two unlocks at once must not both pass on the same stored count, nor
    // the smaller count be written last.
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    // Loaded again under the lock, because the caller's copy may predate another unlock that has
    // since stored a higher count.
    auto current = load_credential(slot);
    if (!current) return Err(current.error());
    // Another id means the slot now belongs to a new registration; going on would write this
    // passkey's count into that record.
    if (current->credential_id != credential.credential_id)
        return Err("The " + std::string(slot_name(slot)) + " was registered again during this unlock; unlock again");

    const std::uint32_t stored = current->sign_count;
    if (stored == 0 && count == 0) return {};  // an authenticator that keeps no counter
    // The count must grow strictly: with 7 stored, 8 passes and 7 is refused as "7 after 7". Once
    // a count above zero is stored, a 0 is refused as well.
    if (count <= stored) {
        const std::string counts = std::to_string(count) + " after " + std::to_string(stored);
        audit::record(audit::EventType::PasskeyCloneSuspected, audit::AuditResult::Failure,
                      {.error = "signature count " + counts + " (" + slot_name(slot) + ")"});
        logger()->warn("The {}'s signature count did not grow ({}): it may have been cloned", slot_name(slot), counts);
        return Err("The " + std::string(slot_name(slot)) + "'s signature count did not grow (" + counts +
                   "): it may have been cloned, so the unlock is refused. " + way_back(slot));
    }
    current->sign_count = count;
    // Success is returned only once the new count is saved, so the next unlock is compared with
    // this one.
    if (auto saved = save_credential(slot, *current); !saved) {
        logger()->error("The {}'s signature count could not be saved; the unlock is refused: {}", slot_name(slot),
                        saved.error());
        return Err("Failed to save the " + std::string(slot_name(slot)) + "'s signature count (" + saved.error() +
                   "); the unlock is refused, since a cloned passkey could not be told apart without it. Make the "
                   "data folder writable (or free space), then unlock again.");
    }
    return {};
}

Status accept_assertion(KeySlot slot, const WebAuthnCredential& credential, const ClientProof& proof,
                        const IssuedCeremony& issued) {
    auto checked = check_assertion(credential, proof, issued);
    if (!checked) return Err(checked.error());
    if (!*checked) return {};
    // The first star opens the Result, the second the optional count inside it; both were tested
    // above.
    return advance_sign_count(slot, credential, **checked);
}

}  // namespace qavix::webauthn
