/*
 * Turns events into single JSON lines and appends them to one log file that stays open while the
 * process runs. build() stamps an event and copies its details, masking likely secrets in
 * commands; write() then links it by hash to the record before and appends it. init_audit_logger()
 * installs the one logger after finding where the existing log ends; records made earlier are
 * dropped. The logger's mutex covers the chain head, the file offset and the list of followers, so
 * that file order, chain and follower queues agree.
 */
#include "audit/audit.hpp"

#include <algorithm>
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

// Both spellings of one event type; the views point at string literals, which last as long as the
// program.
struct Names {
    std::string_view wire;
    std::string_view variant;
};

#define QAVIX_AUDIT_EVENT_NAMES(E, wire) Names{#wire, #E},
// Expanded from the same list as the EventType enum, so entry i belongs to the enumerator with
// value i and the lookups can index by a cast.
constexpr Names kEventNames[] = {QAVIX_AUDIT_EVENTS(QAVIX_AUDIT_EVENT_NAMES)};
#undef QAVIX_AUDIT_EVENT_NAMES
static_assert(std::size(kEventNames) == kEventTypeCount);

// Both limits are in bytes. A text over 500 is cut down to 200, not to 500, while one of exactly
// 500 is kept whole.
constexpr std::size_t kTruncateAbove = 500;
constexpr std::size_t kTruncatedKeep = 200;
// A program's arguments beyond these are counted, not kept.
constexpr std::size_t kArgvKept = 64;
// Labels are measured against these limits in bytes, after control characters have been escaped.
constexpr std::size_t kClientNameLimit = 128;
constexpr std::size_t kClientImageLimit = 1024;

std::shared_ptr<spdlog::logger> diag() { return log::get("qavix_daemon::audit"); }

// ---- command scrubbing: four passes, each replacing the leftmost
// non-overlapping matches of one pattern ----

bool is_b64_char(char c) {
    // '=' counts as well, so padding belongs to the run and is replaced with it.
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
            // UTF-8 continuation bytes are not counted, so the limit is in characters: ten
            // two-byte letters count as 10, not 20.
            if ((static_cast<unsigned char>(s[close]) & 0xc0) != 0x80) ++chars;
            ++close;
        }
        // A quote that is never closed ends the search, and the rest is copied as it stands.
        if (close >= s.size()) break;
        if (chars >= 20) {
            out.append(s.substr(i, open - i));
            // Both quotes of the match are dropped, so the marker brings its own; single quotes
            // come out as double ones.
            out += "\"[REDACTED]\"";
            i = close + 1;
        } else {
            // The closing quote may open the next match.
            out.append(s.substr(i, close - i));
            // With 'a' followed by a space and a long quoted text, the quote after a closes a
            // short match, then opens one holding just the space, and so the long text is still
            // reached. Since close is past open, each round moves forward.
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
        // The whole run is judged at once: with min_len 44, a run of 43 is copied unchanged and
        // one of 44 or 400 becomes a single marker.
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

// What a follower holds until it takes it.
constexpr std::size_t kFollowLines = 1024;
// 4 MiB of record text. Reaching either limit drops the new line and keeps those already queued.
constexpr std::size_t kFollowBytes = 4 << 20;

struct AuditLogger;

}  // namespace

// What the writer shares with one follower. The logger holds a bare pointer to it, which the
// Follower's destructor takes off the list before the state is freed.
struct Follower::State {
    AuditLogger* logger = nullptr;
    std::function<void()> wake;
    std::mutex mu;  // taken after the logger's, never before
    std::vector<std::string> lines;
    // The summed size of the queued lines; it has to be reset whenever they are taken.
    std::size_t bytes = 0;
    std::uint64_t dropped = 0;
};

namespace {

// Once the logger is published through g_logger, mu guards the other members.
struct AuditLogger {
    std::mutex mu;
    std::FILE* file = nullptr;
    // Where the log ends and which hash the next record names. After the start it moves on only
    // when a write has succeeded.
    LogPosition position;
    std::optional<std::uint64_t> torn_cut;  // told by the next record
    std::vector<Follower::State*> followers;
    std::uint64_t lost = 0;
    std::chrono::steady_clock::time_point last_report{};
    // Needed for the first failure: the steady clock may itself stand below one minute, and
    // last_report alone would then hold that report back.
    bool reported = false;
};

// Set once and never cleared or freed, so a pointer loaded from here stays valid without a lock.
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
    // Whole years are taken off first, then whole months. 1772874301 is 20519 days and 32701
    // seconds; the years up to 2026 leave 65 days, January and February leave 6, which gives
    // 2026-03-07T09:05:01Z.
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
    // Stops at index 11, so December takes what is left; the year loop has already made sure that
    // it fits.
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

std::string scrub_command(std::string_view command) {
    std::string text;
    if (command.size() > kTruncateAbove) {
        // Cut at a character boundary so the stored text stays valid UTF-8.
        std::size_t cut = kTruncatedKeep;
        while (cut > 0 && (static_cast<unsigned char>(command[cut]) & 0xc0) == 0x80) --cut;
        // With a three-byte character at bytes 199 to 201, the cut has moved back from 200 to 199
        // and the character is left out whole.
        text = std::string(command.substr(0, cut)) + "...[truncated]";
    } else {
        text = std::string(command);
    }
    // The order decides which marker is seen: a quoted key of 44 base64 characters is replaced
    // here as a quoted text, before the next pass could take it as a run.
    text = scrub_quoted(text);
    text = scrub_runs(text, is_b64_char, 44, "[REDACTED_B64]");
    // The pass before has already taken runs of 44 or more, with "0x" counted in, so what is
    // matched here has 20 to 41 digits.
    text = scrub_prefixed_hex(text);
    text = scrub_runs(text, is_hex_char, 64, "[REDACTED_HEX]");
    return text;
}

std::string bounded_label(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 1;
        if (c >= 0xf0) len = 4;
        else if (c >= 0xe0) len = 3;
        else if (c >= 0xc0) len = 2;
        // A character cut short by the end of the text is taken with the bytes that are there, so
        // nothing is read past the end.
        len = std::min(len, text.size() - i);
        // C0 controls, DEL, and the C1 controls (U+0080 to U+009F) a terminal may act on.
        const bool c1 = c == 0xc2 && len == 2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
        std::string piece;
        if (c < 0x20 || c == 0x7f || c1) {
            // Escaped byte by byte: U+0085 is the bytes c2 85 and comes out as \xc2\x85, eight
            // characters.
            for (std::size_t k = 0; k < len; ++k) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[i + k]));
                piece += hex;
            }
        } else {
            piece.assign(text.substr(i, len));
        }
        // Tested on the whole piece, so an escape is not split: with 126 of 128 bytes used, an
        // ESC, which takes four when escaped, ends the label.
        if (out.size() + piece.size() > limit) break;
        out += piece;
        i += len;
    }
    return out;
}

AuditEvent build(EventType type, AuditResult result, const Details& d) {
    // Details only refers to the caller's texts, while the event takes copies, so those texts need
    // to live no longer than this call.
    AuditEvent e;
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which is stored as 0 instead of wrapping
    // round to a huge number.
    std::uint64_t millis = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    e.timestamp = millis;
    e.timestamp_iso = iso_utc(millis / 1000);
    e.event_type = type;
    e.result = result;
    if (d.command) e.command = scrub_command(*d.command);
    // Decoder messages quote the offending input, which may be a secret value.
    if (d.error) e.error = json::without_quoted_input(*d.error);
    e.secret_count = d.secret_count;
    if (d.secret_name) e.secret_name = std::string(*d.secret_name);
    e.ttl = d.ttl;
    if (d.client_id) e.client_id = std::string(*d.client_id);
    e.exit_code = d.exit_code;
    if (d.secret_names) e.secret_names.emplace(d.secret_names->begin(), d.secret_names->end());
    if (d.argv) {
        auto& argv = e.argv.emplace();
        const std::size_t kept = std::min(d.argv->size(), kArgvKept);
        for (std::size_t i = 0; i < kept; ++i) argv.push_back(scrub_command((*d.argv)[i]));
        // 70 arguments give 64 scrubbed ones and a last element "...[6 more]".
        if (kept < d.argv->size()) argv.push_back("...[" + std::to_string(d.argv->size() - kept) + " more]");
    }
    if (d.client_name) e.client_name = bounded_label(*d.client_name, kClientNameLimit);
    e.client_pid = d.client_pid;
    if (d.client_image) e.client_image = bounded_label(*d.client_image, kClientImageLimit);
    e.no_masking = d.no_masking;
    return e;
}

std::string to_json_line(const AuditEvent& e) {
    // Built by hand to keep the member order fixed. An absent member is left out, not written as
    // null.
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
        // The name goes in unescaped, so it has to be a plain literal; only the value is quoted by
        // the JSON helper.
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
    auto texts = [&](const char* name, const std::optional<std::vector<std::string>>& v) {
        if (!v) return;
        out += ",\"";
        out += name;
        out += "\":[";
        for (std::size_t i = 0; i < v->size(); ++i) {
            if (i > 0) out += ',';
            json::append_quoted(out, (*v)[i]);
        }
        out += ']';
    };
    texts("secret_names", e.secret_names);
    texts("argv", e.argv);
    text("client_name", e.client_name);
    if (e.client_pid) out += ",\"client_pid\":" + std::to_string(*e.client_pid);
    text("client_image", e.client_image);
    if (e.no_masking) out += *e.no_masking ? ",\"no_masking\":true" : ",\"no_masking\":false";
    if (e.torn_bytes) out += ",\"torn_bytes\":" + std::to_string(*e.torn_bytes);
    text("prev", e.prev);
    out += '}';
    return out;
}

std::filesystem::path log_dir() { return keystore::home_state_dir() / "audit"; }

namespace {

// The last whole record before the logger's first: in `path`, or else in the
// newest older file. A torn record at the end of the file that holds it is
// cut back, and `cut` says how many bytes went.
void find_head(const std::filesystem::path& dir, const std::filesystem::path& path, LogPosition& at,
               std::optional<std::uint64_t>& cut) {
    auto files = log_files(dir);
    // Names carry the date in fixed width, so name order is date order. Files dated later than the
    // one to be opened, as after the clock was set back, are left alone.
    std::erase_if(files, [&](const auto& f) { return f.filename() > path.filename(); });
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        auto tail = read_tail(*it);
        if (!tail) {
            diag()->error("Cannot read the audit log {}: {}; the chain starts again", it->string(), tail.error());
            return;
        }
        if (tail->size > tail->whole_end) {
            std::error_code ec;
            // Torn bytes have no line feed, so a record appended after them would run together
            // with them into one damaged line.
            std::filesystem::resize_file(*it, tail->whole_end, ec);
            if (ec) {
                diag()->error("Cannot cut the torn record off the end of {}: {}", it->string(), ec.message());
            } else {
                cut = tail->size - tail->whole_end;
                diag()->warn("Cut a torn record ({} bytes) off the end of {}", *cut, it->string());
            }
        }
        if (it->filename() == path.filename()) {
            // Only the file about to be appended to gives an offset and a count; an older file
            // gives just the hash to link to.
            at.end = tail->whole_end;
            at.lines = tail->lines;
        }
        // Without a whole record here there is nothing to link to, and the search goes on in the
        // next older file. If none has one, the head stays empty and write() uses kNoPrevious.
        if (tail->last) {
            at.head = line_hash(*tail->last);
            return;
        }
    }
}

}  // namespace

void init_audit_logger() {
    const auto dir = log_dir();
    (void)create_private_dirs(dir);
    // Serves only for its date; this record is not written. The file is not changed at midnight,
    // so it can hold records of later days than its name says.
    auto now = build(EventType::DaemonStart, AuditResult::Success);
    const auto path = dir / ("audit-" + now.timestamp_iso.substr(0, 10) + ".jsonl");

    auto logger = std::make_unique<AuditLogger>();
    logger->position.file = path;
    // Has to come before the first append, which needs the hash found here and must not land
    // behind torn bytes.
    find_head(dir, path, logger->position, logger->torn_cut);
    // Unbuffered: each record goes to the file in one write of its own.
    logger->file = platform::open_private_append(path);
    if (logger->file) std::setvbuf(logger->file, nullptr, _IONBF, 0);
    else diag()->error("Cannot open the audit log {}; audit records are not kept", path.string());

    AuditLogger* expected = nullptr;
    // Only the first logger is installed. A later or racing call closes the file it opened and
    // frees its own logger.
    if (g_logger.compare_exchange_strong(expected, logger.get())) {
        logger.release();  // lives until the process ends
    } else if (logger->file) {
        std::fclose(logger->file);
    }
}

std::optional<LogPosition> log_position() {
    AuditLogger* logger = g_logger.load();
    if (!logger) return std::nullopt;
    // Copied under the lock, so that head, end and line count belong to the same record.
    std::lock_guard lk(logger->mu);
    if (!logger->file) return std::nullopt;
    return logger->position;
}

Follower::Follower(std::unique_ptr<State> state) : state_(std::move(state)) {}

Follower::~Follower() {
    // wake() runs with this lock held, so once it is taken here no wake is under way and none can
    // follow. For the same reason a follower must not be destroyed from inside its own wake().
    std::lock_guard lk(state_->logger->mu);
    std::erase(state_->logger->followers, state_.get());
}

Follower::Batch Follower::take() {
    // Takes just the queue's lock, not the logger's, so a reader does not wait here for a write to
    // the file.
    std::lock_guard lk(state_->mu);
    Batch batch{std::move(state_->lines), state_->dropped};
    // A moved-from vector is valid but its contents are unspecified, so it is emptied explicitly.
    state_->lines.clear();
    state_->bytes = 0;
    state_->dropped = 0;
    return batch;
}

std::unique_ptr<Follower> follow(std::function<void()> wake, std::optional<LogPosition>& at) {
    AuditLogger* logger = g_logger.load();
    if (!logger) return nullptr;
    auto state = std::make_unique<Follower::State>();
    state->logger = logger;
    state->wake = std::move(wake);
    // Position and list are handled under one lock, so a record is either before the position in
    // at or offered to the follower, with no gap and no overlap.
    std::lock_guard lk(logger->mu);
    at = logger->file ? std::optional<LogPosition>(logger->position) : std::nullopt;
    logger->followers.push_back(state.get());
    return std::make_unique<Follower>(std::move(state));
}

namespace {

// Called with the logger's lock held: queues, never waits.
void hand_to_followers(AuditLogger& logger, std::string_view line) {
    for (Follower::State* f : logger.followers) {
        {
            std::lock_guard lk(f->mu);
            if (f->lines.size() >= kFollowLines || f->bytes + line.size() > kFollowBytes) {
                ++f->dropped;
            } else {
                f->lines.emplace_back(line);
                f->bytes += line.size();
            }
        }
        // The queue's lock is released by now, so wake() may call take(). The logger's lock is
        // still held, so wake() must not record an event or call log_position(). It is called for
        // a dropped line too.
        f->wake();
    }
}

void write(AuditEvent& event) {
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
    LogPosition& at = logger->position;
    // Set under the lock, because the hash to name is known only once the record before is
    // written, and two writers must not link to the same one.
    event.prev = at.head.empty() ? std::string(kNoPrevious) : at.head;
    event.torn_bytes = logger->torn_cut;
    std::string line = to_json_line(event);
    line += '\n';
    Status written = platform::append_whole(logger->file, line);
    // A C stream keeps its error flag until it is cleared, and one failure must not count against
    // the next record.
    std::clearerr(logger->file);
    if (written) {
        // The hash leaves out the line feed, as the readers do, while the offset counts it: a line
        // of 200 bytes with its feed moves end by 200 and is hashed over 199.
        const std::string_view record(line.data(), line.size() - 1);
        at.head = line_hash(record);
        at.end += line.size();
        ++at.lines;
        // Cleared only after a successful write, so a cut that could not be told yet goes into the
        // next record.
        logger->torn_cut.reset();
        hand_to_followers(*logger, record);
        return;
    }
    // Head and offset stay as they were, so the next record links to the last one written and a
    // lost record does not break the chain.
    ++logger->lost;
    const auto now = std::chrono::steady_clock::now();
    if (logger->reported && now - logger->last_report < kFailureReportEvery) return;
    logger->reported = true;
    logger->last_report = now;
    diag()->error("Audit record not written: {} ({} lost since start)", written.error(), logger->lost);
}

}  // namespace

void record(EventType type, AuditResult result, const Details& details) {
    // Stamped before the lock is taken, so records from two threads may stand in the file in
    // another order than their timestamps.
    auto event = build(type, result, details);
    write(event);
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
