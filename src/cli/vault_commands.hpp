// Commands over the vault as a whole and the passkey settings: reveal,
// backup-key, rotate, 2fa and folders. Each returns the process exit status.
#pragma once

namespace qavix::cli {

struct Args;

int cmd_reveal(const Args& args);
int cmd_backup_key(const Args& args);
int cmd_rotate(const Args& args);
int cmd_2fa(const Args& args);
int cmd_folders(const Args& args);

}  // namespace qavix::cli
