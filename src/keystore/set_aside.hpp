// Replacing a group of files that belong together (a passkey's credential,
// its wrapped master key, the vault) so that a failure half way leaves the
// old group in place, never a mix of old and new.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace qavix::keystore {

class SetAside {
public:
    // Renames each existing file to "{name}.replaced-{stamp_ms}" and makes
    // it owner-only. When one rename fails, the ones done are undone.
    static Result<SetAside> move(const std::vector<std::filesystem::path>& paths, std::int64_t stamp_ms);

    // The new files failed: removes what was written at the original names
    // and puts the old files back.
    void restore();
    // The new files are in place: deletes the old copies.
    void discard();

    // (original, moved-aside) for each file that existed.
    const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& moved() const { return moved_; }

private:
    void undo_moves();
    std::vector<std::filesystem::path> paths_;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved_;
};

// Milliseconds since 1970, the stamp of moved-aside files.
std::int64_t now_ms();

// Files moved aside together: the same stamp.
struct AsideSet {
    std::int64_t stamp = 0;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> files;  // (original, moved aside)
};
// The sets holding any of `originals`, oldest first.
std::vector<AsideSet> find_aside_sets(const std::vector<std::filesystem::path>& originals);

// Run at start-up, before anything reads the keys: a setup stopped between
// its renames (a crash, kill -9) leaves its group of files incomplete or
// gone. Such a group gets its newest whole set put back; new files it had
// already written are moved aside first (under a stamp of their own). Sets
// are never deleted here. Returns what was done, one text per group.
Result<std::vector<std::string>> restore_interrupted_setups();

// The sets kept in the data folder (each setup of a new vault keeps one).
std::size_t count_aside_sets();

}  // namespace qavix::keystore
