// The encrypted secrets vault (AES-256-CBC under the master key).
#pragma once

#include <string>

#include "platform/secret.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace qavix::keystore {

Result<SecretMap> load_secrets(const Secret& master_key);
Status save_secrets(const SecretMap& secrets, const Secret& master_key);
Status reset_vault(const Secret& master_key);

// The plaintext rules, exposed for tests: JSON object of strings, else NAME=VALUE lines.
SecretMap parse_vault_plaintext(std::string_view text);

}  // namespace qavix::keystore
