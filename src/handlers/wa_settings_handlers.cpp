/*
 * Answers the request for the passkey settings and flips the two switches behind them. The four
 * changing handlers differ only in the event, setter and value they hand to one helper, which
 * applies, audits and answers. The state query changes nothing and records no audit event.
 */
#include <string>

#include "audit/audit.hpp"
#include "handlers/handlers.hpp"
#include "keystore/paths.hpp"
#include "webauthn/credential.hpp"

namespace qavix::handlers {

namespace {

using audit::AuditResult;
using audit::EventType;

// The outcome is audited before it is tested, so a failed change leaves a record too. The client
// then gets the setter's own error, or an empty success.
Response write_switch(EventType type, Status (*set)(bool), bool enabled) {
    const Status outcome = set(enabled);
    audit::record(type, outcome);
    if (!outcome) return Response::fail(outcome.error());
    return Response::ok();
}

}  // namespace

awaitable<Response> serve::check_wa_state() {
    const bool configured = webauthn::credential_exists(keystore::KeySlot::Relay);
    co_return Response::ok(protocol::data::wa_state(configured, webauthn::wa_state_enabled(),
                                                    webauthn::wa_unlock_enabled()));
}

awaitable<Response> serve::enable_wa() { co_return write_switch(EventType::WaEnabled, &webauthn::set_wa_state, true); }

awaitable<Response> serve::enable_wa_unlock() {
    co_return write_switch(EventType::WaUnlockEnabled, &webauthn::set_wa_unlock_state, true);
}

// The gate checked the session and used up the step-up under this lock; the
// switch changes before anyone else sees the session.
awaitable<Response> serve::disable_wa(WriteAccess&) {
    co_return write_switch(EventType::WaDisabled, &webauthn::set_wa_state, false);
}

awaitable<Response> serve::disable_wa_unlock(WriteAccess&) {
    co_return write_switch(EventType::WaUnlockDisabled, &webauthn::set_wa_unlock_state, false);
}

}  // namespace qavix::handlers
