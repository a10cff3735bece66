// The client's side of the daemon connection: one request line out, one
// response line back, and the human-readable printing of responses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "platform/platform.hpp"
#include "util/result.hpp"

namespace qavix::cli {

// Compact JSON with the members of every object in ascending byte order of
// their keys: the form every request is sent in.
std::string request_text(const json::Value& request);

// Opens one connection, writes the request (a line feed is added), reads one
// line and parses it. The error is the message to print on standard error.
Result<json::Value> send_request(const json::Value& request);

// The same for a method that answers with several lines: `each` receives
// every line that carries a piece of output, and the final line is returned.
// A failure of `each` ends the exchange (and with it the connection).
Result<json::Value> stream_request(const json::Value& request,
                                   const std::function<Status(const json::Value&)>& each);

// The same for a method that takes the connection over after its first
// answer: the open connection and that answer.
struct OpenExchange {
    std::unique_ptr<platform::ClientConnection> conn;
    json::Value first;
};
Result<OpenExchange> open_exchange(const json::Value& request);

// Prints a response for the user and returns the process exit status the
// command ends with (1 on a failure response, the command's status for a
// `run` that exited non-zero, else 0).
int print_response(const json::Value& response, std::ostream& out, std::ostream& err);
int print_response(const json::Value& response);

// The command-line entry, for `main`: `args` excludes the program name.
int run_cli(const std::vector<std::string>& args);

}  // namespace qavix::cli
