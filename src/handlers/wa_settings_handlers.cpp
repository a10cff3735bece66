#include <optional>
#include <string>

#include "audit/audit.hpp"
#include "handlers/handlers.hpp"
#include "keystore/paths.hpp"
#include "session/session.hpp"
#include "webauthn/credential.hpp"
#include "webauthn/stepup.hpp"

namespace qavix::handlers {

namespace {

using audit::AuditEvent;
using audit::AuditResult;
using audit::EventType;

void record(EventType type, const Status& outcome) {
    auto event = AuditEvent::make(type, outcome ? AuditResult::Success : AuditResult::Failure);
    if (!outcome) event.with_error(outcome.error());
    audit::audit_log(event);
}

Response write_switch(EventType type, Status (*set)(bool), bool enabled) {
    const Status outcome = set(enabled);
    record(type, outcome);
    if (!outcome) return Response::fail(outcome.error());
    return Response::ok();
}

// Turning a switch off needs an active session and a fresh step-up (not in
// development mode). Empty on success, else the error response.
awaitable<std::optional<Response>> check_disable_allowed(EventType type, const char* step_up_error) {
    if (keystore::is_dev_mode()) co_return std::nullopt;
    auto& store = session::session_store();
    auto guard = co_await store.lock.write();
    if (!store.session.is_active()) {
        guard.release();
        co_return Response::fail("Active session required to change WebAuthn settings");
    }
    if (!webauthn::consume_wa_verification(store.session)) {
        auto event = AuditEvent::make(type, AuditResult::Failure);
        event.with_error("WebAuthn verification required");
        audit::audit_log(event);
        guard.release();
        co_return Response::fail(step_up_error);
    }
    co_return std::nullopt;
}

}  // namespace

awaitable<Response> handle_check_wa_state() {
    const bool configured = webauthn::credential_exists(keystore::KeySlot::Relay);
    co_return Response::ok(protocol::data::wa_state(configured, webauthn::wa_state_enabled(),
                                                    webauthn::wa_unlock_enabled()));
}

awaitable<Response> handle_enable_wa() { co_return write_switch(EventType::WaEnabled, &webauthn::set_wa_state, true); }

awaitable<Response> handle_enable_wa_unlock() {
    co_return write_switch(EventType::WaUnlockEnabled, &webauthn::set_wa_unlock_state, true);
}

awaitable<Response> handle_disable_wa() {
    auto refused = co_await check_disable_allowed(EventType::WaDisabled,
                                                  "WebAuthn verification required to disable WebAuthn 2FA");
    if (refused) co_return std::move(*refused);
    co_return write_switch(EventType::WaDisabled, &webauthn::set_wa_state, false);
}

awaitable<Response> handle_disable_wa_unlock() {
    auto refused = co_await check_disable_allowed(EventType::WaUnlockDisabled,
                                                  "WebAuthn verification required to disable WebAuthn unlock");
    if (refused) co_return std::move(*refused);
    co_return write_switch(EventType::WaUnlockDisabled, &webauthn::set_wa_unlock_state, false);
}

}  // namespace qavix::handlers
