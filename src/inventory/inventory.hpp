// The inventory of folders that clients encrypted into archives:
// H/.qavix/encrypted-inventory.json (H/.qavix-dev in development mode).
// Every operation loads the file afresh and saves the whole store when it
// changes something; callers that may run concurrently serialise the calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qavix::inventory {

struct EncryptedEntry {
    std::string id;  // 24 lower-case hexadecimal characters
    std::string path;
    std::string folder_name;
    std::uint32_t file_count = 0;
    std::uint64_t archive_size = 0;
    std::uint64_t created_at = 0;  // ms since 1970
    std::optional<std::uint64_t> last_decrypted_at;
};

struct InventoryStore {
    std::uint32_t version = 1;
    std::vector<EncryptedEntry> entries;
};

struct ListedEntry {
    EncryptedEntry entry;
    bool exists = false;
};

struct CleanupReport {
    std::vector<std::string> missing_paths;
    std::uint64_t present_count = 0;
    std::uint64_t missing_count = 0;
    std::uint64_t removed_count = 0;
};

std::filesystem::path inventory_path();

// SHA-256 of the path's bytes and created_at (8 bytes little-endian), first
// 24 hexadecimal characters.
std::string entry_id(std::string_view path, std::uint64_t created_at);

// The file's text and back (pretty, two-space indentation, no final line feed).
Result<InventoryStore> parse_inventory(std::string_view text);
std::string inventory_to_text(const InventoryStore& store);

// Never fails: a missing, unreadable or invalid file reads as an empty store.
InventoryStore load_inventory();
Status save_inventory(const InventoryStore& store);

Result<EncryptedEntry> register_encrypted(const std::string& path, const std::string& folder_name,
                                          std::uint32_t file_count, std::uint64_t archive_size);
Result<bool> unregister_encrypted(const std::string& id);
Status mark_decrypted(const std::string& path);
std::vector<ListedEntry> list_encrypted();
Result<CleanupReport> cleanup_encrypted(bool remove_missing);

}  // namespace qavix::inventory
