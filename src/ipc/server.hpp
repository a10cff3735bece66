// The local endpoint server: accepts clients of the same user and answers one
// JSON response line per request line.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "protocol/response.hpp"
#include "util/result.hpp"

namespace qavix::platform {
class Stream;
}

namespace qavix::ipc {

// Longest request line accepted, line feed excluded.
inline constexpr std::size_t kMaxRequestLine = 1024 * 1024;
// Bytes asked of the stream per read.
inline constexpr std::size_t kReadBufferSize = 8192;

// Answers one request line (line feed included).
using RequestHandler = std::function<boost::asio::awaitable<protocol::Response>(std::string_view)>;

// Listens on `path` and serves every permitted client on its own task. Runs
// until listening fails; the result is then the error text ("Address already
// in use (os error 98)", ...). Never returns success.
boost::asio::awaitable<Status> run_server(std::string path);
// The same with another request handler (tests).
boost::asio::awaitable<Status> run_server(std::string path, RequestHandler handler);

// Serves one connection until end of stream, a read error or a write error.
boost::asio::awaitable<void> handle_connection(std::unique_ptr<platform::Stream> stream, RequestHandler handler);

}  // namespace qavix::ipc
