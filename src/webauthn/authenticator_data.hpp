// The authenticator data a passkey signs: the RP id's hash, the flags, the
// signature counter, and what the flags say follows (the attested
// credential data at registration, an extensions map when ED is set).
#pragma once

#include <cstdint>
#include <string_view>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace qavix::webauthn {

enum class AuthenticatorDataKind { Registration, Assertion };

struct AuthenticatorData {
    std::uint8_t flags = 0;
    std::uint32_t sign_count = 0;
};

// Checks the data as a relying party does: its rpIdHash is SHA-256 of
// `rp_id`, the user was present (UP) and verified (UV), and it is exactly as
// long as its flags announce. A registration carries attested credential
// data (AT), an assertion none; with ED set one CBOR map of extensions
// follows. CBOR items have definite lengths, and nothing may trail them.
Result<AuthenticatorData> parse_authenticator_data(ByteView data, AuthenticatorDataKind kind,
                                                   std::string_view rp_id);

}  // namespace qavix::webauthn
