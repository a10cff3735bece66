// The encrypted secrets vault (AES-256-CBC under the master key).
#pragma once

#include <cstddef>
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

Result<SecretMap> load_secrets(const Secret& master_key);
Status save_secrets(const SecretMap& secrets, const Secret& master_key);
Status reset_vault(const Secret& master_key);

// The plaintext rules, exposed for tests: JSON object of strings, else NAME=VALUE lines.
SecretMap parse_vault_plaintext(std::string_view text);

}  // namespace qavix::keystore
