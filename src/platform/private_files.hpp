// Owner-only files and directories, and flushing them to disk. Used by the
// crash-safe writer in platform/files and by the audit log.
#pragma once

#include <cstdio>
#include <filesystem>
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

// Gives the complete file `from` the name `to` only if nothing has that name
// yet; file_exists when something has. `from` is gone after a success.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a directory's entries (a rename or a new name in it) to disk.
Status sync_directory(const std::filesystem::path& dir);

// Opens `path` for reading in binary mode; nullptr with errno set on failure.
std::FILE* open_for_reading(const std::filesystem::path& path);

// Opens `path` for appending, creating it owner-only if it is missing.
// nullptr on failure.
std::FILE* open_private_append(const std::filesystem::path& path);
// Appends `record` to a stream opened with open_private_append in one write,
// past any buffered bytes: either all of it lands or, after a short write,
// what landed is cut off again, so the file never keeps a torn record. The
// error is the OS text.
Status append_whole(std::FILE* file, std::string_view record);
// Flushes a stream opened here and asks the system to put it on disk.
void sync_file(std::FILE* file);

}  // namespace qavix::platform
