#include "handlers/approval.hpp"

#include <string>

#include "audit/audit.hpp"
#include "handlers/audit_masking.hpp"
#include "handlers/handlers.hpp"
#include "keystore/master_key.hpp"
#include "session/session.hpp"
#include "util/log.hpp"
#include "webauthn/credential.hpp"

namespace qavix::handlers {

namespace {

using audit::AuditResult;
using audit::EventType;

auto logger() { return log::get("qavix_daemon::handlers"); }

// The record of an approval. Its secret name (a value may be typed in its
// place) is masked against the session's values; its error is the daemon's
// own text about the passkey's answer, which holds no name.
awaitable<void> record(const webauthn::ApprovalScope& scope, AuditResult result, const std::string* error) {
    std::string name;
    if (scope.name) {
        auto& store = session::session_store();
        auto guard = co_await store.lock.read();
        name = audit_masked(*scope.name, store.session.secrets());
    }
    audit::Details details{.command = scope.operation};
    if (scope.name) details.secret_name = name;
    if (error != nullptr) details.error = *error;
    audit::record(EventType::ApprovalGranted, result, details);
}

// Every passkey signature goes through accept_assertion: the signature, and
// the counter that must grow (and is saved).
Status verified(keystore::KeySlot slot, const webauthn::Authentication& answer,
                const webauthn::IssuedCeremony& issued) {
    auto credential = webauthn::load_credential(slot);
    if (!credential) return Err("Failed to load credential: " + credential.error());
    if (webauthn::has_usable_key(*credential))
        return webauthn::accept_assertion(slot, *credential, answer.proof, issued);
    // A record from before keys were kept: the PRF output must open the
    // slot's own wrapped key, which only the passkey can give.
    if (auto unwrapped = keystore::unwrap_master_key(slot, answer.prf_output.span()); !unwrapped)
        return Err("the passkey's record holds no key and its PRF output opens nothing");
    return {};
}

}  // namespace

Status approvable(const webauthn::ApprovalScope& scope) {
    const auto method = protocol::method_from_wire(scope.operation);
    if (!method || !asks_approval(*method))
        return Err("Nothing to approve: '" + scope.operation + "' needs no approval");
    const bool named = scope.operation == "reveal";
    if (named != scope.name.has_value())
        return Err(named ? std::string("An approval of reveal names the secret")
                         : "An approval of " + scope.operation + " names no secret");
    return {};
}

awaitable<Result<Secret>> grant(keystore::KeySlot slot, const webauthn::ApprovalScope& scope,
                                const webauthn::Authentication& answer, const webauthn::IssuedCeremony& issued) {
    if (auto checked = verified(slot, answer, issued); !checked) {
        const std::string why = "WebAuthn approval failed: " + checked.error();
        co_await record(scope, AuditResult::Failure, &why);
        co_return Err(why);
    }
    logger()->info("Passkey approval granted: {}", scope.operation);
    co_await record(scope, AuditResult::Success, nullptr);
    co_return webauthn::grant_approval(scope);
}

}  // namespace qavix::handlers
