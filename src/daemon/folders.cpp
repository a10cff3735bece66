/*
 * Guards the folders the daemon keeps its files in: it refuses those that others control, claims
 * them with a lock file each, and clears leftovers of interrupted writes. The functions share no
 * state but take their folders from the same keystore paths, so they agree on the places. Failures
 * come back as text meant for the user, while removals are only logged.
 */
#include "daemon/folders.hpp"

#include <filesystem>
#include <string>

#include "keystore/paths.hpp"
#include "platform/files.hpp"
#include "platform/hardening.hpp"
#include "platform/platform.hpp"
#include "util/log.hpp"

namespace qavix::daemon {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockFileName = "daemon.lock";

// The tests run from the most basic to the finest, and the first that fails decides the message: a
// folder of another user that is also open to others is reported for its owner alone.
Status check_folder(const char* what, const fs::path& dir) {
    const platform::FolderAccess a = platform::folder_access(dir);
    if (!a.exists) return {};
    const std::string name = std::string(what) + " " + dir.string();
    if (!a.is_directory) return Err(name + " is not a folder");
    if (!a.owned_by_us) {
        return Err(name + " belongs to " + a.owner + ", not to " + a.user +
                   "; fix it with: " + platform::take_folder_command(dir, a.user));
    }
    if (a.writable_by_others)
        return Err(name + " can be written by " + platform::other_writers() +
                   "; fix it with: " + platform::close_folder_command(dir));
    return {};
}

}  // namespace

Status check_private_folders() {
    const fs::path data = keystore::data_dir();
    if (auto s = check_folder("Data folder", data); !s) return s;
    return check_folder("Vault folder", keystore::vault_file_path().parent_path());
}

Result<std::vector<std::unique_ptr<platform::FolderLock>>> lock_folders() {
    std::vector<std::unique_ptr<platform::FolderLock>> held;
    const fs::path data = keystore::data_dir();
    const fs::path state = keystore::home_state_dir();
    std::vector<fs::path> dirs = {data};
    std::error_code ec;
    // Compares resolved paths, which works even for folders not created yet. The same folder
    // reached by a link or another spelling is listed once; otherwise the second attempt could
    // fail against the daemon's own lock.
    if (fs::weakly_canonical(state, ec) != fs::weakly_canonical(data, ec)) dirs.push_back(state);
    for (const fs::path& dir : dirs) {
        if (auto made = create_private_dirs(dir); !made) return Err("Cannot create " + dir.string() + ": " + made.error());
        const fs::path file = dir / kLockFileName;
        platform::LockAttempt attempt = platform::lock_file(file);
        if (attempt.lock) {
            // Locks gather here, and an early return below drops them: if the second folder is
            // taken, the first is released again.
            held.push_back(std::move(attempt.lock));
            continue;
        }
        if (attempt.held_elsewhere) {
            // The process number is named only when it is known, so the message reads well either
            // way.
            const std::string who =
                attempt.holder_pid ? "Another qavix-daemon (pid " + std::to_string(*attempt.holder_pid) + ")"
                                   : "Another qavix-daemon";
            return Err(who + " is already using " + dir.string() + "; stop it first" +
                       std::string(platform::wording().second_daemon));
        }
        return Err("Cannot lock " + file.string() + ": " + attempt.error);
    }
    return held;
}

void remove_stale_temp_files() {
    const fs::path data = keystore::data_dir();
    fs::path dirs[] = {data, keystore::vault_file_path().parent_path(), keystore::home_state_dir()};
    for (const auto& dir : dirs) {
        // The qualified name is needed: a plain call would find this function itself, which takes
        // no argument, and would not compile. A folder listed twice is simply scanned again.
        const std::size_t removed = qavix::remove_stale_temp_files(dir);
        if (removed > 0)
            log::get("qavix_daemon")->info("Removed {} stale temporary file(s) from {}", removed, dir.string());
    }
}

}  // namespace qavix::daemon
