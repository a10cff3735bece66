/*
 * Reads whole files into strings, refusing text that is not valid UTF-8, and writes files by
 * filling a randomly named sibling and then renaming it to its final name. The two writers differ
 * only in that last step: one replaces the target, the other gives way to it. They build temporary
 * names in the same form, which the cleanup at the end recognises by pattern, so a change to the
 * form must be made in all three places.
 */
#include "platform/files.hpp"
#include "platform/private_read.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/crypto.hpp"
#include "platform/owned_file.hpp"
#include "platform/private_files.hpp"
#include "util/codec.hpp"

namespace qavix {

namespace fs = std::filesystem;

Result<std::string> read_text_file(const fs::path& path) {
    // Cleared first so that an older error is not reported; EIO stands in when the failing call
    // sets none.
    errno = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(platform::open_for_reading(path), &std::fclose);
    if (!f) return Err(os_error_text(errno != 0 ? errno : EIO));
    std::string out;
    char buf[8192];
    for (;;) {
        errno = 0;
        std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
        out.append(buf, n);
        // A short read means end of file or an error, and only ferror tells which. A file of
        // exactly 8192 bytes takes a second pass that reads 0.
        if (n < sizeof buf) {
            if (std::ferror(f.get())) {
                int e = errno != 0 ? errno : EIO;
                crypto::wipe(out);
                return Err(os_error_text(e));
            }
            break;
        }
    }
    if (!is_valid_utf8(out)) {
        crypto::wipe(out);
        return Err("stream did not contain valid UTF-8");
    }
    return out;
}

Result<std::string> read_private_text_file(const fs::path& path) {
    return read_private_text_file(path, kMaxPrivateFileBytes);
}

Result<std::string> read_private_text_file(const fs::path& path, std::size_t max_bytes) {
    auto text = platform::read_owned_file(path, max_bytes);
    if (!text) return text;
    if (!is_valid_utf8(*text)) {
        crypto::wipe(*text);
        return Err("stream did not contain valid UTF-8");
    }
    return text;
}

// Tries the deepest folder first and climbs only when its parent is missing. With only a present,
// a/b/c fails, the recursion makes a/b, and a/b/c is tried again.
Status create_private_dirs(const fs::path& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    auto err = platform::make_private_dir(dir);
    if (!err) return {};
    if (err == std::errc::no_such_file_or_directory) {
        fs::path parent = dir.parent_path();
        // A root is its own parent, so this comparison ends the recursion there.
        if (!parent.empty() && parent != dir) {
            if (auto s = create_private_dirs(parent); !s) return s;
        }
        err = platform::make_private_dir(dir);
        if (!err) return {};
    }
    if (fs::is_directory(dir, ec)) return {};  // created by someone else meanwhile
    return Err(os_error_text(err));
}

Status write_file_atomic(const fs::path& path, std::string_view content) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    // The name "x" becomes ".x.tmp-" plus 16 digits. Staying in the target's folder keeps the
    // rename within one file system.
    fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + crypto::random_hex(8));
    std::error_code ec;
    if (auto s = platform::write_new_private_file(tmp, content); !s) {
        fs::remove(tmp, ec);
        return s;
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        // A second error code, so the cleanup cannot overwrite the rename's error.
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return Err(os_error_text(ec));
    }
    // The new content is in place; making the rename itself durable is best effort.
    (void)platform::sync_directory(dir);
    return {};
}

Result<bool> write_new_file_atomic(const fs::path& path, std::string_view content) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + crypto::random_hex(8));
    std::error_code ec;
    if (auto s = platform::write_new_private_file(tmp, content); !s) {
        fs::remove(tmp, ec);
        return Err(s.error());
    }
    // Whether the target exists is decided by the rename itself, so a file that appears during the
    // write is still kept.
    const std::error_code moved = platform::rename_no_replace(tmp, path);
    if (moved) {
        fs::remove(tmp, ec);
        if (moved == std::errc::file_exists) return false;
        return Err(os_error_text(moved));
    }
    (void)platform::sync_directory(dir);
    return true;
}

namespace {

// ".{name}.tmp-{16 lower-case hexadecimal digits}", as write_file_atomic names them.
bool is_temp_name(const std::string& name) {
    constexpr std::string_view kMark = ".tmp-";
    constexpr std::size_t kDigits = 16;
    // The shortest match is 1 + 1 + 5 + 16 = 23 characters, which also keeps the subtraction below
    // from wrapping.
    if (name.size() < 1 + 1 + kMark.size() + kDigits || name.front() != '.') return false;
    const std::size_t mark = name.size() - kDigits - kMark.size();
    if (name.compare(mark, kMark.size(), kMark) != 0) return false;
    for (std::size_t i = name.size() - kDigits; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

// Age is not considered, so call this only while no writer is at work in the folder. A folder that
// cannot be opened gives 0.
std::size_t remove_stale_temp_files(const fs::path& dir) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code st_ec;
        // is_regular_file follows links, hence the separate test that leaves symbolic links alone.
        if (!it->is_regular_file(st_ec) || it->is_symlink(st_ec)) continue;
        if (!is_temp_name(it->path().filename().string())) continue;
        std::error_code rm_ec;
        if (fs::remove(it->path(), rm_ec)) ++removed;
    }
    return removed;
}

}  // namespace qavix
