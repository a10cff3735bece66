/*
 * Stores passkey records and the second-factor switches as small files under the keystore's paths.
 * Saving makes sure the data directory exists, turns the record into JSON and replaces the file;
 * loading reads the text and hands it to the strict parser. Both phrase their errors by slot, and
 * the advice to run setup is given only for an unreadable relay record. The switches are plain
 * words in files of their own, but reading one depends on the relay record being there. Nothing is
 * cached, so each call sees the files as they are.
 */
#include "webauthn/credential.hpp"

#include <chrono>
#include <filesystem>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "platform/files.hpp"
#include "platform/private_read.hpp"
#include "util/log.hpp"

namespace qavix::webauthn {

namespace {

auto logger() { return log::get("qavix_daemon::webauthn"); }

Status ensure_data_dir() {
    if (auto made = create_private_dirs(keystore::data_dir()); !made)
        return Err("Failed to create ~/.qavix directory: " + made.error());
    return {};
}

// Text made only of whitespace gives an empty string.
std::string trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

Status write_switch(const std::filesystem::path& path, bool enabled, const char* what) {
    if (auto dir = ensure_data_dir(); !dir) return dir;
    if (auto w = write_file_atomic(path, enabled ? "enabled" : "disabled"); !w)
        return Err(std::string("Failed to write ") + what + ": " + w.error());
    return {};
}

// Leans towards "on": a switch file that is missing, unreadable or holds any other word counts as
// enabled. Turning a second factor off therefore takes a readable file with exactly "disabled", in
// lower case, whitespace around it aside.
bool read_switch(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overload does not throw; a failed lookup reads as no relay passkey, and the
    // switch as off.
    if (!std::filesystem::exists(keystore::credential_path(KeySlot::Relay), ec)) return false;
    auto text = read_private_text_file(path);
    if (!text) return true;
    return trim(*text) != "disabled";
}

}  // namespace

std::string registration_timestamp_now() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    // A clock set before 1970 would otherwise write a minus sign into the stamp.
    if (secs < 0) secs = 0;
    return std::to_string(secs) + "Z";
}

std::string credential_to_json(const WebAuthnCredential& c) {
    auto v = json::Value::object();
    v.set("credential_id", c.credential_id);
    v.set("public_key", c.public_key);
    v.set("rp_id", c.rp_id);
    v.set("aaguid", c.aaguid);
    v.set("authenticator_name", c.authenticator_name);
    v.set("registered_at", c.registered_at);
    v.set("sign_count", static_cast<std::uint64_t>(c.sign_count));
    return json::to_pretty(v);
}

Result<WebAuthnCredential> parse_credential(std::string_view text) {
    // The order matters: a field's index here is its index in `members` below, and kSignCount must
    // stay the position of "sign_count". A new string field has to be added to both arrays at the
    // same place.
    static constexpr std::string_view kFields[] = {"credential_id",      "public_key",    "rp_id",     "aaguid",
                                                   "authenticator_name", "registered_at", "sign_count"};
    static constexpr std::size_t kSignCount = 6;  // absent in records written before it was kept
    // The last value is a bit mask of the fields that may be absent: bit 6, that is 64, stands for
    // "sign_count".
    static const json::StructSpec kSpec{"struct WebAuthnCredential", kFields, std::uint64_t{1} << kSignCount};
    WebAuthnCredential c;
    std::string* members[] = {&c.credential_id, &c.public_key,         &c.rp_id,
                              &c.aaguid,        &c.authenticator_name, &c.registered_at};
    json::Reader r(text);
    const bool ok = r.read_struct(kSpec,
                                  [&](std::size_t i) {
                                      // The six strings are indexes 0 to 5; index 6 has no entry
                                      // in `members`, so it must be caught before the array is
                                      // used.
                                      return i == kSignCount ? r.read_u32(c.sign_count) : r.read_string(*members[i]);
                                  }) &&
                    r.finish();
    if (!ok) return Err(r.error_text());
    // Without "sign_count" in the text the counter keeps its initial 0.
    return c;
}

Status save_credential(KeySlot slot, const WebAuthnCredential& credential) {
    if (auto dir = ensure_data_dir(); !dir) return dir;
    const auto path = keystore::credential_path(slot);
    const std::string text = credential_to_json(credential);
    if (auto w = write_file_atomic(path, text); !w) {
        if (slot == KeySlot::Relay) return Err("Failed to write WebAuthn credential: " + w.error());
        return Err("Failed to write localhost credential: " + w.error());
    }
    if (slot == KeySlot::Relay)
        logger()->info("WebAuthn credential saved to {}", path.string());
    else
        logger()->info("Localhost WebAuthn credential saved to {}", path.string());
    return {};
}

Result<WebAuthnCredential> load_credential(KeySlot slot) {
    const auto path = keystore::credential_path(slot);
    auto text = read_private_text_file(path);
    if (!text) {
        if (slot == KeySlot::Relay)
            return Err("Failed to read WebAuthn credential at " + path.string() + ": " + text.error() +
                       ". Run 'qavix setup' first.");
        return Err("No localhost credential: " + text.error());
    }
    auto parsed = parse_credential(*text);
    if (!parsed) {
        if (slot == KeySlot::Relay) return Err("Invalid WebAuthn credential file: " + parsed.error());
        return Err("Invalid localhost credential file: " + parsed.error());
    }
    return parsed;
}

// Tells only that the path exists: a damaged record counts too, and load_credential can still fail
// after a true.
bool credential_exists(KeySlot slot) {
    std::error_code ec;
    return std::filesystem::exists(keystore::credential_path(slot), ec);
}

Status set_wa_state(bool enabled) { return write_switch(keystore::wa_state_path(), enabled, "WA 2FA state"); }
Status set_wa_unlock_state(bool enabled) {
    return write_switch(keystore::wa_unlock_state_path(), enabled, "WA 2FA unlock state");
}
bool wa_state_enabled() { return read_switch(keystore::wa_state_path()); }
bool wa_unlock_enabled() { return read_switch(keystore::wa_unlock_state_path()); }

}  // namespace qavix::webauthn
