#include "keystore/set_aside.hpp"

#include <chrono>
#include <string>

#include "platform/os_error.hpp"

namespace qavix::keystore {

namespace fs = std::filesystem;

namespace {

bool movable(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    return !ec && (fs::is_regular_file(status) || fs::is_symlink(status));
}

}  // namespace

Result<SetAside> SetAside::move(const std::vector<fs::path>& paths, std::int64_t stamp_ms) {
    SetAside set;
    set.paths_ = paths;
    for (const auto& path : paths) {
        std::error_code ec;
        // Only files (or links) are moved; anything else in the way stays
        // and makes the new file's write fail.
        if (!movable(path)) continue;
        fs::path aside = path;
        aside += ".replaced-" + std::to_string(stamp_ms);
        fs::rename(path, aside, ec);
        if (ec) {
            const std::string why = path.string() + ": " + os_error_text(ec);
            set.undo_moves();
            return Err(why);
        }
        set.moved_.emplace_back(path, aside);
        if (fs::is_regular_file(fs::symlink_status(aside, ec)))
            fs::permissions(aside, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    }
    return set;
}

void SetAside::undo_moves() {
    std::error_code ec;
    for (const auto& [original, aside] : moved_) fs::rename(aside, original, ec);
    moved_.clear();
}

void SetAside::restore() {
    std::error_code ec;
    for (const auto& path : paths_)
        if (movable(path)) fs::remove(path, ec);
    undo_moves();
}

void SetAside::discard() {
    std::error_code ec;
    for (const auto& [original, aside] : moved_) fs::remove(aside, ec);
    moved_.clear();
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace qavix::keystore
