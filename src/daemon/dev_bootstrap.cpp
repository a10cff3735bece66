#include "daemon/dev_bootstrap.hpp"

#include <filesystem>
#include <system_error>

#include "keystore/master_key.hpp"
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

constexpr const char* kKeyVariable = "QAVIX_DEV_MASTER_KEY";
constexpr const char* kKeyFileName = "dev-master.key";

std::filesystem::path key_file_path() { return keystore::data_dir() / kKeyFileName; }

// A key text is usable when it is strict base64 of exactly 32 bytes.
bool valid_key_text(std::string_view text) {
    auto bytes = base64_decode(text);
    return bytes && Secret::take(*bytes).size() == 32;
}

// Created, never replaced: false when a key file appeared meanwhile (its key
// is then the one to use, not ours).
Result<bool> save_new_key_file(const Secret& key) {
    const auto path = key_file_path();
    if (auto st = create_private_dirs(path.parent_path()); !st) return Err(st.error());
    Secret line = key;
    line.push_back('\n');
    return write_new_file_atomic(path, line);
}

}  // namespace

Result<DevKey> dev_master_key() {
    if (auto from_env = platform::env(kKeyVariable); from_env && !from_env->empty()) {
        Secret text = Secret::take(*from_env);
        if (!valid_key_text(text)) return Err(std::string(kKeyVariable) + " must be the base64 text of 32 bytes");
        return DevKey{std::move(text), false};
    }
    const auto path = key_file_path();
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        auto text = read_private_text_file(path);
        if (!text) return Err("Cannot read development key file " + path.string() + ": " + text.error());
        Secret key = Secret::take(*text);
        while (!key.empty() && (key.view().back() == '\n' || key.view().back() == '\r')) key.resize(key.size() - 1);
        if (!valid_key_text(key))
            return Err("Development key file " + path.string() + " does not hold the base64 text of 32 bytes");
        return DevKey{std::move(key), false};
    }
    return DevKey{keystore::generate_master_key(), true};
}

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
        if (key->created) {
            auto saved = save_new_key_file(key->text);
            if (!saved) {
                log->error("Failed to save the development master key: {}", saved.error());
                co_return Err("dev master key could not be saved: " + saved.error());
            }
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
        auto loaded = keystore::load_secrets(key->text);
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
    auto guard = co_await store.lock.write();
    auto stored = store.session.store_session(token, std::move(secrets), 0);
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
