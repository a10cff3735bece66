// The primitives the crypto module builds on, from the operating system's
// library: OpenSSL on POSIX, CNG (bcrypt) on Windows. Lengths are checked by
// the caller; padding and its checks are done there too, so both backends
// behave the same byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace qavix::platform::crypto {

// Fills `out` from the system's secure generator; false when it fails.
bool random_fill(std::uint8_t* out, std::size_t n);

// AES-256-GCM without associated data. `key` is 32 bytes, `nonce` 12; the
// result is ciphertext || 16-byte tag.
Result<Bytes> gcm_seal(const Bytes& key, const Bytes& nonce, const std::uint8_t* plain, std::size_t size);
// Checks the 16-byte `tag` and decrypts; fails on any mismatch.
Result<Bytes> gcm_open(const Bytes& key, const Bytes& nonce, const std::uint8_t* cipher, std::size_t size,
                       const std::uint8_t* tag);

// AES-256-CBC over whole 16-byte blocks, no padding. `key` is 32 bytes, `iv` 16.
Result<Bytes> cbc_encrypt_blocks(const Bytes& key, const Bytes& iv, const Bytes& blocks);
Result<Bytes> cbc_decrypt_blocks(const Bytes& key, const Bytes& iv, const Bytes& blocks);

// SHA-256 into `out` (32 bytes); false when it fails.
bool sha256(std::string_view data, std::uint8_t* out);

// Overwrites memory in a way the compiler cannot drop.
void cleanse(void* data, std::size_t size);

}  // namespace qavix::platform::crypto
