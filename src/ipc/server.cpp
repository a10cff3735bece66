#include "ipc/server.hpp"

#include <atomic>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "audit/audit.hpp"
#include "ipc/lines.hpp"
#include "platform/crypto.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/secret.hpp"
#include "util/log.hpp"

namespace qavix::ipc {

namespace asio = boost::asio;

namespace {

std::string too_long_response() {
    return protocol::encode_response(protocol::Response::fail(
        "Request line too long (limit " + std::to_string(kMaxRequestLine) + " bytes)"));
}

// Writes one answer line. Its text may hold a revealed value: wiped once written.
asio::awaitable<Status> write_answer(platform::Stream& stream, const protocol::Response& r) {
    std::string text = protocol::encode_response_line(r);
    Status written = co_await stream.write_all(text);
    crypto::wipe(text);
    co_return written;
}

}  // namespace

WatchingHandler watched_always(RequestHandler handler) {
    return [handler = std::move(handler)](std::string_view line, const protocol::Emit& emit,
                                          const ClientWatch& gone) -> asio::awaitable<std::optional<protocol::Response>> {
        using namespace asio::experimental::awaitable_operators;
        auto done = co_await (handler(line, emit) || gone());
        if (done.index() == 0) co_return std::move(std::get<0>(done));
        co_return std::nullopt;
    };
}

asio::awaitable<void> handle_connection(std::unique_ptr<platform::Stream> stream, WatchingHandler handler,
                                        TaskGroup::Task* task) {
    // For the requests that may wait long: ends when the client goes away.
    const ClientWatch gone = [&stream]() { return platform::wait_closed(*stream); };
    // The bytes read carry secret values: the framer's buffer wipes itself.
    LineFramer framer(kMaxRequestLine, /*check_utf8=*/true);
    bool taken_over = false;
    protocol::Emit emit{
        // The lines before a streaming method's final answer.
        [&stream](const protocol::Response& r) -> asio::awaitable<Status> {
            co_return co_await write_answer(*stream, r);
        },
        // A method that speaks frames: only once no bytes after its request
        // line have been read, since those would be lost to it.
        [&stream, &framer, &taken_over]() -> platform::Stream* {
            if (framer.holds_bytes()) return nullptr;
            taken_over = true;
            return stream.get();
        },
        stream->peer_process(),
        std::nullopt};
    std::string_view line;  // into the framer, until it reads again
    for (;;) {
        switch (framer.next(line)) {
            case LineFramer::Next::NeedMore: {
                const std::span<char> room = framer.prepare(kReadBufferSize);
                auto got = co_await stream->read_some(room.data(), room.size());
                if (!got && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
                    stream->close();  // the server is shutting down
                    co_return;
                }
                if (!got) {
                    log::get("qavix_daemon::handlers")->error("Read error: {}", got.error());
                    stream->close();
                    co_return;
                }
                framer.commit(*got);
                if (*got == 0) framer.end_of_stream();
                continue;
            }
            case LineFramer::Next::TooLong: {
                // Stop buffering: answer once and end the connection.
                std::string text = too_long_response();
                text.push_back('\n');
                Status written = co_await stream->write_all(text);
                if (!written) log::get("qavix_daemon::handlers")->error("Write error: {}", written.error());
                stream->close();
                co_return;
            }
            case LineFramer::Next::NotUtf8:
                log::get("qavix_daemon::handlers")->error("Read error: stream did not contain valid UTF-8");
                stream->close();
                co_return;
            case LineFramer::Next::End:  // end of stream between requests
                stream->close();
                co_return;
            case LineFramer::Next::Line: break;
        }
        if (task) task->set_busy(true);
        std::optional<protocol::Response> answered = co_await handler(line, emit, gone);
        if (!answered || taken_over) {  // the client went away, or the method has said all it had to
            stream->close();
            co_return;
        }
        // As write_answer, without a coroutine of its own on this path.
        std::string text = protocol::encode_response_line(*answered);
        answered.reset();
        Status written = co_await stream->write_all(text);
        crypto::wipe(text);
        if (!written) {
            log::get("qavix_daemon::handlers")->error("Write error: {}", written.error());
            stream->close();
            co_return;
        }
        if (task) task->set_busy(false);
    }
}

struct Server::State {
    State(const asio::any_io_executor& ex, WatchingHandler h) : executor(ex), handler(std::move(h)), connections(ex), stop(ex) {
        stop.expires_at(asio::steady_timer::time_point::max());
    }
    asio::any_io_executor executor;
    WatchingHandler handler;
    TaskGroup connections;
    asio::steady_timer stop;  // cancelled by shut_down()
    std::atomic<bool> stopping{false};
};

namespace {

asio::awaitable<Status> accept_loop(std::shared_ptr<Server::State> state, platform::EndpointListener& listener) {
    for (;;) {
        auto conn = co_await listener.accept();
        if (!conn) co_return Err(conn.error());
        // The client's process and program, where the endpoint can tell.
        const auto pid = (*conn)->peer_process();
        const auto image = (*conn)->peer_image();
        audit::record(audit::EventType::ClientConnect, audit::AuditResult::Success,
                      {.client_pid = pid && *pid > 0 ? std::optional<std::uint64_t>(*pid) : std::nullopt,
                       .client_image = image ? std::optional<std::string_view>(*image) : std::nullopt});
        // One strand per connection: the handler and the watch on the client
        // never run at the same time.
        std::unique_ptr<platform::Stream> stream = std::move(*conn);
        const bool started =
            state->connections.spawn(asio::make_strand(state->executor), [&](TaskGroup::Task& task) {
                return handle_connection(std::move(stream), state->handler, &task);
            });
        if (!started) stream->close();
    }
}

asio::awaitable<void> wait_stop(asio::steady_timer& stop) {
    boost::system::error_code ec;
    co_await stop.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

Server::Server(const asio::any_io_executor& ex, WatchingHandler handler)
    : state_(std::make_shared<State>(ex, std::move(handler))) {}

Server::Server(const asio::any_io_executor& ex, RequestHandler handler)
    : Server(ex, watched_always(std::move(handler))) {}

Server::~Server() = default;

asio::awaitable<Status> Server::run(std::string path) {
    using namespace asio::experimental::awaitable_operators;
    auto listener = platform::listen_endpoint(state_->executor, path);
    if (!listener) co_return Err(listener.error());
    // The endpoint logs under "winpipe" on every system: one target name for
    // the same lines wherever the daemon runs.
    log::get("qavix_daemon::winpipe")->info("Daemon listening on {}", path);
    if (state_->stopping) co_return Status{};
    auto ended = co_await (accept_loop(state_, **listener) || wait_stop(state_->stop));
    // The endpoint goes away with the listener.
    listener->reset();
    if (ended.index() == 0) co_return std::get<0>(std::move(ended));
    co_return Status{};
}

asio::awaitable<void> Server::shut_down(std::chrono::steady_clock::duration grace) {
    std::shared_ptr<State> state = state_;
    state->stopping = true;
    // An expiry in the past, not a cancel: a wait that has not begun yet
    // (a signal during start-up) then ends at once instead of never.
    asio::post(state->stop.get_executor(),
               [state] { state->stop.expires_at(asio::steady_timer::time_point::min()); });
    state->connections.close();
    state->connections.cancel(/*idle_only=*/true);
    if (co_await state->connections.wait_empty(grace)) co_return;
    log::get("qavix_daemon::winpipe")->info("Ending {} request(s) still in flight", state->connections.size());
    state->connections.cancel();
    co_await state->connections.wait_empty(std::chrono::seconds(3));
}

asio::awaitable<Status> run_server(std::string path, RequestHandler handler) {
    auto ex = co_await asio::this_coro::executor;
    Server server(ex, std::move(handler));
    co_return co_await server.run(std::move(path));
}

}  // namespace qavix::ipc
