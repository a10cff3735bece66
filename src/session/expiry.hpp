// Ends sessions whose time-to-live has run out, at once: the secrets, the
// master key and the token are wiped as by `clear`, so nothing outlives the
// session in memory or through methods that read the master key.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "session/session.hpp"

namespace qavix::session {

// Clears the store's session if it has expired; true when it did. Takes the
// store's lock itself.
boost::asio::awaitable<bool> expire_if_due(SessionStore& store);

// Runs for the life of the daemon: wakes when the session's time is up (and
// at least once a second, since a new session may end sooner) and expires it.
boost::asio::awaitable<void> watch_session_expiry();

}  // namespace qavix::session
