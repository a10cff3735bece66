/*
 * Starts the daemon with an unlocked session, for development only. The master key is fetched
 * first; then the vault is either created empty under that key or opened with it, finishing an
 * interrupted key rotation on the way. Secrets and key end up in the shared session store, which
 * is changed only under its write lock. Every failure is logged and returned as an error, and an
 * existing vault that does not open is left as it is.
 */
#include "daemon/dev_bootstrap.hpp"

#include <filesystem>
#include <system_error>

#include "keystore/dev_key.hpp"
#include "keystore/paths.hpp"
#include "keystore/vault.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/private_read.hpp"
#include "session/session.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"

namespace qavix::daemon {

namespace {

using keystore::DevKey;
using keystore::dev_master_key;

// A rotation that stopped after the vault was re-encrypted left the new key
// beside the key file: it opens the vault, and takes the file's place. One
// that stopped before left a key nothing was encrypted under: it goes.
Result<SecretMap> load_finishing_rotation(DevKey& key) {
    auto loaded = keystore::load_secrets(key.text);
    // A key given by variable has no key file beside which a rotation could have left another, so
    // none is looked for.
    std::optional<Secret> next = key.from_variable ? std::nullopt : keystore::next_dev_key();
    if (loaded) {
        if (next) keystore::drop_next_dev_key();
        return loaded;
    }
    if (!next) return loaded;
    auto with_next = keystore::load_secrets(*next);
    // Returns the first error, the one for the regular key, since the key left behind did not help
    // either.
    if (!with_next) return loaded;
    auto log = log::get("qavix_daemon");
    // A failed promotion is logged but does not stop the start: the vault is already open, and the
    // leftover key stays for the next start to try.
    if (auto st = keystore::promote_next_dev_key(); !st)
        log->error("Cannot put the rotated development key in place of {}: {}", keystore::dev_key_file_path().string(),
                   st.error());
    else
        log->warn("Finished an interrupted rotation: {} holds the new development key",
                  keystore::dev_key_file_path().string());
    // The caller goes on to use key.text as the session's master key, so it must be the key that
    // really opened the vault.
    key.text = std::move(*next);
    return with_next;
}

}  // namespace

boost::asio::awaitable<Status> bootstrap_dev_session() {
    auto log = log::get("qavix_daemon");
    log->warn("QAVIX_DEV_MODE=1 — bootstrapping dev session with fixed key");
    log->warn("DO NOT use this distribution for real secrets");

    auto key = dev_master_key();
    if (!key) {
        log->error("Failed to load the development master key: {}", key.error());
        co_return Err("dev master key unavailable: " + key.error());
    }

    const auto vault = keystore::vault_file_path();
    std::error_code ec;
    const bool vault_exists = std::filesystem::exists(vault, ec) && !ec;

    SecretMap secrets;
    if (!vault_exists) {
        // The key is saved before the vault is written. Stopping in between leaves a key without a
        // vault, which the next start completes; the other order could leave a vault whose key is
        // lost.
        if (key->created) {
            auto saved = keystore::save_new_dev_key_file(key->text);
            if (!saved) {
                log->error("Failed to save the development master key: {}", saved.error());
                co_return Err("dev master key could not be saved: " + saved.error());
            }
            // False means that this key was not the one stored. It is loaded again, so that the
            // vault is encrypted under the key a later start will find.
            if (!*saved) {
                key = dev_master_key();
                if (!key) {
                    log->error("Failed to load the development master key: {}", key.error());
                    co_return Err("dev master key unavailable: " + key.error());
                }
            }
        }
        if (auto st = keystore::save_secrets(secrets, key->text); !st) {
            log->error("Failed to initialize empty dev vault: {}", st.error());
            co_return Err("dev vault init failed: " + st.error());
        }
    } else {
        auto loaded = load_finishing_rotation(*key);
        if (!loaded) {
            if (keystore::write_refusal())
                log->error("Dev vault refused: {}", loaded.error());
            else
                log->error("Dev vault decrypt failed (likely from a different QAVIX_DEV_MODE state): {}",
                           loaded.error());
            log->error("Refusing to overwrite. Remove ~/.qavix-dev manually if you want a fresh start.");
            co_return Err("dev vault decrypt failed: " + loaded.error());
        }
        secrets = std::move(loaded).value();
    }

    Bytes token = crypto::random_bytes(session::kTokenSize);
    auto& store = session::session_store();
    // Held until the function ends, so no one who takes the lock sees the session without its
    // master key.
    auto guard = co_await store.lock.write();
    auto stored = store.session.store_session(token, std::move(secrets), 0);
    // The random token is told to no one; this copy is wiped whether or not the session was
    // stored.
    crypto::wipe(token);
    if (!stored) {
        log->error("Failed to bootstrap dev session: {}", stored.error());
        co_return Err("dev session bootstrap failed: " + stored.error());
    }
    store.session.set_master_key(std::move(key->text));
    log->info("Dev session bootstrapped successfully");
    co_return Status();
}

}  // namespace qavix::daemon
