// The unattended unlock of a server or a CI job: the vault opens at start-up
// with a master key exported by `qavix backup-key`, kept in a file.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "util/result.hpp"

namespace qavix::daemon {

// Reads the key from `path` (a regular file of the user's own that no one
// else can read, read once), opens the vault with it and installs a session
// without expiry. No passkey verification comes with it: reveal, backup and
// switching off the passkey settings still need one. Refused while the
// unlock switch says every unlock needs a passkey. The error is the start-up
// error text.
boost::asio::awaitable<Status> unlock_with_key_file(const std::filesystem::path& path);

}  // namespace qavix::daemon
