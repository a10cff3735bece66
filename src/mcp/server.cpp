// The server loop: one JSON-RPC message per line on standard input, answers
// on standard output. Each tool call runs on a thread of its own, so a ping
// or a cancellation is answered while a command runs.
#include "mcp/server.hpp"

#include <cstdio>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "cli/command_support.hpp"
#include "cli/options.hpp"
#include "json/value.hpp"
#include "mcp/tools.hpp"
#include "platform/platform.hpp"
#include "qavix_version.hpp"

namespace qavix::mcp {

namespace {

using json::Value;

// The protocol versions served; the first is what a client asking for
// another one is offered.
constexpr std::string_view kVersions[] = {"2025-11-25", "2025-06-18"};
// Since this version arguments that do not fit a tool's schema are a tool
// error the model can read, not a protocol error.
constexpr std::string_view kArgumentErrorsAsResults = "2025-11-25";

// Counted in bytes without the line feed: a line of exactly 4,194,304 bytes is still handled, one
// byte more is answered with an error.
constexpr std::size_t kMaxMessage = 4 * 1024 * 1024;
// Compared with the size of calls_, so a cancelled call counts until its thread has removed its
// entry.
constexpr std::size_t kMaxCalls = 32;
constexpr std::size_t kMaxClaimedName = 1024;

// The error codes JSON-RPC 2.0 reserves. The enum is unscoped so that its values convert to the
// int that error_message() takes.
enum Code { kParseError = -32700, kInvalidRequest = -32600, kMethodNotFound = -32601, kInvalidParams = -32602 };

// Callers pass a null id when the request's own id could not be read or was not acceptable.
Value error_message(const Value& id, int code, std::string message) {
    Value error = Value::object();
    error.set("code", code);
    error.set("message", std::move(message));
    Value m = Value::object();
    m.set("jsonrpc", "2.0");
    m.set("id", id);
    m.set("error", std::move(error));
    return m;
}

Value result_message(const Value& id, Value result) {
    Value m = Value::object();
    m.set("jsonrpc", "2.0");
    m.set("id", id);
    m.set("result", std::move(result));
    return m;
}

// A request id: a string or an integer.
bool valid_id(const Value& id) {
    return id.is_string() || id.kind() == Value::Kind::Int || id.kind() == Value::Kind::UInt;
}

// Reads and dispatches messages on the thread that calls run(); only tool calls leave it. That
// thread alone touches version_, client_name_ and workers_, so these have no lock. calls_ is
// shared with the workers under calls_mutex_, standard output under out_mutex_. Where both are
// held, calls_mutex_ is taken first, so send() must never take calls_mutex_.
class Server {
public:
    explicit Server(const Settings& settings) : settings_(settings) {}

    // Runs until standard input ends, then cancels and joins what is left. Only a line feed
    // completes a message; bytes after the last one are not handled.
    int run() {
        std::string line;
        bool too_long = false;
        for (;;) {
            const int c = std::getchar();
            if (c == EOF) break;
            if (c != '\n') {
                // Past the limit the bytes are read but not stored. This bounds memory and still
                // consumes the whole line, so the next message starts at its true beginning.
                if (line.size() < kMaxMessage) line.push_back(static_cast<char>(c));
                else too_long = true;
                continue;
            }
            // An overlong line is never parsed, so its id is unknown and the error carries null.
            // Blank lines, including a lone carriage return, are skipped without an answer.
            if (too_long) send(error_message(nullptr, kInvalidRequest, "Message longer than 4 MiB"));
            else if (line.find_first_not_of(" \t\r") != std::string::npos) handle(line);
            line.clear();
            too_long = false;
            reap();
        }
        // The client has gone: every command still running is ended.
        {
            // The lock must be released before the joins below: each worker takes calls_mutex_ to
            // remove its entry, and joining with it held would deadlock.
            std::lock_guard lock(calls_mutex_);
            for (auto& [id, call] : calls_) call->cancel();
        }
        // Workers use this object through a captured this, and destroying a thread that is still
        // joinable ends the process, so all are joined before run() returns.
        for (auto& w : workers_) w.thread.join();
        return 0;
    }

private:
    struct Worker {
        std::thread thread;
        // Shared with the thread, which sets it as its last step; reap() reads it to tell whether
        // a join will return at once.
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Called from the reader and from the workers. The text is built before locking; the write and
    // the flush share one lock, so that two answers cannot mix within a line.
    void send(const Value& message) {
        std::string text = json::to_compact(message);
        text.push_back('\n');
        std::lock_guard lock(out_mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

    // Checks the envelope from the outside in. The id comes first so that later errors can name
    // the request; a fault in a message without an id is in some cases dropped silently, since a
    // notification expects no answer.
    void handle(const std::string& line) {
        auto parsed = json::parse(line);
        if (!parsed) {
            send(error_message(nullptr, kParseError, "Parse error: " + parsed.error()));
            return;
        }
        const Value& m = *parsed;
        if (!m.is_object()) {
            send(error_message(nullptr, kInvalidRequest, "Invalid Request: a message is one JSON object"));
            return;
        }
        const Value* id = m.find("id");
        const Value* method = m.find("method");
        const Value* version = m.find("jsonrpc");
        const bool has_id = id != nullptr && valid_id(*id);
        if (id != nullptr && !has_id) {
            send(error_message(nullptr, kInvalidRequest, "Invalid Request: id must be a string or an integer"));
            return;
        }
        if (version == nullptr || !version->is_string() || version->as_string() != "2.0") {
            if (has_id) send(error_message(*id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\""));
            return;
        }
        if (method == nullptr) {
            // A response to a request we never sent, or nothing at all.
            if (m.find("result") == nullptr && m.find("error") == nullptr)
                send(error_message(has_id ? *id : Value(nullptr), kInvalidRequest, "Invalid Request: no method"));
            return;
        }
        if (!method->is_string()) {
            send(error_message(has_id ? *id : Value(nullptr), kInvalidRequest, "Invalid Request: method must be a string"));
            return;
        }
        const Value* params = m.find("params");
        if (params != nullptr && !params->is_object()) {
            if (has_id) send(error_message(*id, kInvalidParams, "Invalid params: params must be an object"));
            return;
        }
        // Static so that the reference p can bind to it without a copy when params is absent.
        static const Value kNoParams = Value::object();
        const Value& p = params ? *params : kNoParams;
        if (!has_id) {
            notification(method->as_string(), p);
            return;
        }
        request(*id, method->as_string(), p);
    }

    void notification(const std::string& method, const Value& params) {
        if (method == "notifications/cancelled") {
            const Value* target = params.find("requestId");
            if (target == nullptr || !valid_id(*target)) return;
            std::lock_guard lock(calls_mutex_);
            // The key is the id's JSON text, the same as in call(), so the number 1 and the string
            // "1" remain different calls. An id not found is ignored: the call may have finished
            // already. The entry stays in place, for the worker to erase.
            auto it = calls_.find(json::to_compact(*target));
            if (it != calls_.end()) it->second->cancel();
        }
        // notifications/initialized and any other notification need nothing.
    }

    // Everything but tools/call is answered here, before the next line is read. No earlier
    // initialize is demanded; until one arrives the defaults of version_ and client_name_ apply.
    void request(const Value& id, const std::string& method, const Value& params) {
        if (method == "initialize") return initialize(id, params);
        if (method == "ping") return send(result_message(id, Value::object()));
        if (method == "tools/list") return send(result_message(id, tool_list(settings_)));
        if (method == "tools/call") return call(id, params);
        send(error_message(id, kMethodNotFound, "Method not found: " + method));
    }

    void initialize(const Value& id, const Value& params) {
        const Value* asked = params.find("protocolVersion");
        if (asked == nullptr || !asked->is_string()) {
            send(error_message(id, kInvalidParams, "Invalid params: protocolVersion must be a string"));
            return;
        }
        // Starts from the preferred version and replaces it only on an exact match: asking for
        // "2025-06-18" yields that, asking for "2024-11-05" yields "2025-11-25".
        version_ = std::string(kVersions[0]);
        for (auto v : kVersions) {
            if (asked->as_string() == v) version_ = std::string(v);
        }
        // The client's name is optional; without a usable one client_name_ keeps its earlier
        // value.
        if (const Value* info = params.find("clientInfo"); info && info->is_object()) {
            if (const Value* name = info->find("name"); name && name->is_string())
                client_name_ = "mcp:" + name->as_string().substr(0, kMaxClaimedName);  // the daemon bounds it
        }
        Value tools = Value::object();
        // The tool list depends on settings_, which does not change while the server runs, so no
        // change notice is promised.
        tools.set("listChanged", false);
        Value capabilities = Value::object();
        capabilities.set("tools", std::move(tools));
        Value info = Value::object();
        info.set("name", "qavix");
        info.set("title", "Qavix secrets");
        info.set("version", kVersion);
        Value r = Value::object();
        r.set("protocolVersion", version_);
        r.set("capabilities", std::move(capabilities));
        r.set("serverInfo", std::move(info));
        r.set("instructions",
              "Use secrets without seeing them: write $env[NAME] in a `run` command (or name secrets in `exec`'s "
              "env) and the daemon substitutes the value; output comes back masked. `list_secrets` shows the "
              "names you may use, `status` whether the vault is unlocked. You cannot unlock, reveal or change "
              "anything: when no session is active, ask the user to run `qavix unlock`.");
        send(result_message(id, std::move(r)));
    }

    // Validates on the reader thread, registers the call, then starts its worker. A refusal at any
    // step is answered at once and starts no thread.
    void call(const Value& id, const Value& params) {
        const Value* name = params.find("name");
        if (name == nullptr || !name->is_string()) {
            send(error_message(id, kInvalidParams, "Invalid params: name must be a string"));
            return;
        }
        const std::string tool = name->as_string();
        if (!has_tool(settings_, tool)) {
            send(error_message(id, kInvalidParams, "Unknown tool: " + tool));
            return;
        }
        static const Value kNoArguments = Value::object();
        const Value* given = params.find("arguments");
        const Value& arguments = given ? *given : kNoArguments;
        if (auto wrong = check_arguments(tool, arguments)) {
            std::string message = "Invalid arguments for tool " + tool + ": " + *wrong;
            // An equality test, not "this version or later": a newer entry in kVersions would get
            // the protocol error unless this condition is extended too.
            if (version_ == kArgumentErrorsAsResults) {
                Value block = Value::object();
                block.set("type", "text");
                block.set("text", message);
                Value content = Value::array();
                content.as_array().push_back(std::move(block));
                Value r = Value::object();
                r.set("content", std::move(content));
                r.set("isError", true);
                send(result_message(id, std::move(r)));
            } else {
                send(error_message(id, kInvalidParams, std::move(message)));
            }
            return;
        }
        const std::string key = json::to_compact(id);
        auto handle = std::make_shared<Call>();
        {
            // The entry is made before the thread starts. A cancellation on the very next line
            // therefore finds it, and the worker cannot try to erase it before it exists. With 31
            // calls registered another is accepted; with 32 it is refused.
            std::lock_guard lock(calls_mutex_);
            if (calls_.contains(key)) {
                send(error_message(id, kInvalidRequest, "Invalid Request: a call with this id is running"));
                return;
            }
            if (calls_.size() >= kMaxCalls) {
                send(error_message(id, kInvalidRequest, "Too many calls at once"));
                return;
            }
            calls_.emplace(key, handle);
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Captures copies because id and arguments refer into the parsed message, which is gone
        // once handle() returns, and because a later initialize may change client_name_ while the
        // call runs.
        workers_.push_back(Worker{std::thread([this, id, key, tool, arguments, handle, done, client = client_name_] {
                                      Value result = call_tool(settings_, client, tool, arguments, *handle);
                                      // A cancelled call gets no answer.
                                      if (!handle->cancelled()) send(result_message(id, std::move(result)));
                                      {
                                          std::lock_guard lock(calls_mutex_);
                                          calls_.erase(key);
                                      }
                                      *done = true;
                                  }),
                                  done});
    }

    // Joins finished workers without waiting for running ones. It runs after each line read, so a
    // finished thread may stay in the list until the next line or the end of input.
    void reap() {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (*it->done) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Not modified after construction, which lets the workers read it without a lock.
    Settings settings_;
    std::mutex out_mutex_;
    std::string version_ = std::string(kVersions[0]);
    std::string client_name_ = "mcp:unknown";
    std::mutex calls_mutex_;
    // The calls in progress, by the compact JSON of their id. The handle is shared with the
    // worker, which keeps it alive after the entry is erased.
    std::map<std::string, std::shared_ptr<Call>> calls_;
    std::list<Worker> workers_;
};

}  // namespace

// Blocks until standard input ends. The output settings come first because run() may write an
// answer as soon as it starts.
int serve(const Settings& settings) {
    platform::ignore_write_signals();
    platform::set_binary_output();  // one line feed ends a message, on every system
    Server server(settings);
    return server.run();
}

int serve_command(const cli::Args& a) {
    Settings s;
    for (const auto& [option, value] : a.options) {
        if (option == "--allow" || option == "--allow-prefix") {
            // Created at the first of either option and then added to, so "--allow A
            // --allow-prefix B_ --allow C" gives the names A and C and the prefix B_. With neither
            // option s.allow stays unset, which is distinct from an empty list.
            if (!s.allow) s.allow.emplace();
            (option == "--allow" ? s.allow->names : s.allow->prefixes).push_back(value);
        }
    }
    // Without the option the default in Settings stands.
    if (auto max = a.count("--max-output")) {
        if (*max == 0) return cli::usage_error("mcp", "--max-output must be at least 1");
        s.max_output = static_cast<std::size_t>(*max);
    }
    s.exec = !a.has("--no-exec");
    const auto here = cli::current_folder();
    if (!here) return 1;
    s.working_dir = *here;
    return serve(s);
}

}  // namespace qavix::mcp
