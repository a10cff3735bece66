// The methods' handlers and their entries.
//
// A handler in `serve` does a method's work. Its entry, `handle_<wire name>`,
// is what the dispatcher runs: it applies the method's gate from the table
// (protocol/methods.hpp) and then calls the handler, passing the session
// under the gate's lock to a handler that takes it (handlers/gate.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "handlers/gate.hpp"
#include "protocol/request.hpp"
#include "protocol/response.hpp"

namespace qavix::handlers {

using boost::asio::awaitable;
using protocol::Response;

using protocol::Emit;

// One entry per row of the table: handle_store(StoreParams), handle_status(), ...
// The second form takes the writer of a streaming method's earlier lines and
// the request's approval token (the envelope's "approval").
#define QAVIX_DECLARE_ENTRY(E, name, handler, flags, gate, ...)                                 \
    awaitable<Response> handle_##name(__VA_OPT__(protocol::__VA_ARGS__ p));                       \
    awaitable<Response> handle_##name(__VA_OPT__(protocol::__VA_ARGS__ p, ) const Emit& emit,   \
                                      std::optional<Secret> approval = std::nullopt);
QAVIX_METHODS(QAVIX_DECLARE_ENTRY)
#undef QAVIX_DECLARE_ENTRY

// The audit record of a passkey added by `operation` (setup_webauthn, setup_local).
void record_passkey_added(std::string_view operation);

// Whether the method's gate asks for a passkey approval of the request.
bool asks_approval(protocol::Method m);

namespace serve {

// session_handlers.cpp
awaitable<Response> store(protocol::StoreParams p, WriteAccess& access);
awaitable<Response> clear(WriteAccess& access);
awaitable<Response> status(ReadAccess& access);
awaitable<Response> list(ReadAccess& access, const Emit& emit);
awaitable<Response> add_secrets(protocol::SecretsParams p, WriteAccess& access);
awaitable<Response> remove_secrets(protocol::NamesParams p, WriteAccess& access);
awaitable<Response> extend(protocol::TtlParams p, WriteAccess& access);
awaitable<Response> run(protocol::RunParams p, const Emit& emit);
awaitable<Response> run_stream(protocol::RunParams p, const Emit& emit);
awaitable<Response> exec(protocol::ExecParams p, const Emit& emit);

// reveal_handlers.cpp
awaitable<Response> reveal(protocol::RevealParams p, WriteAccess& access);
awaitable<Response> reveal_confirm(protocol::ConfirmParams p, WriteAccess& access);
awaitable<Response> reveal_all(WriteAccess& access);
awaitable<Response> reveal_all_confirm(protocol::ConfirmParams p, WriteAccess& access);

// approval_handlers.cpp
awaitable<Response> approve(protocol::ApproveParams p);
awaitable<Response> approve_complete(protocol::ApproveCompleteParams p);
awaitable<Response> approve_local(protocol::ApproveParams p);
awaitable<Response> approve_local_complete();
awaitable<Response> passkeys();

// relay_handlers.cpp (setup_webauthn and initialize_keys_webauthn share one handler)
awaitable<Response> unlock_webauthn(protocol::TtlParams p);
awaitable<Response> setup_webauthn();
awaitable<Response> setup_webauthn_complete(protocol::SetupCompleteParams p);
awaitable<Response> unlock_webauthn_complete(protocol::UnlockCompleteParams p);

// local_handlers.cpp
awaitable<Response> unlock_local(protocol::TtlParams p);
awaitable<Response> unlock_local_complete(protocol::TtlParams p);
awaitable<Response> setup_local();
awaitable<Response> setup_local_with_backup_key(protocol::BackupKeyParams p);
awaitable<Response> setup_local_complete();

// wa_settings_handlers.cpp
awaitable<Response> check_wa_state();
awaitable<Response> disable_wa(WriteAccess& access);
awaitable<Response> enable_wa();
awaitable<Response> disable_wa_unlock(WriteAccess& access);
awaitable<Response> enable_wa_unlock();

// maintenance_handlers.cpp
awaitable<Response> backup_key(WriteAccess& access);
awaitable<Response> rotate_vault(WriteAccess& access);

// audit_handlers.cpp (local endpoint only)
awaitable<Response> audit_query(protocol::AuditQueryParams p, const Emit& emit);
awaitable<Response> audit_verify(protocol::AuditVerifyParams p, const Emit& emit);
awaitable<Response> audit_head(const Emit& emit);

// inventory_handlers.cpp
awaitable<Response> register_encrypted(protocol::RegisterEncryptedParams p);
awaitable<Response> unregister_encrypted(protocol::IdParams p);
awaitable<Response> mark_decrypted(protocol::PathParams p);
awaitable<Response> list_encrypted();
awaitable<Response> cleanup_encrypted(protocol::CleanupParams p);

}  // namespace serve

}  // namespace qavix::handlers
