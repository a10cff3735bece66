// The one entry from the transports to the handlers.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "handlers/handlers.hpp"
#include "protocol/response.hpp"

namespace qavix::handlers {

// Decodes one request text and runs its method's handler. Never fails as a
// whole: every failure is an error response. `emit` writes the lines that
// come before the final answer, for the methods that stream.
boost::asio::awaitable<protocol::Response> handle_request(std::string_view text, const Emit& emit = {});

// Completes when the client has gone away; never while it is there.
using ClientWatch = std::function<boost::asio::awaitable<void>()>;

// The same for a transport that can tell when its client has gone: a method
// that may wait long (a child process, a browser) is raced against `gone`
// and cancelled when the client goes first; the answer is then nullopt.
boost::asio::awaitable<std::optional<protocol::Response>> handle_request(std::string_view text, const Emit& emit,
                                                                         const ClientWatch& gone);

}  // namespace qavix::handlers
