// Ceremony parameters, relay URLs and the encrypted browser payload.
#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"
#include "platform/secret.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"
#include "webauthn/assertion.hpp"
#include "webauthn/credential.hpp"

namespace qavix::webauthn {

struct CeremonyParams {
    std::string url;           // relay page URL with the ceremony's query
    std::string session_id;    // 40 lower-case hex digits
    std::string wrapping_key;  // 64 lower-case hex digits (AES-256-GCM key of the payload)
    std::string prf_salt_b64;  // base64 of the 32-byte PRF salt
    std::string challenge_b64;  // kept by the daemon to check the answer against
};

Bytes generate_prf_salt();  // 32 random bytes
Result<CeremonyParams> make_setup_params();
Result<CeremonyParams> make_auth_params(const std::string& credential_id, const Bytes& prf_salt);

// URL text only; no value is percent-encoded.
std::string registration_url(std::string_view session_id, std::string_view challenge_b64,
                             std::string_view prf_salt_b64, std::string_view wrapping_key);
std::string authentication_url(std::string_view session_id, std::string_view challenge_b64,
                               std::string_view prf_salt_b64, std::string_view credential_id,
                               std::string_view wrapping_key);

// The QR code of `url` drawn with block characters; falls back to the URL
// itself when it is too long for any symbol.
std::string render_qr(const std::string& url);

// base64(nonce[12] || AES-256-GCM ciphertext || tag[16]) under the hex key.
Result<json::Value> decrypt_relay_payload(std::string_view payload, std::string_view wrapping_key_hex);

// A decrypted registration or authentication; what it proves is checked
// against the issued ceremony afterwards (webauthn/assertion.hpp).
struct Registration {
    WebAuthnCredential credential;
    Secret prf_output;  // 32 bytes
    ClientProof proof;
};
Result<Registration> complete_registration(KeySlot slot, std::string_view payload, std::string_view wrapping_key_hex);
struct Authentication {
    Secret prf_output;  // 32 bytes
    ClientProof proof;
};
// An authentication through the relay or the local page.
Result<Authentication> complete_authentication(std::string_view payload, std::string_view wrapping_key_hex);

// The relay's RP id: the relay origin's host name.
std::string relay_rp_id();

}  // namespace qavix::webauthn
