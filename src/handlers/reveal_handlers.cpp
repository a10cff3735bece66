#include <string>

#include "audit/audit.hpp"
#include "handlers/handlers.hpp"
#include "session/session.hpp"

namespace qavix::handlers {

namespace {

using audit::AuditEvent;
using audit::AuditResult;
using audit::EventType;

}  // namespace

awaitable<Response> serve::reveal(protocol::RevealParams p) {
    auto& store = session::session_store();
    auto guard = co_await store.lock.write();
    auto challenge = store.session.create_challenge(p.name);
    if (!challenge) {
        audit::record(EventType::RevealChallengeFailed, AuditResult::Failure,
                      {.error = challenge.error(), .secret_name = p.name});
        guard.release();
        co_return Response::fail(challenge.error());
    }
    audit::record(EventType::RevealChallengeIssued, AuditResult::Pending, {.secret_name = p.name});
    guard.release();
    auto data = protocol::data::challenge(challenge->id, "Reveal secret: " + p.name, challenge->code);
    co_return Response::ok(std::move(data));
}

awaitable<Response> serve::reveal_confirm(protocol::ConfirmParams p) {
    auto& store = session::session_store();
    auto guard = co_await store.lock.write();
    auto value = store.session.verify_challenge(p.challenge, p.code);
    if (!value) {
        audit::record(EventType::RevealChallengeFailed, AuditResult::Failure, {.error = value.error()});
        guard.release();
        co_return Response::fail(value.error());
    }
    audit::record(EventType::RevealChallengeCompleted, AuditResult::Success);
    guard.release();
    auto data = protocol::data::value(*value);
    co_return Response::ok(std::move(data));
}

awaitable<Response> serve::reveal_all() {
    auto& store = session::session_store();
    auto guard = co_await store.lock.write();
    auto challenge = store.session.create_bulk_challenge();
    if (!challenge) {
        audit::record(EventType::RevealChallengeFailed, AuditResult::Failure, {.error = challenge.error()});
        guard.release();
        co_return Response::fail(challenge.error());
    }
    audit::record(EventType::BulkRevealChallengeIssued, AuditResult::Pending);
    guard.release();
    auto data = protocol::data::challenge(challenge->id, "Reveal all secrets", challenge->code);
    co_return Response::ok(std::move(data));
}

awaitable<Response> serve::reveal_all_confirm(protocol::ConfirmParams p) {
    auto& store = session::session_store();
    auto guard = co_await store.lock.write();
    auto secrets = store.session.verify_bulk_challenge(p.challenge, p.code);
    if (!secrets) {
        audit::record(EventType::RevealChallengeFailed, AuditResult::Failure, {.error = secrets.error()});
        guard.release();
        co_return Response::fail(secrets.error());
    }
    auto event = AuditEvent::make(EventType::BulkRevealChallengeCompleted, AuditResult::Success);
    event.secret_count = secrets->size();
    audit::audit_log(event);
    guard.release();
    auto data = protocol::data::secrets(*secrets);
    co_return Response::ok(std::move(data));
}

}  // namespace qavix::handlers
