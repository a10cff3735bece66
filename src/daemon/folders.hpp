// The folders the daemon trusts with keys and secrets, checked at start-up.
#pragma once

#include <memory>
#include <vector>

#include "platform/folder_lock.hpp"
#include "util/result.hpp"

namespace qavix::daemon {

// Refuses a data folder or vault folder that another user owns or that group
// or others may write to: someone else could then swap the files the daemon
// unlocks with. The error names the folder and the command that fixes it.
// Folders that do not exist yet pass (the daemon creates them owner-only).
Status check_private_folders();

// Takes the lock files of the data folder and of the home folder's state
// folder (audit, inventory, remote settings), creating the folders when
// missing: two daemons on one folder overwrite each other's keys and vault.
// The error names the daemon that holds a folder. Held while the result lives.
Result<std::vector<std::unique_ptr<platform::FolderLock>>> lock_folders();

// Removes the temporary files of interrupted writes (a crash between writing
// a new copy and renaming it into place) from the folders the daemon writes.
void remove_stale_temp_files();

}  // namespace qavix::daemon
