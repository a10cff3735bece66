#include "handlers/dispatcher.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "audit/audit.hpp"
#include "handlers/audit_masking.hpp"
#include "handlers/gate.hpp"
#include "handlers/handlers.hpp"
#include "keystore/paths.hpp"
#include "runner/held_programs.hpp"
#include "session/session.hpp"
#include "util/async_rwlock.hpp"
#include "webauthn/approvals.hpp"
#include "webauthn/credential.hpp"
#include "webauthn/passkeys.hpp"

namespace qavix::handlers {

using audit::EventType;
using protocol::Method;
// The flags of the table's rows.
using protocol::kNone;
using protocol::kRemote;
using protocol::kStreams;
using protocol::kTakesOver;
using protocol::kWaits;
using protocol::kHeld;
using protocol::kWritesVault;

namespace {

// The secret a refused step-up was for, named in its audit record.
const std::string* secret_name_of(const protocol::RevealParams& p) { return &p.name; }
template <class P>
const std::string* secret_name_of(const P&) {
    return nullptr;
}

// The operation a request's approval must be for.
webauthn::ApprovalScope scope_of(std::string_view operation, const std::string* secret_name) {
    webauthn::ApprovalScope scope{std::string(operation), std::nullopt};
    if (secret_name != nullptr) scope.name = *secret_name;
    return scope;
}

void audit_missing_step_up(const Gate& gate, const std::string* secret_name, const session::Session& session) {
    if (!gate.step_up_event) return;
    const std::string name = secret_name != nullptr ? audit_masked(*secret_name, session.secrets()) : "";
    audit::Details details{.error = "WebAuthn verification required"};
    if (secret_name != nullptr) details.secret_name = name;
    audit::record(*gate.step_up_event, audit::AuditResult::Failure, details);
}

// The refusal of a gate whose checks did not pass, with its audit record;
// nullopt when they passed, with the approval taken out into `grant`.
// Called with the session's lock held.
std::optional<Response> refusal(const Gate& gate, bool want_session, bool want_step_up, session::Session& session,
                                std::string_view operation, const std::string* secret_name,
                                const std::optional<Secret>& approval, std::optional<webauthn::Grant>& grant) {
    if (want_session && !session.is_active()) return Response::fail(gate.no_session);
    if (want_step_up) {
        if (approval) grant = webauthn::take_approval(scope_of(operation, secret_name), approval->view());
        if (!grant) {
            audit_missing_step_up(gate, secret_name, session);
            return Response::fail(gate.no_step_up);
        }
    }
    return std::nullopt;
}

// What a handler takes: its parameters, then the session under the gate's
// lock, then the writer of earlier lines, each only if it has them. (Not a
// coroutine of its own: one frame fewer per request.)
template <class Handler, class... Args>
awaitable<Response> call(Handler handler, const Emit& emit, Args&&... args) {
    if constexpr (std::is_invocable_v<Handler, Args..., const Emit&>) {
        return handler(std::forward<Args>(args)..., emit);
    } else {
        return handler(std::forward<Args>(args)...);
    }
}

// The handler's answer; an approval it did not use up (a failure of a row
// flagged once_started) goes back.
Response settle(const Gate& gate, Response response, std::optional<webauthn::Grant>& grant) {
    if (grant && gate.spent_on_success && !response.success) webauthn::give_back(std::move(*grant));
    return response;
}

// The gate, then the handler: under one lock when the handler takes the
// session, else after the gate let go of it.
template <protocol::MethodFlags kFlags, class Handler, class... P>
awaitable<Response> enter(const Gate& gate, std::string_view operation, std::optional<Secret> approval,
                          Handler handler, const Emit& emit, P... p) {
    constexpr bool kWrites = (kFlags & protocol::kWritesVault) != 0;
    constexpr bool kTakesWrite = std::is_invocable_v<Handler, P..., WriteAccess&> ||
                                 std::is_invocable_v<Handler, P..., WriteAccess&, const Emit&>;
    constexpr bool kTakesRead = std::is_invocable_v<Handler, P..., ReadAccess&> ||
                                std::is_invocable_v<Handler, P..., ReadAccess&, const Emit&>;
    static_assert(kTakesWrite == kWrites, "a row flagged kWritesVault has a handler that takes WriteAccess, and only it");
    static_assert(!(kTakesWrite || kTakesRead) ||
                      (kFlags & (protocol::kWaits | protocol::kStreams | protocol::kTakesOver)) == 0,
                  "a method that waits or streams must not hold the session lock");

    // Development mode asks for no step-up (read only where one would be asked).
    const bool want_step_up = gate.no_step_up != nullptr && !keystore::is_dev_mode() &&
                              (gate.step_up_applies == nullptr || gate.step_up_applies());
    const bool want_session = gate.no_session != nullptr && (!gate.session_with_step_up || want_step_up);
    if constexpr (!kTakesWrite && !kTakesRead) {
        if (!want_step_up && !want_session) co_return co_await call(handler, emit, std::move(p)...);
    }

    const std::string* secret_name = nullptr;
    if constexpr (sizeof...(P) == 1) secret_name = secret_name_of(p...);
    auto& store = session::session_store();
    std::optional<webauthn::Grant> grant;
    if constexpr (kTakesWrite) {
        AsyncRwLock::Guard guard;  // waited for only when it is taken
        if (!store.lock.try_write(guard)) guard = co_await store.lock.write();
        WriteAccess access(std::move(guard), store.session);
        if (auto refused = refusal(gate, want_session, want_step_up, store.session, operation, secret_name, approval,
                                   grant)) {
            access.release();
            co_return std::move(*refused);
        }
        Response answer = co_await call(handler, emit, std::move(p)..., access);
        co_return settle(gate, std::move(answer), grant);
    } else {
        AsyncRwLock::Guard guard;
        if (!store.lock.try_read(guard)) guard = co_await store.lock.read();
        ReadAccess access(std::move(guard), store.session);
        if (auto refused = refusal(gate, want_session, want_step_up, store.session, operation, secret_name, approval,
                                   grant)) {
            access.release();
            co_return std::move(*refused);
        }
        if constexpr (kTakesRead) {
            Response answer = co_await call(handler, emit, std::move(p)..., access);
            co_return settle(gate, std::move(answer), grant);
        } else {
            access.release();
            Response answer = co_await call(handler, emit, std::move(p)...);
            co_return settle(gate, std::move(answer), grant);
        }
    }
}

// Where the transport writes no earlier lines.
const Emit kNoEmit;

}  // namespace

bool passkey_registered() {
    return webauthn::credential_exists(keystore::KeySlot::Relay) || webauthn::credential_exists(keystore::KeySlot::Local);
}

#define QAVIX_DEFINE_ENTRY(E, name, handler, flags, gate, ...)                                            \
    awaitable<Response> handle_##name(__VA_OPT__(protocol::__VA_ARGS__ p, ) const Emit& emit,             \
                                      std::optional<Secret> approval) {                                   \
        static constexpr Gate kGate = gate;                                                                \
        return enter<static_cast<protocol::MethodFlags>(flags)>(kGate, #name, std::move(approval),         \
                                                               &serve::handler, emit __VA_OPT__(, std::move(p))); \
    }                                                                                                      \
    awaitable<Response> handle_##name(__VA_OPT__(protocol::__VA_ARGS__ p)) {                              \
        return handle_##name(__VA_OPT__(std::move(p), ) kNoEmit, std::nullopt);                           \
    }
QAVIX_METHODS(QAVIX_DEFINE_ENTRY)
#undef QAVIX_DEFINE_ENTRY

bool asks_approval(Method m) {
#define QAVIX_ASKS_APPROVAL(E, name, handler, flags, gate, ...) \
    case Method::E: {                                            \
        static constexpr Gate kGate = gate;                      \
        return kGate.no_step_up != nullptr;                      \
    }
    switch (m) { QAVIX_METHODS(QAVIX_ASKS_APPROVAL) }
#undef QAVIX_ASKS_APPROVAL
    return false;
}

namespace {

awaitable<Response> unknown_method() { co_return Response::fail("Unknown method"); }

// The entry of the request's method. Not a coroutine: the parameters move
// into the entry's frame before it returns.
awaitable<Response> dispatch(protocol::Request r, const Emit& emit) {
#define QAVIX_DISPATCH(E, name, handler, flags, gate, ...)                                            \
    case Method::E:                                                                                   \
        return handle_##name(__VA_OPT__(std::get<protocol::__VA_ARGS__>(std::move(r.params)), ) emit, \
                             std::move(r.approval));
    switch (r.method) { QAVIX_METHODS(QAVIX_DISPATCH) }
#undef QAVIX_DISPATCH
    return unknown_method();
}

}  // namespace

namespace {

// A caller that descends from a program started under an allow-list is held
// to it: only the methods flagged kHeld are served to it (with the list
// applied by their handlers), every other one is refused and recorded.
std::optional<Response> refused_to_held(Method m, const std::optional<protocol::AllowList>& held) {
    if (!held || (protocol::method_flags(m) & protocol::kHeld)) return std::nullopt;
    std::string message = "Refused: this process was started under an allow-list (" + held->describe() +
                          "); it may only use status, list, run and exec";
    audit::record(EventType::InvalidRequest, audit::AuditResult::Failure, {.error = message});
    return Response::fail(std::move(message));
}

}  // namespace

awaitable<Response> handle_request(std::string_view text, const Emit& emit) {
    auto decoded = protocol::decode_request(text);
    if (!decoded) {
        audit::record(EventType::InvalidRequest, audit::AuditResult::Failure, {.error = decoded.error()});
        co_return Response::fail("Invalid request: " + decoded.error());
    }
    auto held = runner::allow_list_of_caller(emit.peer_process);
    if (!held) co_return co_await dispatch(std::move(decoded).value(), emit);
    if (auto refused = refused_to_held(decoded->method, held)) co_return std::move(*refused);
    Emit held_emit = emit;
    held_emit.held_to = std::move(held);
    co_return co_await dispatch(std::move(decoded).value(), held_emit);
}

awaitable<std::optional<Response>> handle_request(std::string_view text, const Emit& emit, const ClientWatch& gone) {
    auto decoded = protocol::decode_request(text);
    if (!decoded) co_return co_await handle_request(text, emit);  // audited and answered there
    const auto flags = protocol::method_flags(decoded->method);
    auto held = runner::allow_list_of_caller(emit.peer_process);
    if (auto refused = refused_to_held(decoded->method, held)) co_return std::move(*refused);
    // Only a method that speaks frames gets the connection; it also tells
    // itself when its client goes.
    if (flags & protocol::kTakesOver) {
        if (!held) co_return co_await dispatch(std::move(decoded).value(), emit);
        Emit held_emit = emit;
        held_emit.held_to = std::move(held);
        co_return co_await dispatch(std::move(decoded).value(), held_emit);
    }
    // The notice of recently added passkeys rides on the final answers of
    // this endpoint, at most once a day (webauthn/passkeys.hpp).
    const Emit lines{emit.line, {}, emit.peer_process, std::move(held)};
    if (!gone || (flags & (protocol::kWaits | protocol::kStreams)) == 0) {
        Response answer = co_await dispatch(std::move(decoded).value(), lines);
        answer.notice = webauthn::passkey_notice_due();
        co_return answer;
    }
    using namespace boost::asio::experimental::awaitable_operators;
    auto done = co_await (dispatch(std::move(decoded).value(), lines) || gone());
    if (done.index() != 0) co_return std::nullopt;
    Response answer = std::move(std::get<0>(done));
    answer.notice = webauthn::passkey_notice_due();
    co_return answer;
}

}  // namespace qavix::handlers
