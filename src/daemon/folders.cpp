#include "daemon/folders.hpp"

#include <filesystem>
#include <string>

#include "keystore/paths.hpp"
#include "platform/files.hpp"
#include "platform/hardening.hpp"
#include "util/log.hpp"

namespace qavix::daemon {

namespace fs = std::filesystem;

namespace {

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

void remove_stale_temp_files() {
    const fs::path data = keystore::data_dir();
    fs::path dirs[] = {data, keystore::vault_file_path().parent_path(), keystore::home_state_dir()};
    for (const auto& dir : dirs) {
        const std::size_t removed = qavix::remove_stale_temp_files(dir);
        if (removed > 0)
            log::get("qavix_daemon")->info("Removed {} stale temporary file(s) from {}", removed, dir.string());
    }
}

}  // namespace qavix::daemon
