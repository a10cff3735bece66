// The method table: one row per method, in wire order (the order of the
// "expected one of" list in decoding errors).
//
//   X(Enum, wire_name, handler, flags, gate, Params)
//
// - wire_name: the name on the wire; `handle_<wire_name>` is its entry.
// - handler:   the function in handlers::serve that does the work.
// - flags:     kRemote (in the remote listener's default allow-list),
//              kWritesVault (changes the vault or the session: the
//              gate takes the write lock and holds it through the
//              handler, which takes a WriteAccess; handlers/gate.hpp),
//              kStreams (answers with several lines, the last one final),
//              kWaits (may wait long on a child process or a browser),
//              kTakesOver (after its first answer line the connection
//              carries binary frames, protocol/frames.hpp; local endpoint
//              only, and the method itself tells when the client goes),
//              kHeld (served to a caller that descends from a program
//              started under an allow-list, held to that list; every other
//              method is refused to such a caller).
//              The local endpoint watches the client during a kStreams or
//              kWaits method and cancels it when the client goes away; it
//              does not watch the quick ones (a watch costs a registration
//              with the reactor per request).
// - gate:      what the dispatcher checks before the handler runs, with the
//              refusal each check answers (handlers/gate.hpp): an active
//              session, a passkey approval of the request (step-up).
// - Params:    the parameter type; left out for a method without parameters.
//
// Only the dispatcher reads the handler and gate columns; the decoder reads
// the others. Adding a method is a row here, the description of its
// parameter type, its handler, its audit row and its command row
// (docs/architecture.md).
#pragma once

#define QAVIX_METHODS(X)                                                                                       \
    X(Store, store, store, kWritesVault, open(), StoreParams)                                                  \
    X(Clear, clear, clear, kWritesVault, open())                                                               \
    X(Status, status, status, kRemote | kHeld, open())                                                                 \
    X(List, list, list, kRemote | kHeld, open())                                                                       \
    X(Run, run, run, kRemote | kWaits | kHeld, open(), RunParams)                                                      \
    X(Reveal, reveal, reveal, kWritesVault, needs_step_up(kRevealStepUp, EventType::RevealChallengeIssued),    \
      RevealParams)                                                                                            \
    X(RevealConfirm, reveal_confirm, reveal_confirm, kWritesVault, open(), ConfirmParams)                      \
    X(RevealAll, reveal_all, reveal_all, kWritesVault,                                                         \
      needs_step_up(kRevealStepUp, EventType::BulkRevealChallengeIssued))                                      \
    X(RevealAllConfirm, reveal_all_confirm, reveal_all_confirm, kWritesVault, open(), ConfirmParams)           \
    X(AddSecrets, add_secrets, add_secrets, kWritesVault, open(), SecretsParams)                               \
    X(UnlockWebauthn, unlock_webauthn, unlock_webauthn, kNone, open(), TtlParams)                              \
    X(SetupWebauthn, setup_webauthn, setup_webauthn, kNone, kReplacePasskeyGate)                               \
    X(SetupWebauthnComplete, setup_webauthn_complete, setup_webauthn_complete, kNone, open(),                  \
      SetupCompleteParams)                                                                                     \
    X(UnlockWebauthnComplete, unlock_webauthn_complete, unlock_webauthn_complete, kNone, open(),               \
      UnlockCompleteParams)                                                                                    \
    X(Extend, extend, extend, kWritesVault, open(), TtlParams)                                                 \
    X(BackupKey, backup_key, backup_key, kWritesVault,                                                         \
      needs_step_up("WebAuthn verification required for backup key access", EventType::BackupKeyRequested))    \
    X(InitializeKeysWebauthn, initialize_keys_webauthn, setup_webauthn, kNone, kReplacePasskeyGate)            \
    X(CheckWaState, check_wa_state, check_wa_state, kNone, open())                                             \
    X(DisableWa, disable_wa, disable_wa, kWritesVault,                                                         \
      needs_step_up("WebAuthn verification required to disable WebAuthn 2FA", EventType::WaDisabled)           \
          .with_session(kSettingsSession))                                                                     \
    X(EnableWa, enable_wa, enable_wa, kNone, open())                                                           \
    X(DisableWaUnlock, disable_wa_unlock, disable_wa_unlock, kWritesVault,                                     \
      needs_step_up("WebAuthn verification required to disable WebAuthn unlock", EventType::WaUnlockDisabled)  \
          .with_session(kSettingsSession))                                                                     \
    X(EnableWaUnlock, enable_wa_unlock, enable_wa_unlock, kNone, open())                                       \
    X(UnlockLocal, unlock_local, unlock_local, kNone, open(), TtlParams)                                       \
    X(UnlockLocalComplete, unlock_local_complete, unlock_local_complete, kWaits, open(), TtlParams)            \
    X(SetupLocal, setup_local, setup_local, kNone,                                                             \
      needs_step_up(kAddPasskeyStepUp, EventType::KeysInitialized).with_session(kLocalSetupSession).once_started()) \
    X(SetupLocalComplete, setup_local_complete, setup_local_complete, kWaits, open())                          \
    X(RotateVault, rotate_vault, rotate_vault, kWritesVault,                                                   \
      needs_session(kNoSession) |                                                                              \
          needs_step_up("WebAuthn step-up required before vault rotation \u2014 unlock again first"))          \
    X(RegisterEncrypted, register_encrypted, register_encrypted, kNone, needs_session(kNoSession),             \
      RegisterEncryptedParams)                                                                                 \
    X(UnregisterEncrypted, unregister_encrypted, unregister_encrypted, kNone, needs_session(kNoSession),       \
      IdParams)                                                                                                \
    X(MarkDecrypted, mark_decrypted, mark_decrypted, kNone, needs_session(kNoSession), PathParams)             \
    X(ListEncrypted, list_encrypted, list_encrypted, kNone, needs_session(kNoSession))                         \
    X(CleanupEncrypted, cleanup_encrypted, cleanup_encrypted, kNone, needs_session(kNoSession), CleanupParams) \
    X(RemoveSecrets, remove_secrets, remove_secrets, kWritesVault, open(), NamesParams)                        \
    X(RunStream, run_stream, run_stream, kStreams | kHeld, open(), RunParams)                                          \
    X(SetupLocalWithBackupKey, setup_local_with_backup_key, setup_local_with_backup_key, kNone, open(),        \
      BackupKeyParams)                                                                                         \
    X(Exec, exec, exec, kTakesOver | kHeld, open(), ExecParams)                                                        \
    X(AuditQuery, audit_query, audit_query, kStreams, needs_session(kNoSession), AuditQueryParams)             \
    X(AuditVerify, audit_verify, audit_verify, kNone, open(), AuditVerifyParams)                               \
    X(AuditHead, audit_head, audit_head, kNone, open())                                                        \
    X(Approve, approve, approve, kNone, open(), ApproveParams)                                                 \
    X(ApproveComplete, approve_complete, approve_complete, kNone, open(), ApproveCompleteParams)               \
    X(ApproveLocal, approve_local, approve_local, kNone, open(), ApproveParams)                                \
    X(ApproveLocalComplete, approve_local_complete, approve_local_complete, kWaits, open())                    \
    X(Passkeys, passkeys, passkeys, kNone, open())
