/*
 * Builds the random values and the URL that start a passkey ceremony on the relay page, and opens
 * the encrypted answer that comes back. A ceremony begins in make_setup_params or
 * make_auth_params; the wrapping key made there travels in the URL and is needed again, as hex, to
 * complete the ceremony. Both completing functions decrypt through decrypt_relay_payload, then
 * pick out members by name and stop at the first failure. Nothing is kept here between the two
 * halves, so the caller must hold on to the parameters. The signed proof is only decoded here, not
 * verified.
 */
#include "webauthn/relay.hpp"

#include <optional>
#include <utility>

#include "platform/crypto.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"
#include "util/qr.hpp"
#include "util/relay_origin.hpp"

namespace qavix::webauthn {

namespace {

auto logger() { return log::get("qavix_daemon::webauthn"); }

// Sizes in bytes, not in text digits: the 32-byte key is 64 digits in its hex form.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kPrfSize = 32;

std::string relay_page_url() { return relay_origin() + "/auth.html"; }

// A passkey's relying party is a domain name: a browser refuses a page whose
// host is an IP address, so such a relay origin could never complete.
std::optional<std::string> relay_origin_problem() {
    const std::string host = relay_rp_id();
    const bool ipv6 = host.find(':') != std::string::npos;
    const bool ipv4 = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
    if (!ipv4 && !ipv6) return std::nullopt;
    return "the relay origin " + relay_origin() + " names an IP address, and a passkey's relying party must be a " +
           "domain name: set QAVIX_RELAY_ORIGIN to a name (localhost for this machine)";
}

// A member that is present but not a string counts as missing.
const std::string* string_member(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    const json::Value* m = v.find(key);
    // The pointer leads into `v`, so it is good only while `v` lives unchanged; callers copy or
    // decode the text before their value goes away.
    return (m != nullptr && m->is_string()) ? &m->as_string() : nullptr;
}

// The decrypted payload's strings (the PRF output among them) are wiped
// when the value goes away.
Result<Secret> take_prf_output(const json::Value& v) {
    const std::string* prf = string_member(v, "prf_output");
    if (prf == nullptr) return Err("Missing prf_output");
    auto decoded = base64_decode(*prf);
    if (!decoded) return Err("Invalid PRF output: " + decoded.error());
    // Moved into a Secret before the length is checked, so an output of the wrong size is also
    // held as one when the error returns.
    Secret output = Secret::take(*decoded);
    if (output.size() != kPrfSize) return Err("PRF output must be 32 bytes, got " + std::to_string(output.size()));
    return output;
}

// The signed parts of the page's result; a member left out stays empty.
Result<ClientProof> take_proof(const json::Value& v) {
    ClientProof proof;
    // Each pair carries a pointer into `proof`, so the loop fills the struct's fields although the
    // pairs themselves are copies.
    for (auto [name, out] : {std::pair{"client_data_json", &proof.client_data_json},
                             std::pair{"authenticator_data", &proof.authenticator_data},
                             std::pair{"signature", &proof.signature}}) {
        const std::string* text = string_member(v, name);
        // Leaving a member out is no error here, but one that is present and not valid base64
        // fails the whole proof.
        if (text == nullptr) continue;
        auto decoded = base64_decode(*text);
        if (!decoded) return Err("Invalid " + std::string(name) + ": " + decoded.error());
        *out = std::move(decoded).value();
    }
    return proof;
}

}  // namespace

// Both the URL's rp value and a relay credential's rp_id come from here, so the two agree as long
// as the origin stays the same.
std::string relay_rp_id() { return origin_host(relay_origin()); }

Bytes generate_prf_salt() { return crypto::random_bytes(32); }

namespace {

// The relay page URL with the ceremony's query, values inserted unescaped.
std::string ceremony_url(std::string_view mode, std::string_view session_id, std::string_view challenge_b64,
                         std::string_view prf_salt_b64, std::optional<std::string_view> credential_id,
                         std::string_view wrapping_key) {
    std::string url = relay_page_url();
    url.append("?m=").append(mode);
    url.append("&s=").append(session_id);
    url.append("&c=").append(challenge_b64);
    url.append("&salt=").append(prf_salt_b64);
    // Present only when authenticating: a registration has no credential to name yet.
    if (credential_id) url.append("&cred=").append(*credential_id);
    url.append("&rp=").append(relay_rp_id());
    // The key rides in the fragment, which the browser keeps to itself: it
    // reaches no server, proxy or access log.
    url.append("#k=").append(wrapping_key);
    return url;
}

}  // namespace

std::string registration_url(std::string_view session_id, std::string_view challenge_b64,
                             std::string_view prf_salt_b64, std::string_view wrapping_key) {
    return ceremony_url("register", session_id, challenge_b64, prf_salt_b64, std::nullopt, wrapping_key);
}

std::string authentication_url(std::string_view session_id, std::string_view challenge_b64,
                               std::string_view prf_salt_b64, std::string_view credential_id,
                               std::string_view wrapping_key) {
    return ceremony_url("auth", session_id, challenge_b64, prf_salt_b64, credential_id, wrapping_key);
}

Result<CeremonyParams> make_setup_params() {
    // Checked first, so an origin that cannot work yields an error and no ceremony values at all.
    if (auto problem = relay_origin_problem()) return Err(*problem);
    const Bytes salt = generate_prf_salt();
    CeremonyParams p;
    // The argument counts bytes: 20 bytes give 40 hex digits, and the 32 of the wrapping key give
    // 64.
    p.session_id = crypto::random_hex(20);
    p.wrapping_key = crypto::random_hex(kKeySize);
    p.challenge_b64 = base64_encode(crypto::random_bytes(32));
    p.prf_salt_b64 = base64_encode(salt);
    p.url = registration_url(p.session_id, p.challenge_b64, p.prf_salt_b64, p.wrapping_key);
    return p;
}

// `prf_salt` must be the one used when the credential was registered: the authenticator's PRF
// output depends on it, and another salt gives a different output. Session id, key and challenge
// are fresh each time.
Result<CeremonyParams> make_auth_params(const std::string& credential_id, const Bytes& prf_salt) {
    if (auto problem = relay_origin_problem()) return Err(*problem);
    CeremonyParams p;
    p.session_id = crypto::random_hex(20);
    p.wrapping_key = crypto::random_hex(kKeySize);
    p.challenge_b64 = base64_encode(crypto::random_bytes(32));
    p.prf_salt_b64 = base64_encode(prf_salt);
    p.url = authentication_url(p.session_id, p.challenge_b64, p.prf_salt_b64, credential_id, p.wrapping_key);
    return p;
}

std::string render_qr(const std::string& url) {
    auto grid = qr_encode(url);
    // An encoding failure is not passed on; the caller gets printable text either way.
    if (!grid) return "Open this URL on your phone:\n" + url + "\n";
    return "\n" + qr_draw(*grid) + "\n";
}

Result<json::Value> decrypt_relay_payload(std::string_view payload, std::string_view wrapping_key_hex) {
    auto raw = base64_decode(payload);
    if (!raw) return Err("Failed to decode relay payload: " + raw.error());
    // At least 12 + 16 = 28 bytes are needed, which also keeps the nonce split below within the
    // buffer.
    if (raw->size() < kNonceSize + kTagSize) return Err("Relay payload too short");
    auto decoded_key = hex_decode(wrapping_key_hex);
    if (!decoded_key) return Err("Invalid wrapping key: " + decoded_key.error());
    const Secret key = Secret::take(*decoded_key);
    if (key.size() != kKeySize) return Err("Wrapping key must be 32 bytes");

    const ByteView nonce = ByteView(*raw).first(kNonceSize);
    // The tag stays at the end of `sealed`: a 100-byte payload leaves 88 bytes here, 72 of
    // ciphertext and 16 of tag.
    const ByteView sealed = ByteView(*raw).subspan(kNonceSize);
    auto plain = crypto::aes256_gcm_decrypt(key.span(), nonce, sealed);
    // GCM authentication fails alike for a wrong key and for altered bytes, so the message cannot
    // say which it was.
    if (!plain) return Err("Failed to decrypt relay payload (wrong key or tampered data)");
    auto value = json::parse(*plain);
    if (!value) return Err("Invalid JSON in decrypted payload: " + value.error());
    return value;
}

Result<Registration> complete_registration(KeySlot slot, std::string_view payload,
                                           std::string_view wrapping_key_hex) {
    auto value = decrypt_relay_payload(payload, wrapping_key_hex);
    if (!value) return Err(value.error());
    // The id, public key and PRF output are required; the authenticator's id and name further down
    // fall back to fixed texts.
    const std::string* credential_id = string_member(*value, "credential_id");
    if (credential_id == nullptr) return Err("Missing credential_id");
    const std::string* public_key = string_member(*value, "public_key");
    if (public_key == nullptr) return Err("Missing public_key");
    auto prf = take_prf_output(*value);
    if (!prf) return Err(prf.error());
    auto proof = take_proof(*value);
    if (!proof) return Err(proof.error());
    const std::string* aaguid = string_member(*value, "aaguid");
    const std::string* name = string_member(*value, "authenticator_name");

    Registration r;
    r.credential.credential_id = *credential_id;
    r.credential.public_key = *public_key;
    // A local passkey is bound to localhost, whatever the relay origin is set to.
    r.credential.rp_id = slot == KeySlot::Local ? std::string("localhost") : relay_rp_id();
    r.credential.aaguid = aaguid != nullptr ? *aaguid : std::string("unknown");
    r.credential.authenticator_name = name != nullptr ? *name : std::string("WebAuthn Credential");
    r.credential.registered_at = registration_timestamp_now();
    r.prf_output = std::move(prf).value();
    r.proof = std::move(proof).value();

    if (slot == KeySlot::Relay)
        logger()->info("WebAuthn registration completed via relay");
    else
        logger()->info("WebAuthn registration completed via localhost");
    return r;
}

// Returns no credential id, so the caller must already know which credential the ceremony was
// issued for.
Result<Authentication> complete_authentication(std::string_view payload, std::string_view wrapping_key_hex) {
    auto value = decrypt_relay_payload(payload, wrapping_key_hex);
    if (!value) return Err(value.error());
    auto prf = take_prf_output(*value);
    if (!prf) return Err(prf.error());
    auto proof = take_proof(*value);
    if (!proof) return Err(proof.error());
    logger()->info("WebAuthn authentication completed via relay");
    return Authentication{std::move(prf).value(), std::move(proof).value()};
}

}  // namespace qavix::webauthn
