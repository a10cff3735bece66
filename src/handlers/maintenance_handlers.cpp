#include <string>

#include "audit/audit.hpp"
#include "handlers/handlers.hpp"
#include "keystore/dev_key.hpp"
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

// In development mode the next start opens the vault with the development
// key, so a rotation must leave that key where the start finds it: the key
// file, updated in a crash-safe order. A key from the environment cannot be
// updated: such a rotation would lock the next start out.
Status dev_rotation_refusal() {
    if (!keystore::is_dev_mode()) return {};
    auto key = keystore::dev_master_key();
    if (key && key->from_variable)
        return Err("Rotation refused: in development mode the key comes from QAVIX_DEV_MASTER_KEY, which a "
                   "rotation cannot change, so the next start could not open the vault. Unset it to keep the "
                   "development key in " + keystore::dev_key_file_path().string() + ", which rotation updates");
    return {};
}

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

    if (auto refused = dev_rotation_refusal(); !refused) {
        access.release();
        co_return Response::fail(refused.error());
    }
    const bool dev = keystore::is_dev_mode();

    Secret new_key = keystore::generate_master_key();
    if (new_key.empty()) {
        access.release();
        co_return Response::fail("Failed to generate new master key: random generator unavailable");
    }
    // Development mode: the new key is on disk before anything is encrypted
    // under it, and the start tries both keys until it has taken the file's place.
    if (dev) {
        if (auto aside = keystore::set_aside_next_dev_key(new_key); !aside) {
            access.release();
            co_return Response::fail("Failed to write rotated vault: cannot keep the new development key: " +
                                     aside.error());
        }
    }
    if (auto saved = keystore::save_secrets(*current, new_key); !saved) {
        if (dev) keystore::drop_next_dev_key();
        access.release();
        co_return Response::fail("Failed to write rotated vault: " + saved.error());
    }
    if (dev) {
        if (auto promoted = keystore::promote_next_dev_key(); !promoted)
            logger()->error("The rotated development key stays beside {} ({}); the next start uses it",
                            keystore::dev_key_file_path().string(), promoted.error());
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
