#include "ipc/server.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "audit/audit.hpp"
#include "ipc/lines.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "util/log.hpp"
#include "util/secret.hpp"

namespace qavix::ipc {

namespace asio = boost::asio;

namespace {

std::string too_long_response() {
    return protocol::encode_response(protocol::Response::fail(
        "Request line too long (limit " + std::to_string(kMaxRequestLine) + " bytes)"));
}

// Runs the handler while watching the client: when it goes away first, the
// handler is cancelled (a running command is ended) and there is no answer.
asio::awaitable<std::optional<protocol::Response>> answer_while_connected(platform::Stream& stream,
                                                                         RequestHandler& handler,
                                                                         std::string_view line) {
    using namespace asio::experimental::awaitable_operators;
    std::variant<protocol::Response, std::monostate> done = co_await (handler(line) || platform::wait_closed(stream));
    std::optional<protocol::Response> answer;
    if (done.index() == 0) answer = std::move(std::get<0>(done));
    co_return answer;
}

}  // namespace

asio::awaitable<void> handle_connection(std::unique_ptr<platform::Stream> stream, RequestHandler handler) {
    // The bytes read carry secret values: this buffer wipes itself.
    Secret buf;
    buf.resize(kReadBufferSize);
    LineFramer framer(kMaxRequestLine, /*check_utf8=*/true);
    std::string line;
    for (;;) {
        switch (framer.next(line)) {
            case LineFramer::Next::NeedMore: {
                auto got = co_await stream->read_some(buf.data(), buf.size());
                if (!got) {
                    log::get("qavix_daemon::handlers")->error("Read error: {}", got.error());
                    stream->close();
                    co_return;
                }
                if (*got == 0) {
                    framer.end_of_stream();
                } else {
                    framer.feed(std::string_view(buf.data(), *got));
                }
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
        std::optional<protocol::Response> answered = co_await answer_while_connected(*stream, handler, line);
        if (!answered) {  // the client went away; its request was abandoned
            stream->close();
            co_return;
        }
        protocol::Response response = std::move(*answered);
        std::string text = protocol::encode_response(response);
        text.push_back('\n');
        Status written = co_await stream->write_all(text);
        if (!written) {
            log::get("qavix_daemon::handlers")->error("Write error: {}", written.error());
            stream->close();
            co_return;
        }
    }
}

asio::awaitable<Status> run_server(std::string path, RequestHandler handler) {
    auto ex = co_await asio::this_coro::executor;
    auto listener = platform::listen_endpoint(ex, path);
    if (!listener) co_return Err(listener.error());
    log::get("qavix_daemon::ipc")->info("Daemon listening on {}", path);
    for (;;) {
        auto conn = co_await (*listener)->accept();
        if (!conn) co_return Err(conn.error());
        audit::audit_log(audit::AuditEvent::make(audit::EventType::ClientConnect, audit::AuditResult::Success));
        std::unique_ptr<platform::Stream> stream = std::move(*conn);
        // One strand per connection: the handler and the watch on the client
        // never run at the same time.
        asio::co_spawn(asio::make_strand(ex), handle_connection(std::move(stream), handler), asio::detached);
    }
}

}  // namespace qavix::ipc
