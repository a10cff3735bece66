/*
 * Finds the development master key: an environment variable comes first, then a file in the data
 * directory, and failing both a new key is generated. Keys are handled as base64 text and stored
 * with a line feed after them. A replacement key is first written to a separate file, which is
 * later renamed over the main one or dropped.
 */
#include "keystore/dev_key.hpp"

#include <system_error>

#include "keystore/master_key.hpp"
#include "keystore/paths.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/platform.hpp"
#include "platform/private_read.hpp"
#include "util/codec.hpp"

namespace qavix::keystore {

namespace fs = std::filesystem;

namespace {

constexpr const char* kKeyVariable = "QAVIX_DEV_MASTER_KEY";

// Sits in the same directory as the main key file, so promotion is a plain rename.
fs::path next_path() { return data_dir() / "dev-master.key.next"; }

// A key text is usable when it is strict base64 of exactly 32 bytes.
bool valid_key_text(std::string_view text) {
    auto bytes = base64_decode(text);
    return bytes && Secret::take(*bytes).size() == 32;
}

Result<Secret> read_key_file(const fs::path& path) {
    auto text = read_private_text_file(path);
    if (!text) return Err("Cannot read development key file " + path.string() + ": " + text.error());
    Secret key = Secret::take(*text);
    while (!key.empty() && (key.view().back() == '\n' || key.view().back() == '\r')) key.resize(key.size() - 1);
    // Runs after line ends are stripped, since the strict decoder is given the bare text.
    if (!valid_key_text(key))
        return Err("Development key file " + path.string() + " does not hold the base64 text of 32 bytes");
    return key;
}

Secret with_line_feed(const Secret& key) {
    Secret line = key;
    line.push_back('\n');
    return line;
}

}  // namespace

fs::path dev_key_file_path() { return data_dir() / "dev-master.key"; }

Result<DevKey> dev_master_key() {
    // An empty variable counts as unset. One with invalid text is an error and does not fall back
    // to the file.
    if (auto from_env = platform::env(kKeyVariable); from_env && !from_env->empty()) {
        Secret text = Secret::take(*from_env);
        if (!valid_key_text(text)) return Err(std::string(kKeyVariable) + " must be the base64 text of 32 bytes");
        return DevKey{std::move(text), false, true};
    }
    const auto path = dev_key_file_path();
    std::error_code ec;
    if (fs::exists(path, ec)) {
        auto key = read_key_file(path);
        if (!key) return Err(key.error());
        return DevKey{std::move(key).value(), false, false};
    }
    // The new key exists only in memory at this point; save_new_dev_key_file is what stores it.
    return DevKey{generate_master_key(), true, false};
}

Result<bool> save_new_dev_key_file(const Secret& key) {
    const auto path = dev_key_file_path();
    if (auto st = create_private_dirs(path.parent_path()); !st) return Err(st.error());
    return write_new_file_atomic(path, with_line_feed(key));
}

Status set_aside_next_dev_key(const Secret& key) {
    if (auto st = create_private_dirs(data_dir()); !st) return st;
    return write_file_atomic(next_path(), with_line_feed(key));
}

// The rename replaces the current key file, whose old key is then gone from that path.
Status promote_next_dev_key() {
    std::error_code ec;
    fs::rename(next_path(), dev_key_file_path(), ec);
    if (ec) return Err(os_error_text(ec));
    return {};
}

void drop_next_dev_key() {
    std::error_code ec;
    fs::remove(next_path(), ec);
}

// A file that cannot be read or holds no valid key gives the same empty result as a missing one.
std::optional<Secret> next_dev_key() {
    std::error_code ec;
    if (!fs::exists(next_path(), ec)) return std::nullopt;
    auto key = read_key_file(next_path());
    if (!key) return std::nullopt;
    return std::move(key).value();
}

}  // namespace qavix::keystore
