// One daemon per folder: an exclusive lock on a file in it, held for the
// life of the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qavix::platform {

// Released when destroyed, and by the system when the process ends in any way
// (a kill -9 leaves no stale lock behind).
class FolderLock {
public:
    virtual ~FolderLock() = default;
};

struct LockAttempt {
    std::unique_ptr<FolderLock> lock;         // set when the lock was taken
    bool held_elsewhere = false;              // another process holds it
    std::optional<std::uint64_t> holder_pid;  // that process, as its lock file names it
    std::string error;                        // the OS text when the file could not be used
};

// Takes the lock file `path` (created owner-only when missing) and writes
// this process's id into it. A flock on POSIX; on Windows the file is held
// open without sharing write access.
LockAttempt lock_file(const std::filesystem::path& path);

}  // namespace qavix::platform
