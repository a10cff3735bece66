// The audit log's event table, which the daemon's records and the client's
// `qavix audit` (its --type values and their completion) both read.
#pragma once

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
    X(PasskeyCloneSuspected, passkey_clone_suspected)

// The wire names, separated by spaces: "session_start session_end ...".
#define QAVIX_AUDIT_EVENT_WORD(E, wire) #wire " "
inline constexpr const char* kAuditEventWords = QAVIX_AUDIT_EVENTS(QAVIX_AUDIT_EVENT_WORD);
#undef QAVIX_AUDIT_EVENT_WORD
