// Reading the daemon's own files (keys, credentials, switches, the vault,
// the inventory) only when they are what they claim to be.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace qavix::platform {

// Reads a whole file that must be a regular file owned by the running user,
// reached without following a symbolic link in its last component, and at
// most `max_bytes` long. A refusal names the file and the reason; an OS
// error is its text alone.
Result<std::string> read_owned_file(const std::filesystem::path& path, std::size_t max_bytes);
// The same for a file no one else may read or change (a key the user put
// there): also refused when other users have any access to it. Every check
// is made on the opened file, never on the path a second time.
Result<std::string> read_owner_only_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace qavix::platform
