// The folders the daemon trusts with keys and secrets, checked at start-up.
#pragma once

#include "util/result.hpp"

namespace qavix::daemon {

// Refuses a data folder or vault folder that another user owns or that group
// or others may write to: someone else could then swap the files the daemon
// unlocks with. The error names the folder and the command that fixes it.
// Folders that do not exist yet pass (the daemon creates them owner-only).
Status check_private_folders();

// Removes the temporary files of interrupted writes (a crash between writing
// a new copy and renaming it into place) from the folders the daemon writes.
void remove_stale_temp_files();

}  // namespace qavix::daemon
