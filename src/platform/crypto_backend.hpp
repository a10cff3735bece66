// The primitives the crypto module builds on, from the operating system's
// library: OpenSSL on POSIX, CNG (bcrypt) on Windows. Lengths are checked by
// the caller; padding and its checks are done there too, so both backends
// behave the same byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/bytes.hpp"

namespace qavix::platform::crypto {

// Fills `out` from the system's secure generator; false when it fails.
bool random_fill(std::uint8_t* out, std::size_t n);

// AES-256-GCM without associated data; `key` is 32 bytes, `nonce` 12. Seal
// writes the ciphertext (the plaintext's length) to `out` and the 16-byte tag
// to `tag`; open checks `tag` and writes the plaintext to `out`. False on any
// failure or mismatch; the caller owns `out` and wipes it then.
bool gcm_seal(ByteView key, ByteView nonce, ByteView plain, std::uint8_t* out, std::uint8_t* tag);
bool gcm_open(ByteView key, ByteView nonce, ByteView cipher, ByteView tag, std::uint8_t* out);

// AES-256-CBC over whole 16-byte blocks, no padding; `key` is 32 bytes, `iv`
// 16. Writes as many bytes as `blocks` holds to `out`.
bool cbc_blocks(bool encrypt, ByteView key, ByteView iv, ByteView blocks, std::uint8_t* out);

// SHA-256 into `out` (32 bytes); false when it fails.
bool sha256(std::string_view data, std::uint8_t* out);

// HMAC-SHA-256 of `data` under `key` into `out` (32 bytes).
bool hmac_sha256(ByteView key, ByteView data, std::uint8_t* out);
// HKDF with SHA-256 (extract, then expand; RFC 5869): `out_len` bytes of
// key material from `ikm`, `salt` and `info` into `out`, at most 255 * 32.
bool hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::uint8_t* out, std::size_t out_len);

// Public keys of passkeys: a DER SubjectPublicKeyInfo holding a P-256 key
// (ES256) or an RSA key of 2048 bits or more with the exponent 65537
// (RS256). Refused: a public key of any other kind or strength; NotAKey: no
// SubjectPublicKeyInfo that can be read.
enum class KeyKind { NotAKey, Refused, Es256, Rs256 };
KeyKind public_key_kind(ByteView spki);
// Whether `signature` signs SHA-256(`message`) under the key: ECDSA with the
// signature DER-encoded (as authenticators give it), or RSA PKCS#1 v1.5.
bool verify_signature(ByteView spki, ByteView message, ByteView signature);

// Overwrites memory in a way the compiler cannot drop.
void cleanse(void* data, std::size_t size);

}  // namespace qavix::platform::crypto
