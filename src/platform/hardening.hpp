// Keeping the daemon's memory to itself, and checking the folders it trusts.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace qavix::platform {

// Makes the process unreadable by other processes of the same user: no core
// files and no debugger attach (POSIX), a process DACL that leaves the user
// only query, wait and terminate rights (Windows). Returns what could not be
// done, empty when everything held.
std::vector<std::string> harden_process();
// Whether harden_process() is in force for this process.
bool process_hardened();

// Raises the soft limit of open descriptors to the hard limit, so that
// connections of other users cannot use up the daemon's descriptors while a
// ceremony waits. Gives "{old} -> {new}" when it was raised, empty when there
// was nothing to raise.
Result<std::string> raise_descriptor_limit();

// Keeps the pages holding `size` bytes at `data` out of swap and out of core
// dumps where the system allows it. Best effort; failures are ignored.
void protect_secret_memory(void* data, std::size_t size) noexcept;

// Who may change a folder the daemon keeps keys and secrets in.
struct FolderAccess {
    bool exists = false;
    bool is_directory = false;
    bool owned_by_us = true;          // owned by the user the daemon runs as
    bool writable_by_others = false;  // group or others may create or remove entries
    std::string owner;                // the owner's user name (or number)
    std::string user;                 // the user the daemon runs as
};
FolderAccess folder_access(const std::filesystem::path& dir);
// Whom writable_by_others means, as messages name them: "group or others"
// on POSIX, "other accounts" on Windows.
const char* other_writers();
// The commands that close a folder to others, and that give it to `user`.
std::string close_folder_command(const std::filesystem::path& dir);
std::string take_folder_command(const std::filesystem::path& dir, const std::string& user);

}  // namespace qavix::platform
