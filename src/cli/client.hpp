// The client's side of the daemon connection: one typed request out, its
// answer line back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "platform/platform.hpp"
#include "platform/secret.hpp"
#include "protocol/request.hpp"
#include "util/result.hpp"

namespace qavix::cli {

// A copy of `v` with the members of every object in ascending byte order of
// their keys.
json::Value sorted(const json::Value& v);

// Whether `v` is there and is the JSON value true.
bool is_true(const json::Value* v);
// Whether an answer says "success": true.
bool succeeded(const json::Value& response);

// The line a request is sent as, without its line feed: the daemon's own
// encoding, compact and sorted. Parameters that are all optional and all
// absent are left out: {"method":"extend"}.
Secret request_text(const protocol::Request& request);

// Opens one connection, writes the request (a line feed is added), reads one
// line and parses it. The error is the message to print on standard error.
Result<json::Value> send_request(const protocol::Request& request);

// The two halves of send_request, for a caller that must be able to end the
// connection while the answer is awaited (ClientConnection::interrupt):
// connects and writes the request; reads and parses one answer line. With
// `command_running`, an end of stream says the daemon stopped meanwhile.
Result<std::unique_ptr<platform::ClientConnection>> connect_and_send(const protocol::Request& request);
Result<json::Value> read_response(platform::ClientConnection& conn, bool command_running);

// The same for a method that answers with several lines: `each` receives
// every line that carries a piece of output, and the final line is returned.
// A failure of `each` ends the exchange (and with it the connection).
Result<json::Value> stream_request(const protocol::Request& request,
                                   const std::function<Status(const json::Value&)>& each);

// The same for a method that takes the connection over after its first
// answer: the open connection and that answer.
struct OpenExchange {
    std::unique_ptr<platform::ClientConnection> conn;
    json::Value first;
};
Result<OpenExchange> open_exchange(const protocol::Request& request);

// The command-line entry, for `main`: `args` excludes the program name.
int run_cli(const std::vector<std::string>& args);

// `qavix mcp` is served by a layer above this one; the program that links
// it hands its entry over before run_cli.
struct Args;
using McpServer = int (*)(const Args&);
void set_mcp_server(McpServer serve);

}  // namespace qavix::cli
