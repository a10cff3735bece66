// Owner-only files and directories, and flushing them to disk. Used by the
// crash-safe writer in util/files and by the audit log.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.hpp"

namespace qavix::platform {

// Creates one directory accessible only by its owner; the OS error when that
// fails (EEXIST when something already exists at `dir`).
std::error_code make_private_dir(const std::filesystem::path& dir);

// Creates `path`, which must not exist yet, readable and writable only by its
// owner, writes all of `content` and flushes it to disk before closing.
Status write_new_private_file(const std::filesystem::path& path, std::string_view content);

// Flushes a directory's entries (a rename or a new name in it) to disk.
Status sync_directory(const std::filesystem::path& dir);

// Reads a whole file that must be a regular file owned by the running user,
// reached without following a symbolic link in its last component, and at
// most `max_bytes` long. A refusal names the file and the reason; an OS
// error is its text alone.
Result<std::string> read_owned_file(const std::filesystem::path& path, std::size_t max_bytes);

// Opens `path` for appending, creating it owner-only if it is missing; a
// symbolic link in its place is not followed.
// nullptr on failure.
std::FILE* open_private_append(const std::filesystem::path& path);

}  // namespace qavix::platform
