// The master key, wrapped under a passkey's PRF output (AES-256-GCM).
#pragma once

#include <optional>
#include <string>

#include "keystore/paths.hpp"
#include "platform/secret.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace qavix::keystore {

Secret generate_master_key();  // base64 of 32 random bytes
Status save_master_key(KeySlot slot, const Secret& master_key, ByteView prf_output, const Bytes& prf_salt,
                       const std::optional<std::string>& credential_id);
Result<Secret> unwrap_master_key(KeySlot slot, ByteView prf_output);
Result<Bytes> load_prf_salt(KeySlot slot);

}  // namespace qavix::keystore
