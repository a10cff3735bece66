#include <string>

#include "audit/audit.hpp"
#include "handlers/handlers.hpp"
#include "keystore/master_key.hpp"
#include "keystore/paths.hpp"
#include "keystore/vault.hpp"
#include "platform/crypto.hpp"
#include "session/session.hpp"
#include "util/log.hpp"

namespace qavix::handlers {

namespace {

using audit::AuditResult;
using audit::EventType;

auto logger() { return log::get("qavix_daemon::handlers"); }

}  // namespace

awaitable<Response> serve::backup_key(WriteAccess& access) {
    auto& session = access.session();
    // An expired session's key is as gone as a cleared one's.
    if (!session.master_key() || session.expired()) {
        audit::record(EventType::BackupKeyRequested, AuditResult::Failure,
                      {.error = "No active session or master key not available"});
        access.release();
        co_return Response::fail("No active session. Run 'qavix unlock' first to access the master key.");
    }
    audit::record(EventType::BackupKeyRequested, AuditResult::Success);
    auto data = protocol::data::key(*session.master_key());
    access.release();
    co_return Response::ok(std::move(data));
}

awaitable<Response> serve::rotate_vault(WriteAccess& access) {
    auto& session = access.session();
    const SecretMap* current = session.active_secrets();
    if (current == nullptr) {
        access.release();
        co_return Response::fail("No secrets in session");
    }
    const std::uint64_t count = current->size();

    Secret new_key = keystore::generate_master_key();
    if (new_key.empty()) {
        access.release();
        co_return Response::fail("Failed to generate new master key: random generator unavailable");
    }
    if (auto saved = keystore::save_secrets(*current, new_key); !saved) {
        access.release();
        co_return Response::fail("Failed to write rotated vault: " + saved.error());
    }
    session.set_master_key(new_key);
    access.release();

    const bool wrapper_stale = !keystore::is_dev_mode();
    const std::string stale = wrapper_stale ? "true" : "false";
    audit::record(EventType::SecretsAdded, AuditResult::Success,
                  {.error = "VaultRotated secret_count=" + std::to_string(count) + " wrapper_stale=" + stale});
    logger()->warn("Vault rotated: secret_count={} wrapper_stale={}", count, stale);

    auto data = protocol::data::rotation(new_key, count, wrapper_stale);
    co_return Response::ok(std::move(data));
}

}  // namespace qavix::handlers
