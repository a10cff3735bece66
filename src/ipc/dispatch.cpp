// The daemon's endpoint server answers with the request dispatcher. Kept apart
// from the server so the server links without the handlers.
#include "handlers/dispatcher.hpp"
#include "ipc/server.hpp"

namespace qavix::ipc {

namespace {

boost::asio::awaitable<protocol::Response> dispatch(std::string_view line) {
    return handlers::handle_request(line);
}

}  // namespace

boost::asio::awaitable<Status> run_server(std::string path) {
    RequestHandler handler = dispatch;
    co_return co_await run_server(std::move(path), std::move(handler));
}

}  // namespace qavix::ipc
