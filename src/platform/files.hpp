// Whole-file reads and crash-safe writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"
#include "util/result.hpp"

namespace qavix {

Result<std::string> read_text_file(const std::filesystem::path& path);

// Creates missing directories (0700 for new ones). The error is the OS text.
Status create_private_dirs(const std::filesystem::path& dir);

// Writes to a temporary file in the same directory (mode 0600), flushes it to
// disk and renames it over `path`, so readers see the old or the new content,
// never a part. The error is the OS text.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content);

// Writes a file that must not exist yet, as write_file_atomic does (readers
// never see a part), but never over an existing one: false, and nothing
// written, when `path` exists already.
Result<bool> write_new_file_atomic(const std::filesystem::path& path, std::string_view content);

// Removes the temporary files write_file_atomic leaves in `dir` when the
// process dies between writing one and renaming it; returns how many.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir);

}  // namespace qavix
