// Development mode: the daemon starts with an unlocked session of its own.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/secret.hpp"
#include "util/result.hpp"

namespace qavix::daemon {

// The development master key: QAVIX_DEV_MASTER_KEY (base64 of 32 bytes)
// when set, else the key kept in D/dev-master.key. `created` tells whether
// the key was drawn just now (the file is written only when the vault is
// set up, so a refused start leaves nothing behind).
struct DevKey {
    Secret text;
    bool created = false;
};
Result<DevKey> dev_master_key();

// Opens (or creates) the development vault and installs a never-expiring
// session holding its secrets. The error is the start-up error text.
boost::asio::awaitable<Status> bootstrap_dev_session();

}  // namespace qavix::daemon
