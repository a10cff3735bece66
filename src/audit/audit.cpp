#include "audit/audit.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "keystore/paths.hpp"
#include "platform/files.hpp"
#include "platform/private_files.hpp"
#include "util/log.hpp"

namespace qavix::audit {

namespace {

struct Names {
    std::string_view wire;
    std::string_view variant;
};

#define QAVIX_AUDIT_EVENT_NAMES(E, wire) Names{#wire, #E},
constexpr Names kEventNames[] = {QAVIX_AUDIT_EVENTS(QAVIX_AUDIT_EVENT_NAMES)};
#undef QAVIX_AUDIT_EVENT_NAMES
static_assert(std::size(kEventNames) == kEventTypeCount);

constexpr std::size_t kTruncateAbove = 500;
constexpr std::size_t kTruncatedKeep = 200;

std::shared_ptr<spdlog::logger> diag() { return log::get("qavix_daemon::audit"); }

// ---- command scrubbing: four passes, each replacing the leftmost
// non-overlapping matches of one pattern ----

bool is_b64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

bool is_hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_quote(char c) { return c == '"' || c == '\''; }

// A quote, at least 20 characters without quotes, a quote.
std::string scrub_quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    for (;;) {
        std::size_t open = i;
        while (open < s.size() && !is_quote(s[open])) ++open;
        if (open >= s.size()) break;
        std::size_t close = open + 1;
        std::size_t chars = 0;
        while (close < s.size() && !is_quote(s[close])) {
            if ((static_cast<unsigned char>(s[close]) & 0xc0) != 0x80) ++chars;
            ++close;
        }
        if (close >= s.size()) break;
        if (chars >= 20) {
            out.append(s.substr(i, open - i));
            out += "\"[REDACTED]\"";
            i = close + 1;
        } else {
            // The closing quote may open the next match.
            out.append(s.substr(i, close - i));
            i = close;
        }
    }
    out.append(s.substr(i));
    return out;
}

// Every maximal run of `pred` characters at least `min_len` long.
template <class Pred>
std::string scrub_runs(std::string_view s, Pred pred, std::size_t min_len, std::string_view marker) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (!pred(s[i])) {
            out += s[i++];
            continue;
        }
        std::size_t end = i;
        while (end < s.size() && pred(s[end])) ++end;
        if (end - i >= min_len) out.append(marker);
        else out.append(s.substr(i, end - i));
        i = end;
    }
    return out;
}

// "0x" followed by at least 20 hexadecimal digits.
std::string scrub_prefixed_hex(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '0' && i + 1 < s.size() && s[i + 1] == 'x') {
            std::size_t end = i + 2;
            while (end < s.size() && is_hex_char(s[end])) ++end;
            if (end - (i + 2) >= 20) {
                out += "[REDACTED_HEX]";
                i = end;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

// ---- the process-wide logger ----

// Failed writes are told in the diagnostic log at most once a minute each
// way, with how many records were lost so far.
constexpr auto kFailureReportEvery = std::chrono::seconds(60);

struct AuditLogger {
    std::mutex mu;
    std::FILE* file = nullptr;
    std::uint64_t lost = 0;
    std::chrono::steady_clock::time_point last_report{};
    bool reported = false;
};

std::atomic<AuditLogger*> g_logger{nullptr};

}  // namespace

std::string_view wire_name(EventType t) { return kEventNames[static_cast<std::size_t>(t)].wire; }
std::string_view variant_name(EventType t) { return kEventNames[static_cast<std::size_t>(t)].variant; }

std::string_view wire_name(AuditResult r) {
    switch (r) {
        case AuditResult::Success: return "success";
        case AuditResult::Failure: return "failure";
        case AuditResult::Pending: return "pending";
    }
    return "failure";
}

std::string iso_utc(std::uint64_t unix_seconds) {
    std::uint64_t days = unix_seconds / 86400;
    std::uint64_t secs = unix_seconds % 86400;
    auto leap = [](std::uint64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    std::uint64_t year = 1970;
    for (;;) {
        std::uint64_t len = leap(year) ? 366 : 365;
        if (days < len) break;
        days -= len;
        ++year;
    }
    static constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 0;
    for (; month < 11; ++month) {
        std::uint64_t len = kMonthDays[month] + ((month == 1 && leap(year)) ? 1 : 0);
        if (days < len) break;
        days -= len;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04llu-%02d-%02lluT%02llu:%02llu:%02lluZ", static_cast<unsigned long long>(year),
                  month + 1, static_cast<unsigned long long>(days + 1), static_cast<unsigned long long>(secs / 3600),
                  static_cast<unsigned long long>(secs % 3600 / 60), static_cast<unsigned long long>(secs % 60));
    return buf;
}

AuditEvent AuditEvent::make(EventType type, AuditResult result) {
    AuditEvent e;
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    std::uint64_t millis = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    e.timestamp = millis;
    e.timestamp_iso = iso_utc(millis / 1000);
    e.event_type = type;
    e.result = result;
    return e;
}

std::string scrub_command(std::string_view command) {
    std::string text;
    if (command.size() > kTruncateAbove) {
        // Cut at a character boundary so the stored text stays valid UTF-8.
        std::size_t cut = kTruncatedKeep;
        while (cut > 0 && (static_cast<unsigned char>(command[cut]) & 0xc0) == 0x80) --cut;
        text = std::string(command.substr(0, cut)) + "...[truncated]";
    } else {
        text = std::string(command);
    }
    text = scrub_quoted(text);
    text = scrub_runs(text, is_b64_char, 44, "[REDACTED_B64]");
    text = scrub_prefixed_hex(text);
    text = scrub_runs(text, is_hex_char, 64, "[REDACTED_HEX]");
    return text;
}

AuditEvent& AuditEvent::with_command(std::string_view c) {
    command = scrub_command(c);
    return *this;
}

AuditEvent& AuditEvent::with_error(std::string_view e) {
    // Decoder messages quote the offending input, which may be a secret value.
    error = json::without_quoted_input(e);
    return *this;
}

AuditEvent& AuditEvent::with_secret_name(std::string_view n) {
    secret_name = std::string(n);
    return *this;
}

AuditEvent& AuditEvent::with_client_id(std::string_view id) {
    client_id = std::string(id);
    return *this;
}

std::string to_json_line(const AuditEvent& e) {
    std::string out = "{\"timestamp\":";
    out += std::to_string(e.timestamp);
    out += ",\"timestamp_iso\":";
    json::append_quoted(out, e.timestamp_iso);
    out += ",\"event_type\":";
    json::append_quoted(out, wire_name(e.event_type));
    out += ",\"result\":";
    json::append_quoted(out, wire_name(e.result));
    auto text = [&](const char* name, const std::optional<std::string>& v) {
        if (!v) return;
        out += ",\"";
        out += name;
        out += "\":";
        json::append_quoted(out, *v);
    };
    text("command", e.command);
    text("error", e.error);
    if (e.secret_count) out += ",\"secret_count\":" + std::to_string(*e.secret_count);
    text("secret_name", e.secret_name);
    if (e.ttl) out += ",\"ttl\":" + std::to_string(*e.ttl);
    text("client_id", e.client_id);
    if (e.exit_code) out += ",\"exit_code\":" + std::to_string(*e.exit_code);
    text("client_name", e.client_name);
    if (e.secret_names) {
        out += ",\"secret_names\":[";
        for (std::size_t i = 0; i < e.secret_names->size(); ++i) {
            if (i) out += ',';
            json::append_quoted(out, (*e.secret_names)[i]);
        }
        out += ']';
    }
    out += '}';
    return out;
}

void init_audit_logger() {
    const auto dir = keystore::home_state_dir() / "audit";
    (void)create_private_dirs(dir);
    auto now = AuditEvent::make(EventType::DaemonStart, AuditResult::Success);
    const auto path = dir / ("audit-" + now.timestamp_iso.substr(0, 10) + ".jsonl");

    auto logger = std::make_unique<AuditLogger>();
    // Unbuffered: each record goes to the file in one write of its own.
    logger->file = platform::open_private_append(path);
    if (logger->file) std::setvbuf(logger->file, nullptr, _IONBF, 0);
    else diag()->error("Cannot open the audit log {}; audit records are not kept", path.string());

    AuditLogger* expected = nullptr;
    if (g_logger.compare_exchange_strong(expected, logger.get())) {
        logger.release();  // lives until the process ends
    } else if (logger->file) {
        std::fclose(logger->file);
    }
}

void audit_log(const AuditEvent& event) {
    AuditLogger* logger = g_logger.load();
    if (!logger) {
        diag()->info("Audit event (logger not initialized) event_type={} result={}", wire_name(event.event_type),
                     wire_name(event.result));
        return;
    }
    diag()->info("Audit: {} event_type={} result={}", variant_name(event.event_type), wire_name(event.event_type),
                 wire_name(event.result));
    std::lock_guard lk(logger->mu);
    if (!logger->file) return;
    std::string line = to_json_line(event);
    line += '\n';
    Status written = platform::append_whole(logger->file, line);
    std::clearerr(logger->file);
    if (written) return;
    ++logger->lost;
    const auto now = std::chrono::steady_clock::now();
    if (logger->reported && now - logger->last_report < kFailureReportEvery) return;
    logger->reported = true;
    logger->last_report = now;
    diag()->error("Audit record not written: {} ({} lost since start)", written.error(), logger->lost);
}

void audit_event(EventType type, AuditResult result) { audit_log(AuditEvent::make(type, result)); }

void record(EventType type, AuditResult result, const Details& details) {
    auto event = AuditEvent::make(type, result);
    if (details.secret_name) event.with_secret_name(*details.secret_name);
    if (details.error) event.with_error(*details.error);
    if (details.client_id) event.with_client_id(*details.client_id);
    audit_log(event);
}

void record(EventType type, const Status& outcome) {
    if (outcome) {
        record(type, AuditResult::Success);
    } else {
        record(type, AuditResult::Failure, {.error = outcome.error()});
    }
}

void flush_audit_log() {
    AuditLogger* logger = g_logger.load();
    if (!logger) return;
    std::lock_guard lk(logger->mu);
    if (logger->file) platform::sync_file(logger->file);
}

}  // namespace qavix::audit
