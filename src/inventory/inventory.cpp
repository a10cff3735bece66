/*
 * Keeps a JSON list of encrypted archives, one record per registered path, in the home state
 * directory. Each change loads the whole list, edits it in memory and writes the whole file back
 * through commit(). Loading doesn't fail outwardly: a missing or unusable file gives an empty
 * store, and a flag remembers the unusable case. That flag has to travel from load_checked() to
 * commit(), which moves the old file away before writing the new one.
 */
#include "inventory/inventory.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "keystore/paths.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/private_read.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"

namespace qavix::inventory {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("qavix_daemon::encrypted_inventory"); }

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge timestamp; it becomes 0 instead.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---- loading with the knowledge needed to save safely ----

struct Loaded {
    InventoryStore store;
    // The file exists but could not be used: it is set aside before the
    // first save instead of being overwritten.
    bool unusable = false;
};

// A file that is absent is the normal first run: empty store, `unusable` false. One that exists
// but can't be read or parsed also gives an empty store, but with `unusable` true, so that the
// emptiness isn't taken for the real content.
Loaded load_checked() {
    Loaded out;
    const fs::path path = inventory_path();
    auto text = read_private_text_file(path);
    if (!text) {
        std::error_code ec;
        out.unusable = fs::exists(path, ec);
        if (out.unusable) {
            logger()->warn("Failed to read encrypted inventory at {}: {}", path.string(), text.error());
        }
        return out;
    }
    auto parsed = parse_inventory(*text);
    if (!parsed) {
        logger()->warn("Failed to parse encrypted inventory at {}: {}", path.string(),
                       json::without_quoted_input(parsed.error()));
        out.unusable = true;
        return out;
    }
    out.store = std::move(*parsed);
    return out;
}

// Renames an unusable inventory file to encrypted-inventory.json.corrupt-{ms}
// so that no record is lost when a fresh store replaces it.
Status set_aside(const fs::path& path) {
    std::error_code ec;
    // Nothing to move counts as success, for instance when the file vanished after it was loaded.
    if (!fs::exists(path, ec)) return {};
    fs::path aside = path;
    aside += ".corrupt-" + std::to_string(now_ms());
    fs::rename(path, aside, ec);
    if (ec) {
        return Err("Failed to set aside unreadable inventory " + path.string() + ": " + os_error_text(ec));
    }
    logger()->warn("Unreadable encrypted inventory kept as {}", aside.string());
    return {};
}

// Setting aside must come before saving, because the save replaces whatever is at the inventory
// path. If the rename fails, nothing is written and the old file stays where it was.
Status commit(Loaded& loaded) {
    if (loaded.unusable) {
        auto s = set_aside(inventory_path());
        if (!s) return s;
        loaded.unusable = false;
    }
    return save_inventory(loaded.store);
}

// The error_code overload keeps a failed lookup from throwing; such a failure is reported as not
// present.
bool path_exists(const std::string& path) {
    std::error_code ec;
    const bool found = fs::exists(fs::path(path), ec);
    return found && !ec;
}

}  // namespace

fs::path inventory_path() { return keystore::home_state_dir() / "encrypted-inventory.json"; }

// Hashes the path followed by the eight bytes of `created_at`, lowest byte first, and keeps 24 hex
// digits, or 12 bytes, of the SHA-256. A `created_at` of 258 (0x0102) appends 02, 01 and six zero
// bytes. The fixed byte order makes the id the same on any machine.
std::string entry_id(std::string_view path, std::uint64_t created_at) {
    std::string input(path);
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>((created_at >> (8 * i)) & 0xFF));
    return hex_encode(crypto::sha256(input)).substr(0, 24);
}

// The readers are chosen by a field's position in these name arrays, so the arrays and the index
// tests below must change together. Any error discards the entries read so far and returns only
// the error text.
Result<InventoryStore> parse_inventory(std::string_view text) {
    static constexpr std::string_view kStoreFields[] = {"version", "entries"};
    static constexpr std::string_view kEntryFields[] = {"id",           "path",       "folder_name", "file_count",
                                                        "archive_size", "created_at", "last_decrypted_at"};
    const json::StructSpec store_spec{"struct InventoryStore", kStoreFields, 0};
    // Bit 6 is the index of `last_decrypted_at`, the one field read as an optional; reordering
    // kEntryFields means moving this bit as well.
    const json::StructSpec entry_spec{"struct EncryptedEntry", kEntryFields, 1u << 6};

    json::Reader r(text);
    InventoryStore store;
    auto read_entry = [&](EncryptedEntry& e) {
        return r.read_struct(entry_spec, [&](std::size_t i) {
            switch (i) {
                case 0: return r.read_string(e.id);
                case 1: return r.read_string(e.path);
                case 2: return r.read_string(e.folder_name);
                case 3: return r.read_u32(e.file_count);
                case 4: return r.read_u64(e.archive_size);
                case 5: return r.read_u64(e.created_at);
                default: return r.read_optional_u64(e.last_decrypted_at);
            }
        });
    };
    auto read_entries = [&]() {
        if (r.peek_ws() != '[') return r.peek_invalid_type("a sequence");
        if (!r.enter()) return false;
        r.eat();
        bool first = true;
        bool has = false;
        bool ok = true;
        // Stops on an error or when next_element() reports no further element through `has`. An
        // entry is appended only once it has been read completely.
        while (ok) {
            ok = r.next_element(first, has);
            if (!ok || !has) break;
            EncryptedEntry e;
            ok = read_entry(e);
            if (ok) store.entries.push_back(std::move(e));
        }
        // Reached on failure too: close_array() is handed the state so far, and leave() pairs with
        // the enter() above on both outcomes.
        ok = r.close_array(ok);
        r.leave();
        return ok;
    };
    // finish() runs only after the struct was read successfully, and its result decides as well
    // whether the text is accepted.
    const bool ok = r.read_struct(store_spec, [&](std::size_t i) {
        return i == 0 ? r.read_u32(store.version) : read_entries();
    }) && r.finish();
    if (!ok) return Err(r.error_text());
    return store;
}

std::string inventory_to_text(const InventoryStore& store) {
    json::Array entries;
    entries.reserve(store.entries.size());
    for (const auto& e : store.entries) {
        json::Value obj = json::Value::object();
        obj.set("id", e.id);
        obj.set("path", e.path);
        obj.set("folder_name", e.folder_name);
        obj.set("file_count", static_cast<std::uint64_t>(e.file_count));
        obj.set("archive_size", e.archive_size);
        obj.set("created_at", e.created_at);
        // An archive not yet decrypted gets an explicit null, so each written entry carries the
        // same seven keys.
        obj.set("last_decrypted_at", e.last_decrypted_at ? json::Value(*e.last_decrypted_at) : json::Value());
        entries.push_back(std::move(obj));
    }
    json::Value root = json::Value::object();
    root.set("version", static_cast<std::uint64_t>(store.version));
    root.set("entries", json::Value(std::move(entries)));
    return json::to_pretty(root);
}

// Drops the `unusable` flag, so this suits reading only. Code that means to save should go through
// load_checked() and commit(), or an unusable file would be overwritten rather than set aside.
InventoryStore load_inventory() { return load_checked().store; }

Status save_inventory(const InventoryStore& store) {
    const fs::path path = inventory_path();
    const fs::path dir = path.parent_path();
    // The directory has to exist before the file can be written into it.
    if (auto s = create_private_dirs(dir); !s) {
        return Err("Failed to create config dir " + dir.string() + ": " + s.error());
    }
    const std::string text = inventory_to_text(store);
    if (auto s = write_file_atomic(path, text); !s) {
        return Err("Failed to write inventory " + path.string() + ": " + s.error());
    }
    return {};
}

// Registering a known path again updates its entry instead of adding a second one. The entry keeps
// its old id while `created_at` moves on, so an id can't be recomputed from the stored fields
// after that. The entry is returned only if the save succeeded.
Result<EncryptedEntry> register_encrypted(const std::string& path, const std::string& folder_name,
                                          std::uint32_t file_count, std::uint64_t archive_size) {
    Loaded loaded = load_checked();
    const std::uint64_t now = now_ms();
    auto& entries = loaded.store.entries;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const EncryptedEntry& e) { return e.path == path; });
    EncryptedEntry result;
    if (it != entries.end()) {
        it->folder_name = folder_name;
        it->file_count = file_count;
        it->archive_size = archive_size;
        it->created_at = now;
        // The earlier decryption time belonged to the previous archive at this path.
        it->last_decrypted_at.reset();
        result = *it;
    } else {
        result.id = entry_id(path, now);
        result.path = path;
        result.folder_name = folder_name;
        result.file_count = file_count;
        result.archive_size = archive_size;
        result.created_at = now;
        entries.push_back(result);
    }
    if (auto s = commit(loaded); !s) return Err(s.error());
    return result;
}

// Returns false, without touching the file, when no entry has this id. An unusable inventory loads
// as empty, so it also ends here and is not set aside.
Result<bool> unregister_encrypted(const std::string& id) {
    Loaded loaded = load_checked();
    auto& entries = loaded.store.entries;
    const auto before = entries.size();
    std::erase_if(entries, [&](const EncryptedEntry& e) { return e.id == id; });
    if (entries.size() == before) return false;
    if (auto s = commit(loaded); !s) return Err(s.error());
    return true;
}

Status mark_decrypted(const std::string& path) {
    Loaded loaded = load_checked();
    auto& entries = loaded.store.entries;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const EncryptedEntry& e) { return e.path == path; });
    // An archive that was never registered is no error; the file isn't rewritten.
    if (it == entries.end()) return {};
    it->last_decrypted_at = now_ms();
    return commit(loaded);
}

std::vector<ListedEntry> list_encrypted() {
    std::vector<ListedEntry> out;
    // The loop keeps the temporary store alive until it ends, so its entries can be moved out
    // rather than copied.
    for (auto& e : load_inventory().entries) {
        // Checked before the move below, which may leave e.path empty.
        const bool exists = path_exists(e.path);
        out.push_back(ListedEntry{std::move(e), exists});
    }
    return out;
}

// Counts first and edits only on request, so with `remove_missing` false this is a pure report.
// With five entries of which two are gone, it reports 3 present and 2 missing; removal then
// shrinks the list from 5 to 3 and reports 2 removed.
Result<CleanupReport> cleanup_encrypted(bool remove_missing) {
    Loaded loaded = load_checked();
    auto& entries = loaded.store.entries;
    CleanupReport report;
    for (const auto& e : entries) {
        if (path_exists(e.path)) {
            ++report.present_count;
        } else {
            ++report.missing_count;
            report.missing_paths.push_back(e.path);
        }
    }
    // With nothing missing the file isn't rewritten.
    if (remove_missing && report.missing_count > 0) {
        const auto before = entries.size();
        std::erase_if(entries, [](const EncryptedEntry& e) { return !path_exists(e.path); });
        if (auto s = commit(loaded); !s) return Err(s.error());
        // Set only after the save went through; a failed save returns the error and no report.
        report.removed_count = before - entries.size();
    }
    return report;
}

}  // namespace qavix::inventory
