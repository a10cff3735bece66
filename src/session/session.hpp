// The in-memory session: decrypted secrets, time-to-live, reveal challenges.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/async_rwlock.hpp"
#include "platform/secret.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace qavix::session {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint64_t kMaxTtlSeconds = 86400;
inline constexpr std::size_t kTokenSize = 32;
inline constexpr std::chrono::seconds kChallengeLifetime{60};
inline constexpr std::size_t kMaxPendingChallenges = 10;

struct PendingChallenge {
    std::string secret_name;
    std::string display_code;
    Clock::time_point created_at;
};

struct PendingBulkChallenge {
    std::string display_code;
    Clock::time_point created_at;
};

struct Challenge {
    std::string id;    // 64 lower-case hexadecimal characters
    std::string code;  // 6 decimal digits
};

// Call every operation with the store's lock held: exclusive for the ones
// that change the record, shared for the others.
class Session {
public:
    Status store_session(const Bytes& token, SecretMap secrets, std::uint64_t ttl_seconds);
    // The checks store_session makes before it replaces anything.
    static Status check_store(const Bytes& token, std::uint64_t ttl_seconds);
    void clear_session();
    Result<std::int64_t> extend_session(std::optional<std::uint64_t> ttl_seconds);
    std::int64_t remaining_seconds() const;
    bool is_active() const;
    // A session was stored and its time is up (it still holds its secrets
    // until it is cleared).
    bool expired() const;
    // When a stored session with a bounded time-to-live ends.
    std::optional<Clock::time_point> ends_at() const;
    bool has_token() const { return token_.has_value(); }
    std::optional<std::chrono::seconds> ttl() const { return ttl_; }  // nullopt = unbounded

    // The secrets as stored, active or not (nullptr when none); active_secrets()
    // for serving them.
    const SecretMap* secrets() const { return secrets_.get(); }
    const SecretMap* active_secrets() const;  // nullptr when not active
    // The active secrets as a map that never changes (nullptr when not
    // active): a command runs with it while the session goes on. Changes to
    // the session's secrets make a new map.
    std::shared_ptr<const SecretMap> active_snapshot() const;
    // What a caller built from `snapshot` (the runner's masking tables),
    // kept beside it while it is the session's map: empty once the secrets
    // changed or the session ended, when it is dropped (and wiped with them).
    // Safe under the shared lock.
    std::shared_ptr<const void> snapshot_companion(const std::shared_ptr<const SecretMap>& snapshot) const;
    void keep_snapshot_companion(const std::shared_ptr<const SecretMap>& snapshot,
                                 std::shared_ptr<const void> companion) const;
    std::optional<std::vector<std::string>> secret_names() const;
    Result<std::uint64_t> add_secrets(const SecretMap& secrets);
    // Replaces the whole map of a stored session (after the vault took it).
    void replace_secrets(SecretMap secrets);

    // The vault's master key, kept from the unlock that opened it.
    const std::optional<Secret>& master_key() const { return master_key_; }
    void set_master_key(Secret key) { master_key_ = std::move(key); }

    Result<Challenge> create_challenge(const std::string& name);
    Result<Secret> verify_challenge(const std::string& id, const std::string& code);
    Result<Challenge> create_bulk_challenge();
    Result<SecretMap> verify_bulk_challenge(const std::string& id, const std::string& code);
    void purge_expired_challenges();
    std::size_t pending_challenge_count() const { return pending_challenges_.size(); }
    bool has_bulk_challenge() const { return pending_bulk_challenge_.has_value(); }

private:
    void set_secrets(std::shared_ptr<const SecretMap> secrets);

    std::optional<Secret> token_;
    std::shared_ptr<const SecretMap> secrets_;
    mutable std::mutex companion_mutex_;
    mutable std::shared_ptr<const void> companion_;
    std::optional<Secret> master_key_;
    std::optional<Clock::time_point> started_at_;
    std::optional<std::chrono::seconds> ttl_{std::chrono::seconds{0}};  // nullopt = unbounded
    std::map<std::string, PendingChallenge> pending_challenges_;
    std::optional<std::pair<std::string, PendingBulkChallenge>> pending_bulk_challenge_;
};

// The now() every session operation uses; tests may move it.
Clock::time_point now();
void set_clock_for_testing(Clock::time_point (*fn)());

// One Session behind an asynchronous reader/writer lock.
struct SessionStore {
    AsyncRwLock lock;
    Session session;
};

// Process-wide slot; a second install is fatal ("Session already initialized"),
// reading before install is fatal ("Session not initialized").
void install_session_store(std::shared_ptr<SessionStore> store);
SessionStore& session_store();
// Tests only: empties the slot.
void reset_session_store_for_testing();

}  // namespace qavix::session
