// Reading one of the daemon's own files: keys, credentials, switches, the
// vault, the inventory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace qavix {

// The largest such file read.
inline constexpr std::size_t kMaxPrivateFileBytes = 16 * 1024 * 1024;

// The file as UTF-8 text, when it is a regular file owned by the user, not
// a symbolic link, and at most 16 MiB. A refusal names the file and the
// reason.
Result<std::string> read_private_text_file(const std::filesystem::path& path);
// The same with another bound.
Result<std::string> read_private_text_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace qavix
