// The one entry from the transports to the handlers.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "handlers/handlers.hpp"
#include "protocol/response.hpp"

namespace qavix::handlers {

// Decodes one request text and runs its method's handler. Never fails as a
// whole: every failure is an error response. `emit` writes the lines that
// come before the final answer, for the methods that stream.
boost::asio::awaitable<protocol::Response> handle_request(std::string_view text, const Emit& emit = {});

}  // namespace qavix::handlers
