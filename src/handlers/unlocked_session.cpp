/*
 * Turns an opened vault into the daemon's current session in one pass under the store's write
 * lock, so others taking that lock see the secrets and master key together.
 */
#include "handlers/unlocked_session.hpp"

#include <utility>

#include "audit/audit.hpp"
#include "platform/crypto.hpp"
#include "session/session.hpp"

namespace qavix::handlers {

using audit::AuditResult;
using audit::EventType;

boost::asio::awaitable<protocol::Response> start_unlocked_session(SecretMap secrets, Secret master_key,
                                                                  std::uint64_t ttl) {
    // Must be taken before `secrets` is moved into the store; the audit record and the reply both
    // use it afterwards.
    const std::uint64_t count = secrets.size();
    const Bytes token = crypto::random_bytes(session::kTokenSize);

    auto& store = session::session_store();
    auto guard = co_await store.lock.write();
    auto stored = store.session.store_session(token, std::move(secrets), ttl);
    // On failure the master key is not stored and neither success event is recorded.
    if (!stored) {
        guard.release();
        co_return protocol::Response::fail(stored.error());
    }
    store.session.set_master_key(std::move(master_key));
    audit::record(EventType::AuthSuccess, AuditResult::Success);
    audit::record(EventType::SessionStart, AuditResult::Success, {.secret_count = count, .ttl = ttl});
    guard.release();
    co_return protocol::Response::ok(protocol::data::count(count));
}

}  // namespace qavix::handlers
