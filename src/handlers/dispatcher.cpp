#include "handlers/dispatcher.hpp"

#include <utility>

#include "audit/audit.hpp"
#include "handlers/handlers.hpp"

namespace qavix::handlers {

using protocol::Method;

namespace {

template <class P>
P take(protocol::Request& r) {
    return std::get<P>(std::move(r.params));
}

awaitable<Response> dispatch(protocol::Request r) {
    switch (r.method) {
        case Method::Store: co_return co_await handle_store(take<protocol::StoreParams>(r));
        case Method::Clear: co_return co_await handle_clear();
        case Method::Status: co_return co_await handle_status();
        case Method::List: co_return co_await handle_list();
        case Method::Run: co_return co_await handle_run(take<protocol::RunParams>(r));
        case Method::Reveal: co_return co_await handle_reveal(take<protocol::RevealParams>(r));
        case Method::RevealConfirm: co_return co_await handle_reveal_confirm(take<protocol::ConfirmParams>(r));
        case Method::RevealAll: co_return co_await handle_reveal_all();
        case Method::RevealAllConfirm:
            co_return co_await handle_reveal_all_confirm(take<protocol::ConfirmParams>(r));
        case Method::AddSecrets: co_return co_await handle_add_secrets(take<protocol::SecretsParams>(r));
        case Method::UnlockWebauthn: co_return co_await handle_unlock_webauthn(take<protocol::TtlParams>(r));
        case Method::SetupWebauthn:
        case Method::InitializeKeysWebauthn: co_return co_await handle_setup_webauthn();
        case Method::SetupWebauthnComplete:
            co_return co_await handle_setup_webauthn_complete(take<protocol::SetupCompleteParams>(r));
        case Method::UnlockWebauthnComplete:
            co_return co_await handle_unlock_webauthn_complete(take<protocol::UnlockCompleteParams>(r));
        case Method::Extend: co_return co_await handle_extend(take<protocol::TtlParams>(r));
        case Method::BackupKey: co_return co_await handle_backup_key();
        case Method::CheckWaState: co_return co_await handle_check_wa_state();
        case Method::DisableWa: co_return co_await handle_disable_wa();
        case Method::EnableWa: co_return co_await handle_enable_wa();
        case Method::DisableWaUnlock: co_return co_await handle_disable_wa_unlock();
        case Method::EnableWaUnlock: co_return co_await handle_enable_wa_unlock();
        case Method::UnlockLocal: co_return co_await handle_unlock_local(take<protocol::TtlParams>(r));
        case Method::UnlockLocalComplete:
            co_return co_await handle_unlock_local_complete(take<protocol::TtlParams>(r));
        case Method::SetupLocal: co_return co_await handle_setup_local();
        case Method::SetupLocalComplete: co_return co_await handle_setup_local_complete();
        case Method::RotateVault: co_return co_await handle_rotate_vault();
        case Method::RegisterEncrypted:
            co_return co_await handle_register_encrypted(take<protocol::RegisterEncryptedParams>(r));
        case Method::UnregisterEncrypted: co_return co_await handle_unregister_encrypted(take<protocol::IdParams>(r));
        case Method::MarkDecrypted: co_return co_await handle_mark_decrypted(take<protocol::PathParams>(r));
        case Method::ListEncrypted: co_return co_await handle_list_encrypted();
        case Method::CleanupEncrypted: co_return co_await handle_cleanup_encrypted(take<protocol::CleanupParams>(r));
        case Method::RemoveSecrets: co_return co_await handle_remove_secrets(take<protocol::NamesParams>(r));
    }
    co_return Response::fail("Unknown method");
}

}  // namespace

awaitable<Response> handle_request(std::string_view text) {
    auto decoded = protocol::decode_request(text);
    if (!decoded) {
        auto event = audit::AuditEvent::make(audit::EventType::InvalidRequest, audit::AuditResult::Failure);
        event.with_error(decoded.error());
        audit::audit_log(event);
        co_return Response::fail("Invalid request: " + decoded.error());
    }
    co_return co_await dispatch(std::move(decoded).value());
}

}  // namespace qavix::handlers
