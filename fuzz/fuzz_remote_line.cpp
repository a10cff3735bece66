// One request line of the remote listener, answered with the listener's own
// rules (token, allow-list) in front of a dispatcher that decodes the request.
// Any answer is one JSON line, and whatever reaches the dispatcher is a method
// the allow-list permits.
#include <algorithm>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "json/value.hpp"
#include "protocol/request.hpp"
#include "remote/remote.hpp"
#include "support.hpp"

using namespace qavix;
namespace asio = boost::asio;

namespace {

remote::RemoteConfig config() {
    remote::RemoteConfig c;
    c.enabled = true;
    c.token = "fuzz-token";
    return c;
}

asio::awaitable<protocol::Response> dispatch(std::string text) {
    auto request = protocol::decode_request(text);
    if (!request) co_return protocol::Response::fail("Invalid request: " + request.error());
    static const remote::RemoteConfig kConfig = config();
    const auto& allowed = kConfig.allowed_methods;
    const std::string method(protocol::wire_name(request->method));
    if (std::find(allowed.begin(), allowed.end(), method) == allowed.end()) std::abort();
    co_return protocol::Response::ok();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The listener hands over one line with its line feed.
    std::string_view text = fuzzing::as_text(data, size);
    text = text.substr(0, text.find('\n') == std::string_view::npos ? text.size() : text.find('\n') + 1);
    static const remote::RemoteConfig kConfig = config();

    asio::io_context io;
    std::string answer;
    asio::co_spawn(io, remote::answer_line(Secret(text), kConfig, "127.0.0.1:40000", dispatch),
                   [&](std::exception_ptr e, remote::LineAnswer got) {
                       if (e) std::abort();
                       answer = std::move(got.line);
                   });
    io.run();
    if (answer.empty() || answer.back() != '\n') std::abort();
    auto parsed = json::parse(std::string_view(answer).substr(0, answer.size() - 1));
    if (!parsed || !parsed->is_object()) std::abort();
    return 0;
}
