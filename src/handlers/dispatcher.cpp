#include "handlers/dispatcher.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "audit/audit.hpp"
#include "handlers/gate.hpp"
#include "handlers/handlers.hpp"
#include "keystore/paths.hpp"
#include "session/session.hpp"
#include "util/async_rwlock.hpp"
#include "webauthn/stepup.hpp"

namespace qavix::handlers {

using audit::EventType;
using protocol::Method;

namespace {

// The secret a refused step-up was for, named in its audit record.
const std::string* secret_name_of(const protocol::RevealParams& p) { return &p.name; }
template <class P>
const std::string* secret_name_of(const P&) {
    return nullptr;
}

// Empty when the gate lets the request through, else the refusal.
awaitable<std::optional<Response>> refusal(Gate gate, const std::string* secret_name) {
    const bool dev = keystore::is_dev_mode();
    const bool want_step_up = gate.no_step_up != nullptr && !dev;
    const bool want_session = gate.no_session != nullptr && (!gate.session_with_step_up || want_step_up);
    if (!want_step_up && !want_session) co_return std::nullopt;

    // Only a step-up changes the session.
    auto& store = session::session_store();
    AsyncRwLock::Guard guard;
    if (want_step_up) {
        guard = co_await store.lock.write();
    } else {
        guard = co_await store.lock.read();
    }
    if (want_session && !store.session.is_active()) {
        guard.release();
        co_return Response::fail(gate.no_session);
    }
    if (want_step_up && !webauthn::consume_wa_verification(store.session)) {
        if (gate.step_up_event) {
            auto event = audit::AuditEvent::make(*gate.step_up_event, audit::AuditResult::Failure);
            if (secret_name != nullptr) event.with_secret_name(*secret_name);
            event.with_error("WebAuthn verification required");
            audit::audit_log(event);
        }
        guard.release();
        co_return Response::fail(gate.no_step_up);
    }
    co_return std::nullopt;
}

// Passes the line writer on to the handlers that take it.
template <class Handler, class... P>
awaitable<Response> call(Handler handler, const Emit& emit, P... p) {
    if constexpr (std::is_invocable_v<Handler, P..., const Emit&>) {
        co_return co_await handler(std::move(p)..., emit);
    } else {
        co_return co_await handler(std::move(p)...);
    }
}

template <class Handler>
awaitable<Response> enter(Gate gate, Handler handler, const Emit& emit) {
    auto refused = co_await refusal(gate, nullptr);
    if (refused) co_return std::move(*refused);
    co_return co_await call(handler, emit);
}

template <class Handler, class P>
awaitable<Response> enter(Gate gate, Handler handler, const Emit& emit, P p) {
    auto refused = co_await refusal(gate, secret_name_of(p));
    if (refused) co_return std::move(*refused);
    co_return co_await call(handler, emit, std::move(p));
}

// Where the transport writes no earlier lines.
const Emit kNoEmit;

}  // namespace

#define QAVIX_DEFINE_ENTRY(E, name, handler, flags, gate, ...)                                  \
    awaitable<Response> handle_##name(__VA_OPT__(protocol::__VA_ARGS__ p, ) const Emit& emit) { \
        static constexpr Gate kGate = gate;                                                      \
        return enter(kGate, &serve::handler, emit __VA_OPT__(, std::move(p)));                  \
    }                                                                                            \
    awaitable<Response> handle_##name(__VA_OPT__(protocol::__VA_ARGS__ p)) {                    \
        return handle_##name(__VA_OPT__(std::move(p), ) kNoEmit);                                \
    }
QAVIX_METHODS(QAVIX_DEFINE_ENTRY)
#undef QAVIX_DEFINE_ENTRY

namespace {

awaitable<Response> dispatch(protocol::Request r, const Emit& emit) {
#define QAVIX_DISPATCH(E, name, handler, flags, gate, ...) \
    case Method::E:                                        \
        co_return co_await handle_##name(__VA_OPT__(std::get<protocol::__VA_ARGS__>(std::move(r.params)), ) emit);
    switch (r.method) { QAVIX_METHODS(QAVIX_DISPATCH) }
#undef QAVIX_DISPATCH
    co_return Response::fail("Unknown method");
}

}  // namespace

awaitable<Response> handle_request(std::string_view text, const Emit& emit) {
    auto decoded = protocol::decode_request(text);
    if (!decoded) {
        auto event = audit::AuditEvent::make(EventType::InvalidRequest, audit::AuditResult::Failure);
        event.with_error(decoded.error());
        audit::audit_log(event);
        co_return Response::fail("Invalid request: " + decoded.error());
    }
    co_return co_await dispatch(std::move(decoded).value(), emit);
}

awaitable<std::optional<Response>> handle_request(std::string_view text, const Emit& emit, const ClientWatch& gone) {
    auto decoded = protocol::decode_request(text);
    if (!decoded) co_return co_await handle_request(text, emit);  // audited and answered there
    const auto flags = protocol::method_flags(decoded->method);
    // Only a method that speaks frames gets the connection; it also tells
    // itself when its client goes.
    if (flags & protocol::kTakesOver) co_return co_await dispatch(std::move(decoded).value(), emit);
    const Emit lines{emit.line, {}};
    if (!gone || (flags & (protocol::kWaits | protocol::kStreams)) == 0)
        co_return co_await dispatch(std::move(decoded).value(), lines);
    using namespace boost::asio::experimental::awaitable_operators;
    auto done = co_await (dispatch(std::move(decoded).value(), lines) || gone());
    if (done.index() == 0) co_return std::move(std::get<0>(done));
    co_return std::nullopt;
}

}  // namespace qavix::handlers
