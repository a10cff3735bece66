// Audit events and the process-wide append-only audit log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qavix::audit {

// The audit events, one row each: X(Enum, wire_name). The enumeration and
// the names are both made from these rows, so no event is without a name.
#define QAVIX_AUDIT_EVENTS(X)                                           \
    X(SessionStart, session_start)                                      \
    X(SessionEnd, session_end)                                          \
    X(SessionTimeout, session_timeout)                                  \
    X(AuthAttempt, auth_attempt)                                        \
    X(AuthSuccess, auth_success)                                        \
    X(AuthFailure, auth_failure)                                        \
    X(SecretList, secret_list)                                          \
    X(RevealChallengeIssued, reveal_challenge_issued)                   \
    X(RevealChallengeCompleted, reveal_challenge_completed)             \
    X(RevealChallengeFailed, reveal_challenge_failed)                   \
    X(BulkRevealChallengeIssued, bulk_reveal_challenge_issued)          \
    X(BulkRevealChallengeCompleted, bulk_reveal_challenge_completed)    \
    X(SecretsAdded, secrets_added)                                      \
    X(CommandRun, command_run)                                          \
    X(CommandError, command_error)                                      \
    X(SessionExtend, session_extend)                                    \
    X(BackupKeyRequested, backup_key_requested)                         \
    X(KeyMigration, key_migration)                                      \
    X(KeysInitialized, keys_initialized)                                \
    X(WebauthnRegistered, webauthn_registered)                          \
    X(WebauthnAuthSuccess, webauthn_auth_success)                       \
    X(WebauthnAuthFailure, webauthn_auth_failure)                       \
    X(WaEnabled, wa_enabled)                                            \
    X(WaDisabled, wa_disabled)                                          \
    X(WaUnlockEnabled, wa_unlock_enabled)                               \
    X(WaUnlockDisabled, wa_unlock_disabled)                             \
    X(DaemonStart, daemon_start)                                        \
    X(DaemonStop, daemon_stop)                                          \
    X(ClientConnect, client_connect)                                    \
    X(ClientDisconnect, client_disconnect)                              \
    X(InvalidRequest, invalid_request)                                  \
    X(SecretsRemoved, secrets_removed)                                  \
    X(ApprovalGranted, approval_granted)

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

    static AuditEvent make(EventType type, AuditResult result);  // stamped now
    AuditEvent& with_command(std::string_view command);  // truncated and scrubbed
    AuditEvent& with_error(std::string_view error);  // quoted input cut out
    AuditEvent& with_secret_name(std::string_view name);
    AuditEvent& with_client_id(std::string_view id);
};

// The compact JSON line (without the line feed), members in record order.
std::string to_json_line(const AuditEvent& e);
// The scrubbing of with_command, exposed for tests.
std::string scrub_command(std::string_view command);
// "2026-03-07T09:05:01Z" for a number of seconds since 1970.
std::string iso_utc(std::uint64_t unix_seconds);

// Creates the audit directory, opens today's file and installs the logger.
void init_audit_logger();
// Never fails; drops the event (with a diagnostic line) before init. A
// record is written whole or not at all; one that could not be written is
// counted and reported in the diagnostic log, at most once a minute.
void audit_log(const AuditEvent& event);
void audit_event(EventType type, AuditResult result);
// Pushes what was written to the file, before the process ends.
void flush_audit_log();

// The details most records carry; each is written when it is given.
struct Details {
    std::optional<std::string_view> error = {};
    std::optional<std::string_view> secret_name = {};
    std::optional<std::string_view> client_id = {};
};
// Logs an event stamped now, with its details.
void record(EventType type, AuditResult result, const Details& details = {});
// Success, or Failure with the outcome's error.
void record(EventType type, const Status& outcome);

}  // namespace qavix::audit
