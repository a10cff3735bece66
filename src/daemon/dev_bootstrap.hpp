// Development mode: the daemon starts with an unlocked session of its own.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/secret.hpp"
#include "util/result.hpp"

namespace qavix::daemon {

// Opens (or creates) the development vault and installs a never-expiring
// session holding its secrets. The error is the start-up error text.
boost::asio::awaitable<Status> bootstrap_dev_session();

}  // namespace qavix::daemon
