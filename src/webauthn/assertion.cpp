#include "webauthn/assertion.hpp"

#include <cstdint>
#include <string_view>

#include "json/value.hpp"
#include "platform/crypto.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"
#include "util/relay_origin.hpp"

namespace qavix::webauthn {

namespace {

auto logger() { return log::get("qavix_daemon::webauthn"); }

constexpr std::uint8_t kUserPresent = 0x01;
constexpr std::uint8_t kUserVerified = 0x04;
constexpr std::size_t kRpIdHashSize = 32;
constexpr std::size_t kMinAuthenticatorData = kRpIdHashSize + 1 + 4;  // hash, flags, counter

std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The client data carries the challenge in base64url without padding.
Result<Bytes> base64url_decode(std::string text) {
    for (char& c : text) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (text.size() % 4 != 0) text.push_back('=');
    return base64_decode(text);
}

const std::string* string_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.is_object() ? v.find(key) : nullptr;
    return (m != nullptr && m->is_string()) ? &m->as_string() : nullptr;
}

// The client data's type, challenge and origin, as the browser wrote them.
Status check_client_data(const Bytes& client_data_json, std::string_view type, const IssuedCeremony& issued) {
    if (client_data_json.empty()) return Err("Missing client_data_json");
    auto client = json::parse(as_text(client_data_json));
    if (!client || !client->is_object()) return Err("Invalid client data");
    const std::string* got_type = string_member(*client, "type");
    if (got_type == nullptr || *got_type != type) return Err("Client data is not of type " + std::string(type));
    const std::string* challenge = string_member(*client, "challenge");
    auto got = challenge != nullptr ? base64url_decode(*challenge) : Result<Bytes>(Err("missing"));
    auto want = base64_decode(issued.challenge_b64);
    if (!got || !want || want->empty() ||
        !crypto::constant_time_equal(as_text(*got), as_text(*want)))
        return Err("Client data names another challenge");
    const std::string* origin = string_member(*client, "origin");
    if (origin == nullptr || *origin != issued.origin) return Err("Client data comes from another origin");
    const json::Value* cross = client->find("crossOrigin");
    if (cross != nullptr && cross->kind() == json::Value::Kind::Bool && cross->as_bool())
        return Err("Client data comes from a cross-origin frame");
    return {};
}

Result<Bytes> decoded_key(const WebAuthnCredential& credential) { return base64_decode(credential.public_key); }

}  // namespace

IssuedCeremony relay_ceremony(std::string challenge_b64) {
    const std::string origin = relay_origin();
    return {std::move(challenge_b64), origin, origin_host(origin)};
}

IssuedCeremony local_ceremony(std::string challenge_b64, std::string page_url) {
    return {std::move(challenge_b64), std::move(page_url), "localhost"};
}

bool has_usable_key(const WebAuthnCredential& credential) {
    auto key = decoded_key(credential);
    return key && crypto::usable_public_key(*key);
}

Status check_registration(const WebAuthnCredential& credential, const ClientProof& proof,
                          const IssuedCeremony& issued) {
    if (!has_usable_key(credential)) return Err("Unsupported public key (ES256 or RS256 expected)");
    return check_client_data(proof.client_data_json, "webauthn.create", issued);
}

Status check_assertion(const WebAuthnCredential& credential, const ClientProof& proof, const IssuedCeremony& issued) {
    auto key = decoded_key(credential);
    if (!key || !crypto::usable_public_key(*key)) {
        logger()->warn("The passkey record for {} holds no usable public key: this unlock is not checked against a "
                       "signature; register the passkey again to have it checked",
                       credential.rp_id);
        return {};
    }
    if (auto client = check_client_data(proof.client_data_json, "webauthn.get", issued); !client) return client;

    const Bytes& data = proof.authenticator_data;
    if (data.size() < kMinAuthenticatorData) return Err("Missing or short authenticator_data");
    const Bytes rp_hash = crypto::sha256(issued.rp_id);
    if (!crypto::constant_time_equal(as_text(rp_hash), as_text(Bytes(data.begin(), data.begin() + kRpIdHashSize))))
        return Err("Authenticator data is for another relying party");
    const std::uint8_t flags = data[kRpIdHashSize];
    if ((flags & kUserPresent) == 0) return Err("Authenticator data shows no user presence");
    if ((flags & kUserVerified) == 0) return Err("Authenticator data shows no user verification");

    if (proof.signature.empty()) return Err("Missing signature");
    Bytes signed_data = data;
    const Bytes client_hash = crypto::sha256(as_text(proof.client_data_json));
    signed_data.insert(signed_data.end(), client_hash.begin(), client_hash.end());
    if (!crypto::verify_signature(*key, signed_data, proof.signature))
        return Err("Assertion signature does not verify with the registered key");
    return {};
}

}  // namespace qavix::webauthn
