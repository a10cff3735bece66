// Development mode's master key: QAVIX_DEV_MASTER_KEY (base64 of 32 bytes)
// when set, else the key kept in D/dev-master.key. A rotation sets the new key
// aside in D/dev-master.key.next before the vault is re-encrypted and renames
// it over the key file afterwards, so a start after a crash at any point finds
// a key that opens the vault.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/secret.hpp"
#include "util/result.hpp"

namespace qavix::keystore {

// `from_variable`: the key is QAVIX_DEV_MASTER_KEY's, which nothing here can
// change. `created`: drawn just now (the file is written only when the vault
// is set up, so a refused start leaves nothing behind).
struct DevKey {
    Secret text;
    bool created = false;
    bool from_variable = false;
};
Result<DevKey> dev_master_key();

std::filesystem::path dev_key_file_path();  // D/dev-master.key
// Writes a new key file that must not exist yet: false when one appeared
// meanwhile (its key is then the one to use).
Result<bool> save_new_dev_key_file(const Secret& key);

// The rotation's steps: the new key beside the key file, then (after the
// vault) in its place; or dropped when the vault could not be written.
Status set_aside_next_dev_key(const Secret& key);
Status promote_next_dev_key();
void drop_next_dev_key();
// The key set aside by a rotation that did not finish, when there is one.
std::optional<Secret> next_dev_key();

}  // namespace qavix::keystore
