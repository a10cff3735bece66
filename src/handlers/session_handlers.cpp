// The plain session and secret methods: store, clear, status, list,
// add_secrets, extend and run.
#include <utility>

#include "audit/audit.hpp"
#include "handlers/handlers.hpp"
#include "keystore/vault.hpp"
#include "runner/runner.hpp"
#include "session/session.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"

namespace qavix::handlers {

namespace {

using audit::AuditEvent;
using audit::AuditResult;
using audit::EventType;

constexpr std::string_view kNoSession = "No active session";

// Writes the session's whole map to the vault when the session is active and
// a master key is known. Called with the write lock held, so the file always
// holds one complete map. A failure is logged and otherwise ignored: the
// session stays updated in memory and the next successful save catches up.
void persist_secrets(const session::Session& s) {
    if (!s.is_active() || !s.master_key || !s.secrets) return;
    if (auto st = keystore::save_secrets(*s.secrets, *s.master_key); !st) {
        log::get("qavix_daemon::handlers")->error("Failed to persist secrets to disk: {}", st.error());
    }
}

void wipe_values(SecretMap& m) {
    for (auto& [name, value] : m) crypto::wipe(value);
    m.clear();
}

}  // namespace

awaitable<Response> handle_store(protocol::StoreParams p) {
    auto token = base64_decode(p.token);
    if (!token) co_return Response::fail("Invalid base64 token");

    auto& store = session::session_store();
    auto guard = co_await store.lock.write();
    // An earlier unlock's master key survives the replacement of the session.
    std::optional<std::string> noted_key = store.session.master_key;
    auto stored = store.session.store_session(*token, std::move(p.secrets), p.ttl);
    crypto::wipe(*token);
    if (!stored) {
        if (noted_key) crypto::wipe(*noted_key);
        co_return Response::fail(stored.error());
    }
    if (noted_key) {
        store.session.master_key = *noted_key;
        crypto::wipe(*noted_key);
    }
    persist_secrets(store.session);
    co_return Response::ok();
}

awaitable<Response> handle_clear() {
    auto& store = session::session_store();
    auto guard = co_await store.lock.write();
    store.session.clear_session();
    audit::audit_event(EventType::SessionEnd, AuditResult::Success);
    co_return Response::ok();
}

awaitable<Response> handle_status() {
    auto& store = session::session_store();
    auto guard = co_await store.lock.read();
    const bool active = store.session.is_active();
    const std::int64_t remaining = active ? store.session.remaining_seconds() : 0;
    co_return Response::ok(protocol::data::status(active, remaining));
}

awaitable<Response> handle_list() {
    auto& store = session::session_store();
    auto guard = co_await store.lock.read();
    auto names = store.session.secret_names();
    if (!names) {
        auto event = AuditEvent::make(EventType::SecretList, AuditResult::Failure);
        event.with_error(kNoSession);
        audit::audit_log(event);
        co_return Response::fail(std::string(kNoSession));
    }
    auto event = AuditEvent::make(EventType::SecretList, AuditResult::Success);
    event.secret_count = names->size();
    audit::audit_log(event);
    co_return Response::ok(protocol::data::names(*names));
}

awaitable<Response> handle_add_secrets(protocol::SecretsParams p) {
    auto& store = session::session_store();
    auto guard = co_await store.lock.write();
    auto added = store.session.add_secrets(p.secrets);
    wipe_values(p.secrets);
    if (!added) {
        auto event = AuditEvent::make(EventType::SecretsAdded, AuditResult::Failure);
        event.with_error(added.error());
        audit::audit_log(event);
        co_return Response::fail(added.error());
    }
    persist_secrets(store.session);
    auto event = AuditEvent::make(EventType::SecretsAdded, AuditResult::Success);
    event.secret_count = *added;
    audit::audit_log(event);
    co_return Response::ok(protocol::data::count(*added));
}

awaitable<Response> handle_extend(protocol::TtlParams p) {
    auto& store = session::session_store();
    auto guard = co_await store.lock.write();
    auto remaining = store.session.extend_session(p.ttl);
    if (!remaining) {
        auto event = AuditEvent::make(EventType::SessionExtend, AuditResult::Failure);
        event.with_error(remaining.error());
        audit::audit_log(event);
        co_return Response::fail(remaining.error());
    }
    auto event = AuditEvent::make(EventType::SessionExtend, AuditResult::Success);
    event.ttl = p.ttl.value_or(0);
    audit::audit_log(event);
    co_return Response::ok(protocol::data::remaining(*remaining));
}

namespace {

// A copy of the active session's secrets, taken under the read lock; the
// lock is released before the command runs.
awaitable<std::optional<SecretMap>> copy_active_secrets() {
    auto& store = session::session_store();
    auto guard = co_await store.lock.read();
    std::optional<SecretMap> copy;
    if (const SecretMap* s = store.session.active_secrets()) copy = *s;
    co_return copy;
}

}  // namespace

awaitable<Response> handle_run(protocol::RunParams p) {
    std::optional<SecretMap> all = co_await copy_active_secrets();
    if (!all) {
        auto event = AuditEvent::make(EventType::CommandRun, AuditResult::Failure);
        event.with_command(p.command);
        event.with_error(kNoSession);
        audit::audit_log(event);
        co_return Response::fail("No active session - authenticate first");
    }

    SecretMap used;
    if (p.scope) {
        for (const auto& name : *p.scope) {
            auto it = all->find(name);
            if (it != all->end()) used[name] = it->second;
        }
        wipe_values(*all);
    } else {
        used = std::move(*all);
    }

    auto result = co_await runner::run_command(p.command, used, p.working_dir);
    const std::uint64_t used_count = used.size();
    wipe_values(used);
    if (!result) {
        auto event = AuditEvent::make(EventType::CommandError, AuditResult::Failure);
        event.with_command(p.command);
        event.with_error(result.error());
        audit::audit_log(event);
        co_return Response::fail(result.error());
    }
    // A run whose requester went away was ended early.
    auto event = AuditEvent::make(EventType::CommandRun,
                                  result->cancelled ? AuditResult::Cancelled : AuditResult::Success);
    event.with_command(p.command);
    event.secret_count = used_count;
    event.exit_code = result->exit_code;
    audit::audit_log(event);
    co_return Response::ok(protocol::data::run_result(result->exit_code, result->output));
}

}  // namespace qavix::handlers
