// The encrypted secrets vault: AES-256-CBC under the master key, with an
// HMAC-SHA-256 over IV and ciphertext under a key derived from it (HKDF).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/secret.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace qavix::keystore {

// The largest vault file written: a change that would pass it is refused.
inline constexpr std::size_t kMaxVaultWriteBytes = std::size_t{16} * 1024 * 1024;
// The largest vault file read, well above what is written, so that a vault
// written by an earlier version without the bound still opens.
inline constexpr std::size_t kMaxVaultReadBytes = std::size_t{256} * 1024 * 1024;

// Refuses a vault whose MAC does not match, one that lost the MAC its key
// wrote it with, and one whose text holds no secret though it is not empty;
// after such a refusal save_secrets refuses too, until a load succeeds.
Result<SecretMap> load_secrets(const Secret& master_key);
Status save_secrets(const SecretMap& secrets, const Secret& master_key);
// Writes an empty vault; the caller moves a refused one aside first.
Status reset_vault(const Secret& master_key);

// Why changes are refused (the last load refused the vault), else nullopt.
std::optional<std::string> write_refusal();

// The plaintext rules, exposed for tests: JSON object of strings, else NAME=VALUE lines.
SecretMap parse_vault_plaintext(std::string_view text);

}  // namespace qavix::keystore
