/*
 * Finds passkeys added lately and words a notice about them. Two sources are merged: the slots'
 * current records, and the audit log, which still shows an addition whose record has since been
 * replaced. passkey_notice_due decides from two atomics whether to look at all, then gathers,
 * sorts and formats; note_passkey_added makes the next call look again before the day is over.
 */
#include "webauthn/passkeys.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>

#include "audit/audit.hpp"
#include "json/value.hpp"
#include "keystore/paths.hpp"

namespace qavix::webauthn {

namespace {

constexpr std::uint64_t kDaySeconds = 24 * 3600;
// Of each audit file, the notice reads up to this much.
constexpr std::size_t kMaxAuditFileBytes = 16 * 1024 * 1024;

std::uint64_t now_seconds() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// "1765670400Z" -> 1765670400.
std::optional<std::uint64_t> record_seconds(const std::string& stamp) {
    std::uint64_t v = 0;
    const char* end = stamp.data() + stamp.size();
    // Parsing stops at the first character that is not a digit, which is how the trailing "Z" is
    // passed over. No digits at all, or a number too large for 64 bits, gives nothing.
    auto [p, ec] = std::from_chars(stamp.data(), end, v);
    if (ec != std::errc() || p == stamp.data()) return std::nullopt;
    return v;
}

// The audit log's additions since `since`. A file is named after the day
// its daemon started and holds what it wrote until it stopped: the files of
// those days and the last one begun before them.
void audit_additions(std::uint64_t since, std::vector<PasskeyAddition>& out) {
    const auto files = audit::log_files(keystore::home_state_dir() / "audit");
    const std::string first_day = "audit-" + audit::iso_utc(since).substr(0, 10) + ".jsonl";
    // The last name not after first_day wins, which needs the files in name order; ISO dates sort
    // as text. With files of 03-05 and 03-09 and a window starting on 03-07, reading begins at
    // 03-05, whose daemon may have run on into the window. If every file is later, it begins at
    // the first.
    std::size_t from = 0;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (files[i].filename().string() <= first_day) from = i;
    for (std::size_t i = from; i < files.size(); ++i) {
        (void)audit::for_each_line(files[i], kMaxAuditFileBytes, [&](const audit::FileLine& line) {
            // A cheap filter that spares parsing most lines. The event type is still checked
            // below, since the word could stand in another member.
            if (line.text.find("\"webauthn_registered\"") == std::string::npos) return true;
            auto v = json::parse(line.text);
            if (!v || !v->is_object()) return true;
            const json::Value* type = v->find("event_type");
            const json::Value* ts = v->find("timestamp");
            const json::Value* command = v->find("command");
            if (type == nullptr || !type->is_string() || type->as_string() != "webauthn_registered") return true;
            if (ts == nullptr || ts->kind() != json::Value::Kind::UInt) return true;
            if (command == nullptr || !command->is_string()) return true;
            // Audit times are in milliseconds: 1765670400123 becomes 1765670400, the unit of the
            // records.
            const std::uint64_t at = ts->as_uint() / 1000;
            if (at < since) return true;
            const KeySlot slot = command->as_string() == "setup_local" ? KeySlot::Local : KeySlot::Relay;
            out.push_back({slot, at});
            return true;
        });
    }
}

// When the notice was last told (0: never), and whether a passkey was added
// since: the files are read at most once a day, and after each addition.
std::atomic<std::uint64_t> g_told_at{0};
std::atomic<bool> g_added{false};

std::string utc_minute(std::uint64_t seconds) {
    const std::string iso = audit::iso_utc(seconds);  // 2026-03-07T09:05:01Z
    // The example above becomes "2026-03-07 09:05 UTC".
    return iso.substr(0, 10) + " " + iso.substr(11, 5) + " UTC";
}

}  // namespace

std::string slot_label(KeySlot slot) { return slot == KeySlot::Local ? "the local slot" : "the phone slot"; }

std::vector<PasskeyAddition> recent_passkey_additions(std::uint64_t now) {
    const std::uint64_t window = static_cast<std::uint64_t>(std::chrono::seconds(kNoticeDays).count());
    // Keeps the unsigned subtraction from wrapping when the clock is close to 1970.
    const std::uint64_t since = now > window ? now - window : 0;
    std::vector<PasskeyAddition> out;
    for (KeySlot slot : {KeySlot::Relay, KeySlot::Local}) {
        if (!credential_exists(slot)) continue;
        auto record = load_credential(slot);
        // An unreadable record is passed over; its addition can still turn up through the audit
        // log.
        if (!record) continue;
        if (auto at = record_seconds(record->registered_at); at && *at >= since) out.push_back({slot, *at});
    }
    audit_additions(since, out);
    // Sorted by time and then slot so that equal pairs are neighbours, the only duplicates
    // std::unique removes. An addition found in both sources is listed once if both give the same
    // second.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.at_seconds != b.at_seconds ? a.at_seconds < b.at_seconds : a.slot < b.slot;
    });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const auto& a, const auto& b) { return a.slot == b.slot && a.at_seconds == b.at_seconds; }),
              out.end());
    return out;
}

std::optional<std::string> passkey_notice_due() {
    const std::uint64_t now = now_seconds();
    std::uint64_t told = g_told_at.load();
    if (told != 0 && now < told + kDaySeconds && !g_added.load()) return std::nullopt;
    // Of several callers arriving together, only the one that swaps in the new time goes on. Time
    // 0 is stored as 1, because 0 means never told.
    if (!g_told_at.compare_exchange_strong(told, now == 0 ? 1 : now)) return std::nullopt;  // told meanwhile
    // Cleared before the files are read: a passkey noted during the reading sets it again, and the
    // next call looks once more.
    g_added.store(false);
    const auto added = recent_passkey_additions(now);
    // The time stays recorded even with nothing to tell, so the files rest for a day in that case
    // too.
    if (added.empty()) return std::nullopt;
    // The 7 is written out here while the window comes from kNoticeDays, so the two must change
    // together.
    std::string text = "Note: in the last 7 days a passkey was added: ";
    for (std::size_t i = 0; i < added.size(); ++i) {
        if (i > 0) text += "; ";
        text += utc_minute(added[i].at_seconds) + " to " + slot_label(added[i].slot);
    }
    text += ". If that was not you, see 'qavix passkeys' and register your own passkeys again.";
    return text;
}

void note_passkey_added() { g_added.store(true); }

void reset_passkey_notice_for_testing() {
    g_told_at.store(0);
    g_added.store(false);
}

}  // namespace qavix::webauthn
