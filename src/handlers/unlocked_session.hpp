// The common end of every passkey unlock: the vault is open, start the session.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/secret.hpp"
#include "protocol/response.hpp"
#include "util/bytes.hpp"

namespace qavix::handlers {

// Time-to-live of an unlocked session when the client names none.
inline constexpr std::uint64_t kDefaultUnlockTtl = 7200;

// Replaces the session with one holding `secrets` under a fresh token, keeps
// the master key and audits auth_success and session_start. Answers `count`.
// An unlock approves no step-up operation: each asks its own approval.
boost::asio::awaitable<protocol::Response> start_unlocked_session(SecretMap secrets, Secret master_key,
                                                                  std::uint64_t ttl);

}  // namespace qavix::handlers
