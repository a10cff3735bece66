// Whether the daemon has a home of its own to keep its files in.
#pragma once

#include "util/result.hpp"

namespace qavix::keystore {

// The home directory is the profile folder, else the private per-user
// runtime directory (the endpoint's rules), never a shared temporary folder.
// An error, naming why, when neither can be used; start-up refuses then.
Status check_home_dir();

}  // namespace qavix::keystore
