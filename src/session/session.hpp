// The in-memory session: decrypted secrets, time-to-live, reveal challenges.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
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
    // Members; the step-up rule and the unlock handlers use some directly.
    std::optional<Bytes> token;
    std::optional<SecretMap> secrets;
    std::optional<Secret> master_key;
    std::optional<Clock::time_point> started_at;
    std::optional<std::chrono::seconds> ttl{std::chrono::seconds{0}};  // nullopt = unbounded
    std::map<std::string, PendingChallenge> pending_challenges;
    std::optional<std::pair<std::string, PendingBulkChallenge>> pending_bulk_challenge;
    std::optional<Clock::time_point> last_wa_verified;

    Status store_session(const Bytes& token, SecretMap secrets, std::uint64_t ttl_seconds);
    // The checks store_session makes before it replaces anything.
    static Status check_store(const Bytes& token, std::uint64_t ttl_seconds);
    void clear_session();
    Result<std::int64_t> extend_session(std::optional<std::uint64_t> ttl_seconds);
    std::int64_t remaining_seconds() const;
    bool is_active() const;
    const SecretMap* active_secrets() const;  // nullptr when not active
    std::optional<std::vector<std::string>> secret_names() const;
    Result<std::uint64_t> add_secrets(const SecretMap& secrets);
    Result<Challenge> create_challenge(const std::string& name);
    Result<Secret> verify_challenge(const std::string& id, const std::string& code);
    Result<Challenge> create_bulk_challenge();
    Result<SecretMap> verify_bulk_challenge(const std::string& id, const std::string& code);
    void purge_expired_challenges();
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
