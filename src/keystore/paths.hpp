// Where the daemon keeps its files.
#pragma once

#include <filesystem>

namespace qavix::keystore {

enum class KeySlot { Relay, Local };

bool is_dev_mode();                    // QAVIX_DEV_MODE is "1" or "true" in any case
std::filesystem::path home_dir();      // profile folder, else the temporary directory
std::filesystem::path data_dir();      // QAVIX_CONFIG_DIR, else H/.qavix or H/.qavix-dev
std::filesystem::path vault_file_path();            // D/vault/secrets.enc
std::filesystem::path vault_integrity_path();       // D/vault-integrity.state
std::filesystem::path master_key_path(KeySlot s);   // D/master.key, D/master-local.key
std::filesystem::path credential_path(KeySlot s);   // D/webauthn.json, D/webauthn-local.json
std::filesystem::path wa_state_path();              // D/wa-2fa.state
std::filesystem::path wa_unlock_state_path();       // D/wa-2fa-unlock.state
// H/.qavix or H/.qavix-dev (development mode honoured, QAVIX_CONFIG_DIR not).
std::filesystem::path home_state_dir();

}  // namespace qavix::keystore
