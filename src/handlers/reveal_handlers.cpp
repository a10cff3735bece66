/*
 * Gives out secret values in two steps, for one secret or for all of them. The first call has the
 * session create a challenge and answers with its id and code; the confirming call must bring both
 * back before any value is returned. Each handler takes write access and releases it once the
 * session has answered and the audit record is written, before it builds a successful answer.
 */
#include <string>

#include "audit/audit.hpp"
#include "handlers/audit_masking.hpp"
#include "handlers/handlers.hpp"
#include "session/session.hpp"

namespace qavix::handlers {

namespace {

using audit::AuditResult;
using audit::EventType;

}  // namespace

awaitable<Response> serve::reveal(protocol::RevealParams p, WriteAccess& access) {
    auto challenge = access.session().create_challenge(p.name);
    // The name may be a value typed in its place.
    const std::string audited_name = audit_masked(p.name, access.session().secrets());
    if (!challenge) {
        // The error may repeat the name, so the record gets a masked copy, while the caller gets
        // the text unchanged. Masking reads the session's secrets and so has to precede the
        // release.
        const std::string audited_error = audit_masked(challenge.error(), access.session().secrets());
        audit::record(EventType::RevealChallengeFailed, AuditResult::Failure,
                      {.error = audited_error, .secret_name = audited_name});
        access.release();
        co_return Response::fail(challenge.error());
    }
    audit::record(EventType::RevealChallengeIssued, AuditResult::Pending, {.secret_name = audited_name});
    access.release();
    auto data = protocol::data::challenge(challenge->id, "Reveal secret: " + p.name, challenge->code);
    co_return Response::ok(std::move(data));
}

awaitable<Response> serve::reveal_confirm(protocol::ConfirmParams p, WriteAccess& access) {
    // The request names no secret: the session finds the value through the challenge id.
    auto value = access.session().verify_challenge(p.challenge, p.code);
    if (!value) {
        audit::record(EventType::RevealChallengeFailed, AuditResult::Failure, {.error = value.error()});
        access.release();
        co_return Response::fail(value.error());
    }
    audit::record(EventType::RevealChallengeCompleted, AuditResult::Success);
    access.release();
    auto data = protocol::data::value(*value);
    co_return Response::ok(std::move(data));
}

awaitable<Response> serve::reveal_all(WriteAccess& access) {
    auto challenge = access.session().create_bulk_challenge();
    if (!challenge) {
        audit::record(EventType::RevealChallengeFailed, AuditResult::Failure, {.error = challenge.error()});
        access.release();
        co_return Response::fail(challenge.error());
    }
    audit::record(EventType::BulkRevealChallengeIssued, AuditResult::Pending);
    access.release();
    auto data = protocol::data::challenge(challenge->id, "Reveal all secrets", challenge->code);
    co_return Response::ok(std::move(data));
}

awaitable<Response> serve::reveal_all_confirm(protocol::ConfirmParams p, WriteAccess& access) {
    // Bulk challenges have their own check, apart from the one reveal_confirm uses for a single
    // secret.
    auto secrets = access.session().verify_bulk_challenge(p.challenge, p.code);
    if (!secrets) {
        audit::record(EventType::RevealChallengeFailed, AuditResult::Failure, {.error = secrets.error()});
        access.release();
        co_return Response::fail(secrets.error());
    }
    // The record carries how many secrets were given out, not their names or values.
    audit::record(EventType::BulkRevealChallengeCompleted, AuditResult::Success, {.secret_count = secrets->size()});
    access.release();
    auto data = protocol::data::secrets(*secrets);
    co_return Response::ok(std::move(data));
}

}  // namespace qavix::handlers
