/*
 * Moves a group of files out of the way by renaming them within their folders under a shared
 * stamp, so that a replacement can be undone or completed. A SetAside comes from move and ends
 * with restore if the new files failed, or discard if the old copies are no longer wanted. If
 * neither runs, the stamped names on disk are the only record, and find_aside_sets rebuilds the
 * sets from them. The start-up repair uses that to complete a group with missing files.
 */
#include "keystore/set_aside.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <map>
#include <set>
#include <string>

#include "keystore/paths.hpp"
#include "platform/os_error.hpp"

namespace qavix::keystore {

namespace fs = std::filesystem;

namespace {

// Looks at a link itself, not its target, so a dangling link can be moved too. A missing path, a
// folder or an unreadable status gives false.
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
        // The stamp must not be in use for these files: on POSIX a rename replaces an existing
        // file of the target name.
        fs::rename(path, aside, ec);
        if (ec) {
            const std::string why = path.string() + ": " + os_error_text(ec);
            // If the second of three files fails, the first is renamed back and the third was
            // never touched.
            set.undo_moves();
            return Err(why);
        }
        set.moved_.emplace_back(path, aside);
        // Asked again because links are moved as well: setting permissions through a link would
        // change its target.
        if (fs::is_regular_file(fs::symlink_status(aside, ec)))
            fs::permissions(aside, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    }
    return set;
}

// A failed rename does not stop the others; that file stays under its stamped name. Clearing the
// list makes a second call do nothing.
void SetAside::undo_moves() {
    std::error_code ec;
    for (const auto& [original, aside] : moved_) fs::rename(aside, original, ec);
    moved_.clear();
}

void SetAside::restore() {
    std::error_code ec;
    // Goes through the names asked for, not just the files moved, so a new file that had no
    // predecessor is removed as well.
    for (const auto& path : paths_)
        if (movable(path)) fs::remove(path, ec);
    undo_moves();
}

// Ends the undo: a restore after this would remove the new files with no old ones to put back.
void SetAside::discard() {
    std::error_code ec;
    for (const auto& [original, aside] : moved_) fs::remove(aside, ec);
    moved_.clear();
}

namespace {

// Must stay the same text that SetAside::move appends, or moved files are no longer recognised.
constexpr std::string_view kAsideMark = ".replaced-";

// The stamp of "{original name}.replaced-{ms}", when `name` is one.
std::optional<std::int64_t> stamp_of(const std::string& name, const std::string& original) {
    const std::string prefix = original + std::string(kAsideMark);
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const std::string digits = name.substr(prefix.size());
    // Eighteen digits always fit in 64 bits, so stoll cannot overflow.
    // "master.key.replaced-1700000000000" gives 1700000000000, while a suffix of "17x" is no
    // stamp.
    if (digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoll(digits);
}

bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Puts one group back when it is incomplete; empty when there was nothing to do.
Result<std::string> restore_group(const std::vector<fs::path>& group, std::string_view name) {
    std::vector<fs::path> live;
    for (const auto& path : group)
        if (present(path)) live.push_back(path);
    // A complete group is left alone even when older sets exist; an incomplete one without sets,
    // as before a first setup, is also no error.
    if (live.size() == group.size()) return std::string();
    const auto sets = find_aside_sets(group);
    if (sets.empty()) return std::string();
    // The newest set that holds the whole group, else the newest one.
    const AsideSet* chosen = &sets.back();
    // Searched from newest to oldest: for a group of three, with set 100 holding three files and
    // set 200 holding one, set 100 is chosen.
    for (auto it = sets.rbegin(); it != sets.rend(); ++it) {
        if (it->files.size() == group.size()) {
            chosen = &*it;
            break;
        }
    }
    std::string done = std::string(name) + ": put back the set of " + std::to_string(chosen->stamp);
    if (!live.empty()) {
        // Never over a set that is already there.
        std::int64_t stamp = std::max(now_ms(), sets.back().stamp + 1);
        // The stamp exceeds that of the newest set even if the clock went back: with a newest set
        // of 5000 and a clock at 4000 it is 5001. The files already present thus form a set of
        // their own, and their names are free for the renames below.
        auto partial = SetAside::move(live, stamp);
        if (!partial) return Err(partial.error());
        done += "; the incomplete new files are kept as *.replaced-" + std::to_string(stamp);
    }
    for (const auto& [original, aside] : chosen->files) {
        std::error_code ec;
        // Renamed, not copied, so the chosen set is used up by being put back.
        fs::rename(aside, original, ec);
        if (ec) return Err(aside.string() + ": " + os_error_text(ec));
    }
    return done;
}

}  // namespace

std::vector<AsideSet> find_aside_sets(const std::vector<fs::path>& originals) {
    std::map<std::int64_t, AsideSet> by_stamp;
    std::set<fs::path> folders;
    // The vault lies in a subfolder and the keys in the data folder, so each distinct folder is
    // scanned once and the finds are joined by stamp. A folder that cannot be opened adds nothing.
    for (const auto& original : originals) folders.insert(original.parent_path());
    for (const auto& folder : folders) {
        std::error_code ec;
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            for (const auto& original : originals) {
                if (original.parent_path() != folder) continue;
                if (auto stamp = stamp_of(name, original.filename().string())) {
                    AsideSet& set = by_stamp[*stamp];
                    set.stamp = *stamp;
                    set.files.emplace_back(original, it->path());
                }
            }
        }
    }
    std::vector<AsideSet> out;
    // The map is ordered by stamp, which gives the oldest-first order that restore_group needs to
    // take the last set as the newest.
    for (auto& [stamp, set] : by_stamp) out.push_back(std::move(set));
    return out;
}

Result<std::vector<std::string>> restore_interrupted_setups() {
    std::vector<std::string> done;
    // The vault is grouped with the relay key and credential, so they are put back together; a
    // missing local passkey file leaves them untouched.
    const std::pair<std::vector<fs::path>, const char*> groups[] = {
        {{vault_file_path(), master_key_path(KeySlot::Relay), credential_path(KeySlot::Relay)}, "phone passkey and vault"},
        {{master_key_path(KeySlot::Local), credential_path(KeySlot::Local)}, "local passkey"},
    };
    for (const auto& [group, name] : groups) {
        auto r = restore_group(group, name);
        // Stops at the first failure, so a later group is not examined and what was already done
        // is not reported.
        if (!r) return Err(std::string(name) + ": " + r.error());
        if (!r->empty()) done.push_back(std::move(r).value());
    }
    return done;
}

std::size_t count_aside_sets() {
    const std::vector<fs::path> all = {vault_file_path(), master_key_path(KeySlot::Relay),
                                       credential_path(KeySlot::Relay), master_key_path(KeySlot::Local),
                                       credential_path(KeySlot::Local)};
    // One search over both groups: files with an equal stamp count as one set, whichever group
    // they belong to.
    return find_aside_sets(all).size();
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace qavix::keystore
