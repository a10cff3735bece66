// Audit events and the process-wide append-only audit log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audit/log_files.hpp"
#include "protocol/audit_events.hpp"
#include "util/result.hpp"

namespace qavix::audit {

#define QAVIX_AUDIT_EVENT_ENUM(E, wire) E,
enum class EventType { QAVIX_AUDIT_EVENTS(QAVIX_AUDIT_EVENT_ENUM) };
#undef QAVIX_AUDIT_EVENT_ENUM
#define QAVIX_AUDIT_EVENT_COUNT(E, wire) +1
inline constexpr std::size_t kEventTypeCount = 0 QAVIX_AUDIT_EVENTS(QAVIX_AUDIT_EVENT_COUNT);
#undef QAVIX_AUDIT_EVENT_COUNT
enum class AuditResult { Success, Failure, Pending };

std::string_view wire_name(EventType t);     // "command_run"
std::string_view variant_name(EventType t);  // "CommandRun"
std::string_view wire_name(AuditResult r);   // "success"

// One record as it is stored; members in file order, each optional one
// written only when present.
struct AuditEvent {
    std::uint64_t timestamp = 0;  // ms since 1970
    std::string timestamp_iso;    // 2026-03-07T09:05:01Z
    EventType event_type = EventType::SessionStart;
    AuditResult result = AuditResult::Success;
    std::optional<std::string> command;
    std::optional<std::string> error;
    std::optional<std::uint64_t> secret_count;
    std::optional<std::string> secret_name;
    std::optional<std::uint64_t> ttl;
    std::optional<std::string> client_id;
    std::optional<std::int32_t> exit_code;
    // The names that resolved to a secret in a run (never a value).
    std::optional<std::vector<std::string>> secret_names;
    // A program's arguments, each masked as a command is.
    std::optional<std::vector<std::string>> argv;
    // What a client calls itself ("mcp:<name>"), bounded, control characters escaped.
    std::optional<std::string> client_name;
    std::optional<std::uint64_t> client_pid;
    std::optional<std::string> client_image;  // the client's program file
    std::optional<bool> no_masking;           // output passed on unmasked, as asked
    // Set by the logger: the first record after a torn one was cut back at start.
    std::optional<std::uint64_t> torn_bytes;
    // Set by the logger: line_hash of the record before this one (log_files.hpp).
    std::optional<std::string> prev;
};

// The details a record carries; each is written when it is given. Texts that
// come from a client are bounded and cleaned here, not by the caller.
struct Details {
    std::optional<std::string_view> command = {};  // truncated and scrubbed
    std::optional<std::string_view> error = {};    // quoted input cut out
    std::optional<std::uint64_t> secret_count = {};
    std::optional<std::string_view> secret_name = {};
    std::optional<std::uint64_t> ttl = {};
    std::optional<std::string_view> client_id = {};
    std::optional<std::int32_t> exit_code = {};
    std::optional<std::span<const std::string>> secret_names = {};
    std::optional<std::span<const std::string>> argv = {};  // each element scrubbed as a command
    std::optional<std::string_view> client_name = {};
    std::optional<std::uint64_t> client_pid = {};
    std::optional<std::string_view> client_image = {};
    std::optional<bool> no_masking = {};
};

// The one way to write a record: stamped now, with its details. Never fails;
// before init_audit_logger the record is dropped (with a diagnostic line). A
// record is written whole or not at all; one that could not be written is
// counted and reported in the diagnostic log, at most once a minute.
void record(EventType type, AuditResult result, const Details& details = {});
// Success, or Failure with the outcome's error.
void record(EventType type, const Status& outcome);

// The record record() would write, stamped now (for tests and readers).
AuditEvent build(EventType type, AuditResult result, const Details& details = {});
// The compact JSON line (without the line feed), members in record order.
std::string to_json_line(const AuditEvent& e);
// The scrubbing of a command text, exposed for tests.
std::string scrub_command(std::string_view command);
// A client's text as a record keeps it: at most `limit` bytes (whole
// characters), each control character written as \xNN.
std::string bounded_label(std::string_view text, std::size_t limit);
// "2026-03-07T09:05:01Z" for a number of seconds since 1970.
std::string iso_utc(std::uint64_t unix_seconds);

// Creates the audit directory, opens today's file and installs the logger.
// The first record it writes names the last whole record before it, in this
// file or else in the newest older one; a torn record at the end of that file
// (the daemon stopped while writing it) is cut back first, and the next
// record says how many bytes went.
void init_audit_logger();
// The folder of the audit files.
std::filesystem::path log_dir();
// Where the installed logger stands; nullopt without one or without a file.
std::optional<LogPosition> log_position();

// A reader of records as they are written. The writer only queues the line
// (at most a bounded number and size; what does not fit is counted, not
// kept) and calls `wake`, which must return at once: a slow reader never
// holds up a write.
class Follower {
public:
    struct Batch {
        std::vector<std::string> lines;
        std::uint64_t dropped = 0;  // lines that did not fit since the last batch
    };
    Batch take();
    ~Follower();  // no more lines, no more wakes

    struct State;
    explicit Follower(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};
// Starts following; `at` is set to where the log stood at that moment: the
// records after it reach the follower. Nullptr without a logger.
std::unique_ptr<Follower> follow(std::function<void()> wake, std::optional<LogPosition>& at);
// Pushes what was written to the file, before the process ends.
void flush_audit_log();

}  // namespace qavix::audit
