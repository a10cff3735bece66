// What the authenticator signed, checked as a WebAuthn relying party does:
// the client data of a registration, and every unlock's assertion against
// the public key kept at registration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/bytes.hpp"
#include "util/result.hpp"
#include "webauthn/credential.hpp"

namespace qavix::webauthn {

// What the daemon issued for one ceremony: the browser's answer must name
// the same challenge, come from the page's origin and be made for the RP id.
struct IssuedCeremony {
    std::string challenge_b64;  // standard base64, as the page was given it
    std::string origin;         // "http://localhost:9474", or the relay origin
    std::string rp_id;          // "localhost", or the relay RP id
};

// The signed parts a page sends beside the PRF output (empty when left out).
struct ClientProof {
    Bytes client_data_json;
    Bytes authenticator_data;
    Bytes signature;
};

// The relay ceremony of a relay origin, and the local page's at its URL.
IssuedCeremony relay_ceremony(std::string challenge_b64);
IssuedCeremony local_ceremony(std::string challenge_b64, std::string page_url);

// Client data as a browser writes it, read strictly: one JSON object with no
// member given twice, of this type, naming the challenge in base64url
// without padding, from this origin, and `crossOrigin` absent or false.
Status check_client_data(ByteView client_data_json, std::string_view type, const IssuedCeremony& issued);

// A registration: its public key is one whose signatures can be checked
// (ES256, or RS256 of 2048 bits or more with the exponent 65537), its client
// data is of type "webauthn.create" for this challenge and origin, and its
// authenticator data, where the page sends it, is for the RP id with the
// user present and verified. The authenticator's signature counter (0
// without authenticator data).
Result<std::uint32_t> check_registration(const WebAuthnCredential& credential, const ClientProof& proof,
                                         const IssuedCeremony& issued);

// An unlock: client data of type "webauthn.get" for this challenge and
// origin, authenticator data for the RP id with the user present and
// verified, and a signature over authenticatorData || SHA-256(clientData)
// under the credential's key; the authenticator's signature counter. A
// credential recorded before keys were kept (no key at all) is let through
// with a warning in the log, and nothing is checked (no counter); a key of a
// refused kind is refused.
Result<std::optional<std::uint32_t>> check_assertion(const WebAuthnCredential& credential, const ClientProof& proof,
                                                     const IssuedCeremony& issued);

// The counter of a verified signature against the slot's record: it must
// grow, unless both are 0 (an authenticator that keeps none). A grown count
// is saved in the record. A count that does not grow may come from a cloned
// authenticator: refused, with a message that names the way back, and
// audited. A count that cannot be saved refuses the unlock too, since the
// next clone could then not be told apart.
Status advance_sign_count(KeySlot slot, const WebAuthnCredential& credential, std::uint32_t count);

// check_assertion, then advance_sign_count with what it read: what every
// passkey signature the daemon accepts goes through.
Status accept_assertion(KeySlot slot, const WebAuthnCredential& credential, const ClientProof& proof,
                        const IssuedCeremony& issued);

// Whether the credential holds a key its assertions can be checked with.
bool has_usable_key(const WebAuthnCredential& credential);

}  // namespace qavix::webauthn
