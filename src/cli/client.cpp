#include "cli/client.hpp"

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/secret_input.hpp"
#include "json/value.hpp"
#include "platform/platform.hpp"
#include "util/codec.hpp"

namespace qavix::cli {

// Stable, so a repeated key keeps its relative order.
json::Value sorted(const json::Value& v) {
    if (v.is_array()) {
        json::Array a;
        for (const auto& e : v.as_array()) a.push_back(sorted(e));
        return json::Value(std::move(a));
    }
    if (v.is_object()) {
        json::Object o;
        for (const auto& [k, m] : v.as_object()) o.emplace_back(k, sorted(m));
        std::stable_sort(o.begin(), o.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return json::Value(std::move(o));
    }
    return v;
}

bool is_true(const json::Value* v) { return v != nullptr && v->kind() == json::Value::Kind::Bool && v->as_bool(); }

bool succeeded(const json::Value& response) {
    return response.is_object() && is_true(response.find("success"));
}

Secret request_text(const protocol::Request& request) {
    Secret text;
    protocol::append_request_line(text, request);
    return text;
}

Result<std::unique_ptr<platform::ClientConnection>> connect_and_send(const protocol::Request& request) {
    Secret line = request_text(request);  // may carry secret values
    // The daemon would read a longer line only to refuse it and close, and
    // the client would see the connection reset halfway through writing.
    if (line.size() > protocol::kMaxRequestLine)
        return Err("Request line too long (limit " + std::to_string(protocol::kMaxRequestLine) +
                   " bytes): this request is " + std::to_string(line.size()) + " bytes; nothing was sent");
    line.push_back('\n');
    auto path = platform::endpoint_path();
    if (!path) {
        return Err("Cannot connect to daemon: " + path.error() +
                   ". Is qavix daemon running? Start with: qavix daemon");
    }
    auto conn = platform::connect_endpoint(*path);
    if (!conn) {
        return Err("Cannot connect to daemon at " + *path + ": " + conn.error() +
                   ". Is qavix daemon running? Start with: qavix daemon");
    }
    if (auto st = (*conn)->write_all(line.view()); !st) return Err("Failed to send request: " + st.error());
    return std::move(conn).value();
}

namespace {

// A notice beside the answer (a passkey added lately) is the user's: it goes
// to standard error, and the answer goes on without it.
void take_notice(json::Value& response) {
    if (!response.is_object()) return;
    auto& members = response.as_object();
    for (auto it = members.begin(); it != members.end(); ++it) {
        if (it->first != "notice") continue;
        if (it->second.is_string()) std::cerr << "qavix: " << shown(it->second.as_string()) << "\n";
        members.erase(it);
        return;
    }
}

// Whether the request runs a command: the connection then stays open while it
// runs, and ends unanswered when the daemon stops meanwhile.
bool runs_a_command(const protocol::Request& request) {
    return request.method == protocol::Method::Run || request.method == protocol::Method::RunStream;
}

}  // namespace

Result<json::Value> read_response(platform::ClientConnection& conn, bool command_running) {
    auto text = conn.read_line();
    if (command_running && (!text || text->empty()))
        return Err("Error: the daemon stopped while the command ran; its exit status is unknown");
    if (!text) return Err("Failed to read response: " + text.error());
    if (!is_valid_utf8(*text)) return Err("Failed to read response: stream did not contain valid UTF-8");
    auto value = json::parse(*text);
    if (!value) return Err("Invalid response: " + value.error());
    take_notice(*value);
    return std::move(value).value();
}

Result<json::Value> send_request(const protocol::Request& request) {
    auto conn = connect_and_send(request);
    if (!conn) return Err(conn.error());
    return read_response(**conn, runs_a_command(request));
}

Result<OpenExchange> open_exchange(const protocol::Request& request) {
    auto conn = connect_and_send(request);
    if (!conn) return Err(conn.error());
    auto first = read_response(**conn, false);
    if (!first) return Err(first.error());
    return OpenExchange{std::move(conn).value(), std::move(first).value()};
}

Result<json::Value> stream_request(const protocol::Request& request,
                                   const std::function<Status(const json::Value&)>& each) {
    auto conn = connect_and_send(request);
    if (!conn) return Err(conn.error());
    for (;;) {
        auto response = read_response(**conn, runs_a_command(request));
        if (!response) return response;
        const json::Value* data = succeeded(*response) ? response->find("data") : nullptr;
        // A piece of output or an audit record (or a note on one); anything
        // else is the final answer.
        const bool piece = data != nullptr && data->is_object() &&
                           (data->find("chunk") != nullptr || data->find("record") != nullptr ||
                            data->find("note") != nullptr);
        if (!piece) return response;
        if (Status st = each(*response); !st) return Err(st.error());
    }
}

}  // namespace qavix::cli
