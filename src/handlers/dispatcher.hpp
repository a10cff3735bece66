// The one entry from the transports to the handlers.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "protocol/response.hpp"

namespace qavix::handlers {

// Decodes one request text and runs its method's handler. Never fails as a
// whole: every failure is an error response.
boost::asio::awaitable<protocol::Response> handle_request(std::string_view text);

}  // namespace qavix::handlers
