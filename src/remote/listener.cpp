#include "remote/listener.hpp"

namespace qavix::remote {

// Not built yet.
void start_remote_listener_if_enabled(const boost::asio::any_io_executor&) {}

}  // namespace qavix::remote
