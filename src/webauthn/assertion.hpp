// What the authenticator signed, checked as a WebAuthn relying party does:
// the client data of a registration, and every unlock's assertion against
// the public key kept at registration.
#pragma once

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

// A registration: its public key is one whose signatures can be checked
// (ES256 or RS256), and its client data is of type "webauthn.create" for
// this challenge and origin.
Status check_registration(const WebAuthnCredential& credential, const ClientProof& proof,
                          const IssuedCeremony& issued);

// An unlock: client data of type "webauthn.get" for this challenge and
// origin, authenticator data for the RP id with the user present and
// verified, and a signature over authenticatorData || SHA-256(clientData)
// under the credential's key. A credential recorded before keys were kept
// (no usable key) is let through with a warning in the log.
Status check_assertion(const WebAuthnCredential& credential, const ClientProof& proof, const IssuedCeremony& issued);

// Whether the credential holds a key its assertions can be checked with.
bool has_usable_key(const WebAuthnCredential& credential);

}  // namespace qavix::webauthn
