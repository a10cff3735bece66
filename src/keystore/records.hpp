// The JSON records of the key files, read with the daemon's strict reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace qavix::keystore {

enum class AuthMethod { WebAuthnPrf, Argon2id };

struct MasterKeyFile {
    std::uint32_t version = 2;
    std::string salt;        // base64
    std::string nonce;       // base64
    std::string ciphertext;  // base64
    AuthMethod auth_method = AuthMethod::WebAuthnPrf;
    std::optional<std::string> webauthn_credential_id;
};

// Errors are the reader's messages with their position suffix.
Result<MasterKeyFile> parse_master_key_file(std::string_view text);
std::string to_pretty_json(const MasterKeyFile& f);

struct EncryptedEnv {
    std::string data;                   // the "Data" member
    std::optional<std::string> mac;     // base64 of HMAC-SHA-256 over the decoded Data
    std::optional<std::string> key_id;  // hexadecimal: which master key wrote it
};
Result<EncryptedEnv> parse_encrypted_env(std::string_view text);  // caller trims
// {"Data":"...","mac":"...","key_id":"..."}, the optional members when set.
std::string to_compact_json(const EncryptedEnv& e);

// A JSON object whose values are all strings (the vault plaintext).
Result<SecretMap> parse_string_map(std::string_view text);

}  // namespace qavix::keystore
