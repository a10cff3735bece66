// The local endpoint server: accepts clients of the same user and answers one
// JSON response line per request line (several for a streaming method).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "protocol/request.hpp"
#include "protocol/response.hpp"
#include "util/result.hpp"
#include "util/task_group.hpp"

namespace qavix::platform {
class Stream;
}

namespace qavix::ipc {

// Longest request line accepted, line feed excluded.
inline constexpr std::size_t kMaxRequestLine = protocol::kMaxRequestLine;
// Bytes asked of the stream per read.
inline constexpr std::size_t kReadBufferSize = 8192;

// Answers one request line (line feed included). Methods that answer with
// several lines write the earlier ones through the Emit.
using RequestHandler =
    std::function<boost::asio::awaitable<protocol::Response>(std::string_view, const protocol::Emit&)>;

// Completes when the client has gone away; never while it is there.
using ClientWatch = std::function<boost::asio::awaitable<void>()>;

// A handler that decides itself which requests to race against the client's
// leaving (watching costs a registration with the reactor per request, so
// only requests that may wait long are worth it). Nullopt: the client went
// away first and gets no answer.
using WatchingHandler = std::function<boost::asio::awaitable<std::optional<protocol::Response>>(
    std::string_view, const protocol::Emit&, const ClientWatch&)>;

// `handler` raced against the client's leaving for every request.
WatchingHandler watched_always(RequestHandler handler);

// The endpoint server: every permitted client is served on a task of its own.
class Server {
public:
    Server(const boost::asio::any_io_executor& ex, WatchingHandler handler);
    Server(const boost::asio::any_io_executor& ex, RequestHandler handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on `path` until shut_down() (then success) or until listening
    // fails (then the error text: "Address already in use (os error 98)", ...).
    boost::asio::awaitable<Status> run(std::string path);

    // Stops accepting and removes the endpoint, ends idle connections at once,
    // gives requests in flight `grace` to finish, then ends them (a running
    // command with its whole process group). Completes when every connection
    // has ended.
    boost::asio::awaitable<void> shut_down(std::chrono::steady_clock::duration grace);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The daemon's handler: the request dispatcher (dispatch.cpp).
WatchingHandler dispatcher();

// Serves on `path` with `handler` until listening fails; never shut down.
boost::asio::awaitable<Status> run_server(std::string path, RequestHandler handler);

// Serves one connection until end of stream, a read error or a write error.
// `task`, when given, is told while a request is being answered.
boost::asio::awaitable<void> handle_connection(std::unique_ptr<platform::Stream> stream, WatchingHandler handler,
                                               TaskGroup::Task* task = nullptr);

}  // namespace qavix::ipc
