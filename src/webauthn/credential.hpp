// Passkey records (one JSON file per key slot) and the two second-factor
// switch files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "keystore/paths.hpp"
#include "util/result.hpp"

namespace qavix::webauthn {

using keystore::KeySlot;

struct WebAuthnCredential {
    std::string credential_id;       // base64 of the raw identifier
    std::string public_key;          // base64, as the page sent it
    std::string rp_id;               // "localhost" or the relay RP id
    std::string aaguid;              // "unknown" when the page sent none
    std::string authenticator_name;  // "WebAuthn Credential" when the page sent none
    std::string registered_at;       // "{seconds since 1970}Z"
    // The authenticator's signature counter as of its last verified
    // signature (0 when it keeps none, and in records written before it was kept).
    std::uint32_t sign_count = 0;
};

// Creates or replaces the slot's file (written atomically, owner-only).
Status save_credential(KeySlot slot, const WebAuthnCredential& credential);
Result<WebAuthnCredential> load_credential(KeySlot slot);
bool credential_exists(KeySlot slot);

// The reveal switch (wa-2fa.state) and the unlock switch (wa-2fa-unlock.state).
// Reading never fails: false without a relay passkey, else true unless the
// file says "disabled".
Status set_wa_state(bool enabled);
bool wa_state_enabled();
Status set_wa_unlock_state(bool enabled);
bool wa_unlock_enabled();

// The record's file format, exposed for tests: pretty JSON in member order;
// reading requires the six string members once each, in any order, and
// takes `sign_count` (a number) when it is there.
std::string credential_to_json(const WebAuthnCredential& credential);
Result<WebAuthnCredential> parse_credential(std::string_view text);
// "1765670400Z" for the current time (0 before 1970).
std::string registration_timestamp_now();

}  // namespace qavix::webauthn
