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

}  // namespace qavix::keystore
