// What the dispatcher checks before a method's handler runs, once for every
// method, and the refusal each check answers. The method table names a gate
// per row (protocol/methods.hpp).
//
// The checks and the handler's work are one critical section: a handler that
// takes a SessionAccess runs under the lock the gate checked with, the write
// lock for a row flagged kWritesVault, else the read lock. A handler that
// takes none runs after the gate let go (run, exec and the ceremonies, which
// wait on a child or a browser, must never hold the lock).
//
// Methods that read the session's secrets (list, run, reveal_confirm, ...)
// find out whether a session is active where they read them, and answer
// that themselves.
#pragma once

#include <optional>

#include "audit/audit.hpp"
#include "session/session.hpp"
#include "util/async_rwlock.hpp"

namespace qavix::handlers {

// The session under the lock the gate holds for the handler.
template <bool Exclusive>
class SessionAccess {
public:
    SessionAccess(AsyncRwLock::Guard guard, session::Session& session)
        : guard_(std::move(guard)), session_(session) {}
    SessionAccess(const SessionAccess&) = delete;
    SessionAccess& operator=(const SessionAccess&) = delete;

    session::Session& session() requires Exclusive { return session_; }
    const session::Session& session() const { return session_; }
    // Lets go early, for work after the change that needs no lock.
    void release() { guard_.release(); }

private:
    AsyncRwLock::Guard guard_;
    session::Session& session_;
};
using WriteAccess = SessionAccess<true>;
using ReadAccess = SessionAccess<false>;

struct Gate {
    // Needs an active session; the refusal text.
    const char* no_session = nullptr;
    // The session is needed only where the step-up is (not in development mode).
    bool session_with_step_up = false;
    // Needs a passkey approval of this very request (the method and, for
    // reveal, the secret's name) less than two minutes old, whose token the
    // request carries and which it uses up (not in development mode); the
    // refusal text. An unlock approves nothing.
    const char* no_step_up = nullptr;
    // Recorded as a failure (error "WebAuthn verification required") when
    // the step-up is missing.
    std::optional<audit::EventType> step_up_event;
    // The approval is given back when the handler answers with a failure:
    // for a ceremony, which must really have started to use it up.
    bool spent_on_success = false;
    // The step-up is asked only when this says so (nullptr: always).
    bool (*step_up_applies)() = nullptr;

    constexpr Gate with_session(const char* refusal) const {
        Gate g = *this;
        g.no_session = refusal;
        g.session_with_step_up = true;
        return g;
    }
    constexpr Gate once_started() const {
        Gate g = *this;
        g.spent_on_success = true;
        return g;
    }
    constexpr Gate only_if(bool (*applies)()) const {
        Gate g = *this;
        g.step_up_applies = applies;
        return g;
    }
};

constexpr Gate open() { return Gate{}; }

constexpr Gate needs_session(const char* refusal) {
    Gate g;
    g.no_session = refusal;
    return g;
}

constexpr Gate needs_step_up(const char* refusal, std::optional<audit::EventType> event = std::nullopt) {
    Gate g;
    g.no_step_up = refusal;
    g.step_up_event = event;
    return g;
}

constexpr Gate operator|(Gate a, const Gate& b) {
    if (b.no_session) {
        a.no_session = b.no_session;
        a.session_with_step_up = b.session_with_step_up;
    }
    if (b.no_step_up) {
        a.no_step_up = b.no_step_up;
        a.step_up_event = b.step_up_event;
        a.spent_on_success = b.spent_on_success;
        a.step_up_applies = b.step_up_applies;
    }
    return a;
}

// Refusal texts shared by several rows.
inline constexpr const char* kNoSession = "No active session";
inline constexpr const char* kRevealStepUp = "WebAuthn verification required for reveal operations";
inline constexpr const char* kSettingsSession = "Active session required to change WebAuthn settings";
inline constexpr const char* kAddPasskeyStepUp =
    "WebAuthn verification required to add a passkey: approve it with a passkey you have, or give the backup "
    "key ('qavix setup --local --backup-key-file FILE')";
inline constexpr const char* kLocalSetupSession =
    "Session not active. Unlock via phone first ('qavix unlock --remote'), then run 'qavix setup --local'.";

// Whether a passkey is registered in either slot: replacing or adding one
// then needs an approval; a first setup needs none.
bool passkey_registered();
// setup_webauthn: a new phone passkey (and vault) replaces what a registered
// passkey guards only with that passkey's approval.
inline constexpr Gate kReplacePasskeyGate =
    needs_step_up(kAddPasskeyStepUp, audit::EventType::KeysInitialized).only_if(&passkey_registered).once_started();
// An unlock asked of a development daemon that has no passkey: only its start
// opens the development vault.
inline constexpr const char* kDevSessionByRestart =
    "Development mode: no passkey unlock brings the development session back; restart the daemon, which opens "
    "the development vault again with the development key";

}  // namespace qavix::handlers
