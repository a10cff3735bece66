#include <string>

#include "audit/audit.hpp"
#include "handlers/handlers.hpp"
#include "session/session.hpp"

namespace qavix::handlers {

namespace {

using audit::AuditEvent;
using audit::AuditResult;
using audit::EventType;

void record(EventType type, AuditResult result, const std::string* secret_name, const std::string* error) {
    auto event = AuditEvent::make(type, result);
    if (secret_name != nullptr) event.with_secret_name(*secret_name);
    if (error != nullptr) event.with_error(*error);
    audit::audit_log(event);
}

}  // namespace

awaitable<Response> serve::reveal(protocol::RevealParams p) {
    auto& store = session::session_store();
    auto guard = co_await store.lock.write();
    auto challenge = store.session.create_challenge(p.name);
    if (!challenge) {
        record(EventType::RevealChallengeFailed, AuditResult::Failure, &p.name, &challenge.error());
        guard.release();
        co_return Response::fail(challenge.error());
    }
    record(EventType::RevealChallengeIssued, AuditResult::Pending, &p.name, nullptr);
    guard.release();
    auto data = protocol::data::challenge(challenge->id, "Reveal secret: " + p.name, challenge->code);
    co_return Response::ok(std::move(data));
}

awaitable<Response> serve::reveal_confirm(protocol::ConfirmParams p) {
    auto& store = session::session_store();
    auto guard = co_await store.lock.write();
    auto value = store.session.verify_challenge(p.challenge, p.code);
    if (!value) {
        record(EventType::RevealChallengeFailed, AuditResult::Failure, nullptr, &value.error());
        guard.release();
        co_return Response::fail(value.error());
    }
    record(EventType::RevealChallengeCompleted, AuditResult::Success, nullptr, nullptr);
    guard.release();
    auto data = protocol::data::value(*value);
    co_return Response::ok(std::move(data));
}

awaitable<Response> serve::reveal_all() {
    auto& store = session::session_store();
    auto guard = co_await store.lock.write();
    auto challenge = store.session.create_bulk_challenge();
    if (!challenge) {
        record(EventType::RevealChallengeFailed, AuditResult::Failure, nullptr, &challenge.error());
        guard.release();
        co_return Response::fail(challenge.error());
    }
    record(EventType::BulkRevealChallengeIssued, AuditResult::Pending, nullptr, nullptr);
    guard.release();
    auto data = protocol::data::challenge(challenge->id, "Reveal all secrets", challenge->code);
    co_return Response::ok(std::move(data));
}

awaitable<Response> serve::reveal_all_confirm(protocol::ConfirmParams p) {
    auto& store = session::session_store();
    auto guard = co_await store.lock.write();
    auto secrets = store.session.verify_bulk_challenge(p.challenge, p.code);
    if (!secrets) {
        record(EventType::RevealChallengeFailed, AuditResult::Failure, nullptr, &secrets.error());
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
