/*
 * Keeps one session's token, secrets, time limit and pending reveal challenges, and the
 * process-wide store that holds it. Storing a session clears the previous one first, and the other
 * operations refuse to work once it is no longer active. A reveal takes two steps: creating a
 * challenge yields an id and a code, and verifying both yields the secret. The secret map is
 * replaced, not edited, so snapshots handed out earlier stay unchanged. Session methods do not
 * take the store's lock; that is left to their callers.
 */
#include "session/session.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/crypto.hpp"
#include "util/log.hpp"

namespace qavix::session {

namespace {

constexpr std::size_t kChallengeIdBytes = 32;
constexpr std::uint32_t kCodeRange = 1000000;

// Null means the real clock.
std::atomic<Clock::time_point (*)()> g_clock{nullptr};

std::shared_ptr<SessionStore> g_store;
std::atomic<bool> g_installed{false};

std::shared_ptr<spdlog::logger> logger() { return log::get("qavix_daemon::session"); }

[[noreturn]] void fatal(const char* message) {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

// Zero-padded to six digits, so 42 becomes "000042"; the buffer has room for these and the
// terminating null.
std::string draw_display_code() {
    std::uint32_t n = crypto::random_below(kCodeRange);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(n));
    return buf;
}

// A challenge exactly kChallengeLifetime old is still accepted.
bool challenge_expired(Clock::time_point created_at, Clock::time_point at) {
    return at - created_at > kChallengeLifetime;
}

Status check_ttl(std::uint64_t ttl_seconds) {
    if (ttl_seconds > kMaxTtlSeconds) return Err("TTL too large (max 86400)");
    return {};
}

// Zero means no time limit, kept as nullopt. The cast cannot overflow because callers run
// check_ttl first.
std::optional<std::chrono::seconds> ttl_from(std::uint64_t ttl_seconds) {
    if (ttl_seconds == 0) return std::nullopt;
    return std::chrono::seconds(static_cast<std::int64_t>(ttl_seconds));
}

}  // namespace

Clock::time_point now() {
    auto fn = g_clock.load();
    return fn ? fn() : Clock::now();
}

void set_clock_for_testing(Clock::time_point (*fn)()) { g_clock.store(fn); }

Status Session::check_store(const Bytes& new_token, std::uint64_t ttl_seconds) {
    if (new_token.size() != kTokenSize) return Err("Invalid token size (must be 32 bytes)");
    return check_ttl(ttl_seconds);
}

Status Session::store_session(const Bytes& new_token, SecretMap new_secrets, std::uint64_t ttl_seconds) {
    // Checked before anything is cleared, so a rejected request leaves the current session
    // untouched.
    if (auto s = check_store(new_token, ttl_seconds); !s) return s;
    clear_session();
    // Taken now because the map is moved away below.
    const std::size_t count = new_secrets.size();
    token_ = Secret(new_token.data(), new_token.size());
    set_secrets(std::make_shared<const SecretMap>(std::move(new_secrets)));
    started_at_ = now();
    ttl_ = ttl_from(ttl_seconds);
    logger()->info("Session stored with {} secrets, TTL: {}s", count, ttl_seconds);
    return {};
}

void Session::clear_session() {
    token_.reset();
    set_secrets(nullptr);  // values and key wipe themselves
    master_key_.reset();
    started_at_.reset();
    // Zero seconds, not nullopt, which would mean a session without a limit.
    ttl_ = std::chrono::seconds{0};
    // The codes are overwritten before the entries holding them are freed.
    for (auto& [id, c] : pending_challenges_) crypto::wipe(c.display_code);
    pending_challenges_.clear();
    if (pending_bulk_challenge_) crypto::wipe(pending_bulk_challenge_->second.display_code);
    pending_bulk_challenge_.reset();
    logger()->info("Session cleared");
}

// Restarts the time limit from now, with the old length if none is given. Passing 0 removes the
// limit, and the result is then -1. A session that has already expired cannot be extended.
Result<std::int64_t> Session::extend_session(std::optional<std::uint64_t> ttl_seconds) {
    if (!is_active()) return Err("No active session");
    if (ttl_seconds) {
        if (auto s = check_ttl(*ttl_seconds); !s) return Err(s.error());
        ttl_ = ttl_from(*ttl_seconds);
    }
    started_at_ = now();
    std::int64_t remaining = remaining_seconds();
    logger()->info("Session extended, remaining: {}s", remaining);
    return remaining;
}

// Returns 0 when there is no session or its time is up, and -1 when it has no limit. Fractions are
// cut off: a ttl of 60 s with 12.3 s elapsed gives 47.
std::int64_t Session::remaining_seconds() const {
    if (!token_ || !secrets_) return 0;
    if (!started_at_) return ttl_ ? 0 : -1;
    if (!ttl_) return -1;
    auto elapsed = now() - *started_at_;
    if (elapsed >= *ttl_) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(*ttl_ - elapsed).count();
}

bool Session::is_active() const {
    if (!token_ || !secrets_) return false;
    if (!started_at_ || !ttl_) return true;
    // Still active at exactly ttl, when remaining_seconds() already gives 0; ends_at() is
    // therefore the last active moment.
    return now() - *started_at_ <= *ttl_;
}

// False when nothing is stored, so an empty store is not cleared again and again by the expiry
// watcher.
bool Session::expired() const { return token_ && secrets_ && !is_active(); }

std::optional<Clock::time_point> Session::ends_at() const {
    if (!token_ || !secrets_ || !started_at_ || !ttl_) return std::nullopt;
    return *started_at_ + *ttl_;
}

void Session::replace_secrets(SecretMap secrets) { set_secrets(std::make_shared<const SecretMap>(std::move(secrets))); }

void Session::set_secrets(std::shared_ptr<const SecretMap> secrets) {
    std::shared_ptr<const void> stale;  // freed (and wiped) outside the mutex
    {
        std::lock_guard lock(companion_mutex_);
        // The companion belongs to the outgoing map, so it is dropped with each change of secrets.
        stale = std::move(companion_);
    }
    secrets_ = std::move(secrets);
}

std::shared_ptr<const void> Session::snapshot_companion(const std::shared_ptr<const SecretMap>& snapshot) const {
    std::lock_guard lock(companion_mutex_);
    // Compares the pointers, not the contents: a caller holding an older snapshot gets null rather
    // than a companion made for other secrets.
    return snapshot && snapshot == secrets_ ? companion_ : nullptr;
}

void Session::keep_snapshot_companion(const std::shared_ptr<const SecretMap>& snapshot,
                                      std::shared_ptr<const void> companion) const {
    std::lock_guard lock(companion_mutex_);
    // A companion built from a snapshot that has since been replaced is silently discarded.
    if (snapshot && snapshot == secrets_) companion_ = std::move(companion);
}

// The pointer is valid only until the secrets are next replaced or cleared; active_snapshot()
// shares ownership and so outlives that.
const SecretMap* Session::active_secrets() const { return is_active() ? secrets_.get() : nullptr; }

std::shared_ptr<const SecretMap> Session::active_snapshot() const { return is_active() ? secrets_ : nullptr; }

std::optional<std::vector<std::string>> Session::secret_names() const {
    if (!is_active()) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(secrets_->size());
    for (const auto& [name, value] : *secrets_) names.push_back(name);
    // Sorted so that the result does not depend on the map's own order.
    std::sort(names.begin(), names.end());
    return names;
}

Result<std::uint64_t> Session::add_secrets(const SecretMap& added) {
    if (!is_active()) return Err("No active session");
    // Works on a copy, since others may hold the current map. A name that already exists gets the
    // new value, yet still counts in the returned number.
    auto next = std::make_shared<SecretMap>(*secrets_);
    for (const auto& [name, value] : added) (*next)[name] = value;
    set_secrets(std::move(next));
    logger()->info("Added {} secret(s) to session (total: {})", added.size(), secrets_->size());
    return static_cast<std::uint64_t>(added.size());
}

void Session::purge_expired_challenges() {
    const auto at = now();
    std::erase_if(pending_challenges_, [&](const auto& entry) { return challenge_expired(entry.second.created_at, at); });
}

// Expired challenges are purged before the limit is checked, so only live ones count towards it.
// The challenge stores the secret's name, not its value.
Result<Challenge> Session::create_challenge(const std::string& name) {
    if (!is_active()) return Err("No active session");
    if (secrets_->find(name) == secrets_->end()) return Err("Secret '" + name + "' not found");
    purge_expired_challenges();
    if (pending_challenges_.size() >= kMaxPendingChallenges) return Err("Too many pending challenges; try again later");
    Challenge c{crypto::random_hex(kChallengeIdBytes), draw_display_code()};
    pending_challenges_[c.id] = PendingChallenge{name, c.code, now()};
    logger()->info("Challenge created for secret '{}'", name);
    return c;
}

Result<Secret> Session::verify_challenge(const std::string& id, const std::string& code) {
    if (!is_active()) return Err("No active session");
    purge_expired_challenges();
    auto it = pending_challenges_.find(id);
    if (it == pending_challenges_.end()) return Err("Challenge not found or expired");
    // Taken out before the code is compared, so each challenge allows one attempt: a wrong code
    // uses it up and a new one must be created.
    PendingChallenge pending = std::move(it->second);
    pending_challenges_.erase(it);
    if (challenge_expired(pending.created_at, now())) return Err("Challenge expired");
    if (!crypto::constant_time_equal(code, pending.display_code)) return Err("Invalid confirmation code");
    if (!is_active()) return Err("Secret no longer available");
    // Looked up at this point, so a secret replaced since the challenge was created gives its new
    // value.
    auto found = secrets_->find(pending.secret_name);
    if (found == secrets_->end()) return Err("Secret no longer available");
    return found->second;
}

Result<Challenge> Session::create_bulk_challenge() {
    if (!is_active()) return Err("No active session");
    Challenge c{crypto::random_hex(kChallengeIdBytes), draw_display_code()};
    // There is one slot: a new bulk challenge replaces the pending one, whose id then no longer
    // verifies.
    pending_bulk_challenge_ = std::make_pair(c.id, PendingBulkChallenge{c.code, now()});
    logger()->info("Bulk reveal challenge created");
    return c;
}

Result<SecretMap> Session::verify_bulk_challenge(const std::string& id, const std::string& code) {
    if (!is_active()) return Err("No active session");
    if (!pending_bulk_challenge_) return Err("No pending bulk challenge");
    // Emptied before the checks, so any attempt uses it up, even one with a wrong id.
    auto pending = std::move(*pending_bulk_challenge_);
    pending_bulk_challenge_.reset();
    if (!crypto::constant_time_equal(id, pending.first)) return Err("Invalid challenge nonce");
    if (challenge_expired(pending.second.created_at, now())) return Err("Challenge expired");
    if (!crypto::constant_time_equal(code, pending.second.display_code)) return Err("Invalid confirmation code");
    return *secrets_;
}

void install_session_store(std::shared_ptr<SessionStore> store) {
    bool expected = false;
    // The exchange lets one caller through; a second install aborts the process instead of
    // swapping a store that others already refer to.
    if (!g_installed.compare_exchange_strong(expected, true)) fatal("Session already initialized");
    g_store = std::move(store);
}

// Must come after install_session_store, otherwise the process aborts.
SessionStore& session_store() {
    if (!g_installed.load() || !g_store) fatal("Session not initialized");
    return *g_store;
}

// Allows another install. References obtained earlier from session_store() stay valid only if
// someone else still owns the store.
void reset_session_store_for_testing() {
    g_store.reset();
    g_installed.store(false);
}

}  // namespace qavix::session
