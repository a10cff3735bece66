// `qavix audit`: the audit log read back through the daemon, one line per
// record in the user's time zone, and the check of its chain.
#include "cli/audit_command.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "cli/client.hpp"
#include "cli/command_support.hpp"
#include "cli/options.hpp"
#include "json/value.hpp"
#include "protocol/audit_events.hpp"

namespace qavix::cli {

using protocol::Method;

// Turns the options of `qavix audit` into one request to the daemon and prints the answer, laid
// out for a person or, with --json, as JSON. cmd_audit is the entry: the first operand picks
// verify or head, and none at all leads to show_records, which converts times with parse_when,
// streams the matching records and has record_line lay out each one. Text members of a record go
// through visible on their way to the terminal; the --json paths skip that step. The exit status
// is 0 on success, and verify also returns 1 when the daemon does not report the chain as intact.
constexpr std::string_view kAudit = "audit";

// ---- showing texts that others chose ----

std::string visible(std::string_view text) {
    // Walks the text once, taking ASCII byte by byte and a longer UTF-8 sequence as a unit.
    // Escapes make the result longer than the input, so the reserved size is only a first guess.
    std::string out;
    out.reserve(text.size());
    auto hex = [&](unsigned char c) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // A literal backslash is doubled so that an escape in the output cannot be confused
            // with text that merely looks like one: the four typed characters \x1b come out as
            // \\x1b, a real escape byte as \x1b. A line feed is escaped too, which keeps a record
            // on one line.
            if (c == '\\') out += "\\\\";
            else if (c < 0x20 || c == 0x7f) hex(c);
            else out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A UTF-8 sequence: its length, and that it is whole and well formed.
        const std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        // A lone continuation byte (0x80 to 0xbf) has length 1 and is never whole; nor is a lead
        // byte above 0xf4. The length test must come before the loop, which reads text[i + k]
        // without checking the end again.
        bool whole = len > 1 && c <= 0xf4 && i + len <= text.size();
        char32_t cp = len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
        for (std::size_t k = 1; whole && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            whole = (cc & 0xc0) == 0x80;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Only the first byte is escaped and passed over, so the next one is looked at afresh: e2
        // followed by the letter A gives \xe2A, and the A is not swallowed.
        if (!whole) {
            hex(c);
            ++i;
            continue;
        }
        // C1 controls, and the marks that reorder or break what follows them.
        const bool hidden = (cp >= 0x80 && cp <= 0x9f) || cp == 0x61c || cp == 0x200e || cp == 0x200f ||
                            (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
        if (hidden) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

namespace {

// ---- times ----

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day is the last day of its year.
    y -= m <= 2 ? 1 : 0;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // (153 * months + 2) / 5 is the number of days before a month, counted from March: 0 for
    // March, 31 for April, 61 for May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 itself era is 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 -
    // 719468 gives 0.
    return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "30m", "2h", "7d", "1w", "90s": that long before now. "2026-12-18",
// "2026-12-18 07:30", "2026-12-18T07:30:15", in local time, or in UTC with a
// trailing "Z". A date alone given to --until means the end of that day.
std::optional<std::uint64_t> parse_when(std::string_view text, bool end_of_day) {
    if (text.empty()) return std::nullopt;
    const char unit = text.back();
    const std::string_view digits = text.substr(0, text.size() - 1);
    // At most nine digits are taken, so neither stoll nor the products below can overflow:
    // 999999999 weeks is about 6 * 10^17 ms, and an int64 holds about 9 * 10^18. Longer numbers
    // fall through to the date forms and fail there.
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos && digits.size() < 10) {
        const std::int64_t n = std::stoll(std::string(digits));
        std::int64_t seconds = 0;
        switch (unit) {
            case 's': seconds = n; break;
            case 'm': seconds = n * 60; break;
            case 'h': seconds = n * 3600; break;
            case 'd': seconds = n * 86400; break;
            case 'w': seconds = n * 7 * 86400; break;
            default: return std::nullopt;
        }
        const std::int64_t at = now_ms() - seconds * 1000;
        // A duration that reaches back before 1970 becomes 0 instead of wrapping round to a huge
        // unsigned number.
        return at > 0 ? static_cast<std::uint64_t>(at) : 0;
    }
    std::string s(text);
    const bool utc = s.back() == 'Z';
    if (utc) s.pop_back();
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    char sep = 0;
    int got = std::sscanf(s.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &sep, &h, &mi, &sec);
    // The count from sscanf tells the forms apart: 3 for a bare date, 6 with hours and minutes, 7
    // with seconds as well. A date with only an hour gives 5 and is refused. The length of 10
    // demands the zeros, so 2026-1-5 is refused too.
    const bool date_only = got == 3 && s.size() == 10;
    const bool with_time = (got == 6 || got == 7) && (sep == 'T' || sep == ' ');
    if (!date_only && !with_time) return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60 || y < 1970) return std::nullopt;
    if (date_only && end_of_day) {
        h = 23;
        mi = 59;
        sec = 59;
    }
    std::int64_t seconds = 0;
    if (utc) {
        seconds = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                  mi * 60 + sec;
    } else {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = sec;
        // -1 leaves it to mktime to find out whether daylight saving time holds on that date; 0
        // would shift summer times by an hour in zones that observe it.
        tm.tm_isdst = -1;
        const std::time_t t = std::mktime(&tm);
        if (t == static_cast<std::time_t>(-1)) return std::nullopt;
        seconds = static_cast<std::int64_t>(t);
    }
    // Early on 1970-01-01 a local time can lie before the epoch: midnight in a zone one hour east
    // of UTC is -3600, which the unsigned result cannot hold.
    if (seconds < 0) return std::nullopt;
    // The end of a day includes its last millisecond, so records from the final second still
    // count: --until 1970-01-01Z gives 86399 * 1000 + 999 = 86399999.
    return static_cast<std::uint64_t>(seconds) * 1000 + (date_only && end_of_day ? 999 : 0);
}

// The milliseconds are cut off, not rounded. A time the C library cannot break down or format is
// shown as the bare number, so the record still gets its line.
std::string local_time(std::uint64_t ms) {
    const auto t = static_cast<std::time_t>(ms / 1000);
    const std::tm* tm = std::localtime(&t);
    char buf[32];
    if (tm == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", tm) == 0) return std::to_string(ms);
    return buf;
}

// ---- one record on one line ----

const std::string* text_of(const json::Value& record, std::string_view key) {
    // The pointer leads into `record` and is good only while that value lives. A member of another
    // type counts as missing, so callers need just one null test.
    const json::Value* v = record.find(key);
    return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// Compares whole words of the space-separated list, so the mere beginning of an event's name does
// not match. show_records refuses a --type by it, while record_line only marks the event and still
// prints it.
bool known_event(std::string_view type) {
    std::string_view words = kAuditEventWords;
    while (!words.empty()) {
        const auto end = words.find(' ');
        if (words.substr(0, end) == type) return true;
        if (end == std::string_view::npos) break;
        words.remove_prefix(end + 1);
    }
    return false;
}

// Widens but never cuts: a long text pushes the later columns to the right. The width is counted
// in bytes, not in columns on the screen.
std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

}  // namespace

// No missing member stops the line: time, event and result have placeholders, and the other parts
// are left out. Texts are made visible before they are padded, since escaping changes their
// length.
std::string record_line(const json::Value& record) {
    std::string out;
    const json::Value* ts = record.find("timestamp");
    if (ts != nullptr && ts->kind() == json::Value::Kind::UInt) out = local_time(ts->as_uint());
    else out = "(no time)          ";
    const std::string* type = text_of(record, "event_type");
    std::string event = type != nullptr ? visible(*type) : "(no event)";
    if (type != nullptr && !known_event(*type)) event += " (unknown event)";
    out += "  " + padded(event, 15);
    const std::string* result = text_of(record, "result");
    out += "  " + padded(result != nullptr ? visible(*result) : "?", 7);

    std::string secrets;
    // An array under secret_names wins over secret_name. Entries that are not strings are skipped;
    // a record with neither member gets no secrets column at all.
    if (const json::Value* names = record.find("secret_names"); names != nullptr && names->is_array()) {
        for (const auto& n : names->as_array()) {
            if (!n.is_string()) continue;
            if (!secrets.empty()) secrets += ",";
            secrets += visible(n.as_string());
        }
        if (secrets.empty()) secrets = "-";  // a run that used none
    } else if (const std::string* one = text_of(record, "secret_name")) {
        secrets = visible(*one);
    }
    if (!secrets.empty()) out += "  " + secrets;
    const json::Value* code = record.find("exit_code");
    if (code != nullptr && (code->kind() == json::Value::Kind::Int || code->kind() == json::Value::Kind::UInt))
        out += "  exit " + json::to_compact(*code);
    if (const std::string* client = text_of(record, "client_name")) out += "  by " + visible(*client);
    else if (const std::string* id = text_of(record, "client_id")) out += "  by " + visible(*id);
    if (const json::Value* unmasked = record.find("no_masking"); is_true(unmasked)) out += "  (unmasked)";
    if (const std::string* command = text_of(record, "command")) out += "  " + visible(*command);
    if (const std::string* error = text_of(record, "error")) out += "  (" + visible(*error) + ")";
    return out;
}

namespace {

// ---- the three forms ----

int show_records(const Args& a) {
    protocol::AuditQueryParams p;
    if (const std::string* since = a.value("--since")) {
        p.since = parse_when(*since, false);
        if (!p.since) return usage_error(kAudit, "--since takes a duration (30m, 2h, 7d) or a time (2026-12-18 07:30), not '" + *since + "'");
    }
    if (const std::string* until = a.value("--until")) {
        p.until = parse_when(*until, true);
        if (!p.until) return usage_error(kAudit, "--until takes a duration (30m, 2h, 7d) or a time (2026-12-18 07:30), not '" + *until + "'");
    }
    // --type and --secret may be repeated, so all options are walked in the order given. Each list
    // is created on first use and stays unset without its option.
    for (const auto& [name, value] : a.options) {
        if (name == "--type") {
            if (!known_event(value)) return usage_error(kAudit, "no event is called '" + value + "'; the events: " + kAuditEventWords);
            if (!p.types) p.types.emplace();
            p.types->push_back(value);
        } else if (name == "--secret") {
            if (!p.secrets) p.secrets.emplace();
            p.secrets->push_back(value);
        }
    }
    if (const std::string* result = a.value("--result")) {
        if (*result != "success" && *result != "failure" && *result != "pending")
            return usage_error(kAudit, "--result takes success, failure or pending, not '" + *result + "'");
        p.result = *result;
    }
    p.limit = a.count("--limit");
    p.follow = a.has("--follow");
    const bool as_json = a.has("--json");

    std::uint64_t shown = 0;
    auto final = stream_request({Method::AuditQuery, std::move(p)}, [&](const json::Value& line) -> Status {
        const json::Value& data = *line.find("data");
        // With --json, notes go to standard error so that standard output carries nothing but
        // records. The flush after each line lets a reader behind a pipe see records at once under
        // --follow.
        if (const std::string* note = text_of(data, "note")) {
            (as_json ? std::cerr : std::cout) << "-- " << visible(*note) << std::endl;
            return {};
        }
        const std::string* stored = text_of(data, "record");
        if (stored == nullptr) return Err("Invalid response: bad record line");
        // Counted before parsing, so a record that turns out unreadable still counts as a match;
        // notes do not.
        ++shown;
        if (as_json) {
            std::cout << *stored << std::endl;
            return {};
        }
        // The response carries the record as a string, so its JSON needs a parse of its own.
        auto record = json::parse(*stored);
        if (!record || !record->is_object()) std::cout << "-- unreadable record: " << visible(*stored) << std::endl;
        else std::cout << record_line(*record) << std::endl;
        if (!std::cout) return Err("Failed to write output");
        return {};
    });
    if (!final) {
        std::cerr << final.error() << "\n";
        return 1;
    }
    if (!succeeded(*final)) return print_failure(*final);
    if (shown == 0 && !as_json) std::cerr << "No records match.\n";
    return 0;
}

// Exit status 1 stands both for a request that failed and for a chain not reported intact; the
// text tells them apart. Notes are printed first and do not change the status.
int verify(const Args& a) {
    protocol::AuditVerifyParams p;
    if (const std::string* head = a.value("--head")) p.head = *head;
    auto response = send_request({Method::AuditVerify, std::move(p)});
    if (!response) {
        std::cerr << response.error() << "\n";
        return 1;
    }
    if (!succeeded(*response)) return print_failure(*response);
    const json::Value& data = *response->find("data");
    const bool intact = is_true(data.find("intact"));
    if (a.has("--json")) {
        std::cout << json::to_compact(*response) << "\n";
        return intact ? 0 : 1;
    }
    if (const json::Value* notes = data.find("notes"); notes != nullptr && notes->is_array()) {
        for (const auto& n : notes->as_array())
            if (n.is_string()) std::cout << "note: " << visible(n.as_string()) << "\n";
    }
    const std::string* summary = text_of(data, "summary");
    (intact ? std::cout : std::cerr) << (intact ? "" : "Tampered: ") << (summary ? visible(*summary) : "") << "\n";
    return intact ? 0 : 1;
}

int head(const Args& a) {
    auto response = send_request({Method::AuditHead, protocol::NoParams{}});
    if (!response) {
        std::cerr << response.error() << "\n";
        return 1;
    }
    if (!succeeded(*response)) return print_failure(*response);
    if (a.has("--json")) {
        std::cout << json::to_compact(*response) << "\n";
        return 0;
    }
    const json::Value& data = *response->find("data");
    const std::string* hash = text_of(data, "head");
    const std::string* file = text_of(data, "file");
    const json::Value* number = data.find("record");
    if (hash == nullptr || file == nullptr || number == nullptr) return print_failure(*response);
    std::cout << *hash << "  " << visible(*file) << " record " << json::to_compact(*number) << "\n";
    return 0;
}

int cmd_audit(const Args& a) {
    if (a.operands.empty()) {
        if (a.has("--head")) return usage_error(kAudit, "--head goes with 'qavix audit verify'");
        return show_records(a);
    }
    const std::string& form = a.operands[0];
    if (a.operands.size() > 1) return usage_error(kAudit, "unexpected '" + a.operands[1] + "'");
    // One set of options serves all forms, so those that do not fit are turned away here: verify
    // takes --head and --json, head only --json. An unknown form given with another option is told
    // about the option first.
    for (const auto& [name, value] : a.options) {
        if (name != "--json" && !(form == "verify" && name == "--head"))
            return usage_error(kAudit, std::string(name) + " does not go with 'qavix audit " + form + "'");
    }
    if (form == "verify") return verify(a);
    if (form == "head") return head(a);
    return usage_error(kAudit, "unknown form '" + form + "': verify or head, or none to show records");
}

constexpr std::array<OptionSpec, 9> kAuditOptions{
    OptionSpec{"--since", ValueKind::Text, "WHEN", "Records from then on: 30m, 2h, 7d, 1w, or 2026-12-18 [07:30[:15]] (local; Z for UTC)"},
    OptionSpec{"--until", ValueKind::Text, "WHEN", "Records up to then (a date alone: to the end of that day)"},
    OptionSpec{"--type", ValueKind::Text, "TYPE", "Only this event (repeatable)", Complete::Words, kAuditEventWords},
    OptionSpec{"--secret", ValueKind::Text, "NAME", "Only records that used or named this secret (repeatable)",
               Complete::SecretNames},
    OptionSpec{"--result", ValueKind::Text, "RESULT", "Only success, failure or pending", Complete::Words,
               "success failure pending"},
    OptionSpec{"--limit", ValueKind::Count, "N", "Only the newest N records"},
    OptionSpec{"--follow", ValueKind::Flag, "", "Then keep printing records as they are written, until Ctrl-C"},
    OptionSpec{"--json", ValueKind::Flag, "", "Print the records as stored, one per line (notes on stderr)"},
    OptionSpec{"--head", ValueKind::Text, "HEAD", "verify: a head 'qavix audit head' printed, kept elsewhere"}};

}  // namespace

// constinit has this filled in before any code runs, so its use does not depend on the order in
// which globals are initialised. The extern declaration in the header is what makes this const
// object visible to other files.
constinit const CommandSpec kAuditCommand{
    "audit",
    "qavix audit [--since WHEN] [--until WHEN] [--type TYPE]... [--secret NAME]... [--result RESULT] [--limit N] "
    "[--follow] [--json]\n"
    "qavix audit verify [--head HEAD] [--json]\n"
    "qavix audit head [--json]",
    "Show the audit log: one line per record, newest last, in your time zone\n"
    "(time, event, result, the secrets used, exit code, client, command). Text\n"
    "that clients chose is shown with control characters escaped. 'verify'\n"
    "checks that each record still names the one before it and says where the\n"
    "chain breaks (exit status 1); 'head' prints the newest record's hash, to\n"
    "keep elsewhere and give to 'verify --head' later. Needs an unlocked session\n"
    "to show records; verify and head do not.",
    kAuditOptions, Operands::Mixed, cmd_audit, Complete::Words, "verify head"};

}  // namespace qavix::cli
