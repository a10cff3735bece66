// Randomness, AES-256-GCM/CBC, SHA-256, HMAC, HKDF and constant-time comparison, over
// the operating system's crypto library (platform/crypto_backend.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/secret.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace qavix::crypto {

// Bytes from the operating system's secure generator.
Bytes random_bytes(std::size_t n);
// Uniform in [0, bound), by rejection sampling (no modulo bias).
std::uint32_t random_below(std::uint32_t bound);
// n random bytes as 2n lower-case hexadecimal characters.
std::string random_hex(std::size_t n);

// Random bytes for a key, kept in a buffer that wipes itself.
Secret random_secret(std::size_t n);

// Keys, nonces and texts are read in place: pass a Bytes, or a Secret's span().
// AES-256-GCM, no associated data; the result is ciphertext || 16-byte tag.
Result<Bytes> aes256_gcm_encrypt(ByteView key, ByteView nonce, ByteView plaintext);
// Fails on a wrong key, a bad tag or input shorter than the tag.
Result<Secret> aes256_gcm_decrypt(ByteView key, ByteView nonce, ByteView ciphertext_and_tag);

// AES-256-CBC with PKCS#7 padding.
Result<Bytes> aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext);
// Fails with "UnpadError" when the length is not whole blocks or the padding is bad.
Result<Secret> aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext);

Bytes sha256(std::string_view data);

// HMAC-SHA-256: the 32-byte tag of `data` under `key`.
Result<Bytes> hmac_sha256(ByteView key, ByteView data);
// HKDF-SHA-256 (RFC 5869): `n` bytes (1 to 8160) of key material from `ikm`.
Result<Secret> hkdf_sha256(ByteView ikm, ByteView salt, std::string_view info, std::size_t n);

// Passkey public keys, as DER SubjectPublicKeyInfo. Usable: one whose
// signatures can be checked (P-256 for ES256; RSA of 2048 bits or more with
// the exponent 65537 for RS256). Refused: a public key of another kind or
// strength (under the exponent 1, say, anyone could forge a signature).
// NotAKey: nothing that reads as a SubjectPublicKeyInfo.
enum class PublicKeyKind { NotAKey, Refused, Usable };
PublicKeyKind public_key_kind(ByteView spki);
bool usable_public_key(ByteView spki);
// Whether `signature` signs `message` under a usable key (SHA-256; ECDSA
// signatures DER-encoded, RSA ones PKCS#1 v1.5).
bool verify_signature(ByteView spki, ByteView message, ByteView signature);

// Compares in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// Overwrites memory that held key material.
void wipe(std::string& s);
void wipe(Bytes& b);

}  // namespace qavix::crypto
