// The token-protected TCP front end.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace qavix::remote {

// Loads H/.qavix/remote-config.json and, when it enables the listener,
// starts it as a background task on `ex`. Errors are logged, never fatal.
void start_remote_listener_if_enabled(const boost::asio::any_io_executor& ex);

}  // namespace qavix::remote
