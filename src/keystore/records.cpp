/*
 * Converts the key files' JSON to structs and back. The parsers give the reader a table of field
 * names and receive the index of the field found, which selects the member to fill; a record is
 * accepted only if the reader's finish succeeds too. Only the shape is checked here: decoding
 * base64 and checking lengths is left to the callers.
 */
#include "keystore/records.hpp"

#include <array>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace qavix::keystore {

namespace {

// The position carries the meaning: index 0 is WebAuthnPrf both when reading and in
// to_pretty_json, so reordering would swap the methods.
constexpr std::array<std::string_view, 2> kAuthMethods = {"WebAuthnPrf", "Argon2id"};
// The order must match the case numbers in parse_master_key_file and its optional mask:
// webauthn_credential_id is index 5, hence 1u << 5.
constexpr std::array<std::string_view, 6> kMasterKeyFields = {"version",    "salt",        "nonce",
                                                              "ciphertext", "auth_method", "webauthn_credential_id"};
constexpr std::array<std::string_view, 3> kEnvFields = {"Data", "mac", "key_id"};

}  // namespace

Result<MasterKeyFile> parse_master_key_file(std::string_view text) {
    json::Reader r(text);
    MasterKeyFile f;
    const json::StructSpec layout{"struct MasterKeyFile", kMasterKeyFields, /*optional=*/1u << 5};
    const bool ok = r.read_struct(layout, [&](std::size_t i) {
        switch (i) {
            case 0: return r.read_u32(f.version);
            case 1: return r.read_string(f.salt);
            case 2: return r.read_string(f.nonce);
            case 3: return r.read_string(f.ciphertext);
            case 4: {
                std::size_t which = 0;
                if (!r.read_unit_enum(kAuthMethods, which)) return false;
                f.auth_method = which == 0 ? AuthMethod::WebAuthnPrf : AuthMethod::Argon2id;
                return true;
            }
            default: return r.read_optional_string(f.webauthn_credential_id);
        }
    });
    if (!ok || !r.finish()) return Err(r.error_text());
    return f;
}

std::string to_pretty_json(const MasterKeyFile& f) {
    json::Value v = json::Value::object();
    v.set("version", static_cast<std::uint64_t>(f.version));
    v.set("salt", f.salt);
    v.set("nonce", f.nonce);
    v.set("ciphertext", f.ciphertext);
    v.set("auth_method", kAuthMethods[f.auth_method == AuthMethod::WebAuthnPrf ? 0 : 1]);
    // Left out when unset, not written as null; the parser lists it as optional, so such a record
    // reads back.
    if (f.webauthn_credential_id) v.set("webauthn_credential_id", *f.webauthn_credential_id);
    return json::to_pretty(v);
}

Result<EncryptedEnv> parse_encrypted_env(std::string_view text) {
    json::Reader r(text);
    EncryptedEnv e;
    // Bits 1 and 2 make mac and key_id optional, so a vault without them still parses; whether a
    // missing MAC is acceptable is decided later, when the vault is loaded.
    const json::StructSpec layout{"struct EncryptedEnv", kEnvFields, /*optional=*/(1u << 1) | (1u << 2)};
    const bool ok = r.read_struct(layout, [&](std::size_t i) {
        switch (i) {
            case 0: return r.read_string(e.data);
            case 1: return r.read_optional_string(e.mac);
            default: return r.read_optional_string(e.key_id);
        }
    });
    if (!ok || !r.finish()) return Err(r.error_text());
    return e;
}

// Built by hand in a fixed member order; with only data set to abc, the result is {"Data":"abc"}.
std::string to_compact_json(const EncryptedEnv& e) {
    std::string out = "{\"Data\":";
    json::append_quoted(out, e.data);
    if (e.mac) {
        out += ",\"mac\":";
        json::append_quoted(out, *e.mac);
    }
    if (e.key_id) {
        out += ",\"key_id\":";
        json::append_quoted(out, *e.key_id);
    }
    out.push_back('}');
    return out;
}

// An error here is not final for the vault: parse_vault_plaintext then reads the same text as
// NAME=VALUE lines.
Result<SecretMap> parse_string_map(std::string_view text) {
    json::Reader r(text);
    SecretMap m;
    if (!r.read_string_map(m) || !r.finish()) return Err(r.error_text());
    return m;
}

}  // namespace qavix::keystore
