/*
 * Describes the tools an MCP client may call, checks the arguments of a call, and carries it out
 * by asking the daemon over a client connection. A call is meant to pass has_tool and
 * check_arguments before call_tool, since exec reads list and object elements as strings without
 * checking them again. The open connection is attached to the shared Call, so that another thread
 * can interrupt it, and detached before it is destroyed. Failures come back as ordinary results
 * with isError set, so the agent can read them. An allow-list is applied here and also sent with
 * run and exec requests.
 */
#include "mcp/tools.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "cli/client.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"
#include "protocol/frames.hpp"
#include "protocol/request.hpp"

namespace qavix::mcp {

namespace {

using json::Value;
using protocol::Method;

// Used both when the daemon refuses for want of a session and when status finds none, so the agent
// reads the same instruction either way.
constexpr std::string_view kUnlockHint =
    "No active session. Ask the user to run `qavix unlock` in a terminal; no tool can unlock the vault.";

// ---- descriptions ----

Value string_property(std::string_view description) {
    Value p = Value::object();
    p.set("type", "string");
    p.set("description", description);
    return p;
}

// An array of strings, or an object of string values.
Value of_strings(std::string_view type, std::string_view member, std::string_view description) {
    Value p = Value::object();
    p.set("type", type);
    // `member` is the schema keyword that holds the element type: "items" for an array,
    // "additionalProperties" for an object.
    Value item = Value::object();
    item.set("type", "string");
    p.set(std::string(member), std::move(item));
    p.set("description", description);
    return p;
}

// `required` is left out when empty. Closing the object to other members matches check_arguments,
// which refuses unknown names.
Value schema(Value properties, std::vector<std::string> required) {
    Value s = Value::object();
    s.set("type", "object");
    s.set("properties", std::move(properties));
    if (!required.empty()) s.set("required", Value::from_strings(required));
    s.set("additionalProperties", false);
    return s;
}

// One flag drives both hints: list_secrets and status pass true and are marked closed-world, while
// run and exec pass false because a command may change or reach anything.
Value tool(std::string_view name, std::string_view title, std::string_view description, Value input,
           bool read_only) {
    Value t = Value::object();
    t.set("name", name);
    t.set("title", title);
    t.set("description", description);
    t.set("inputSchema", std::move(input));
    Value hints = Value::object();
    hints.set("title", title);
    hints.set("readOnlyHint", read_only);
    hints.set("openWorldHint", !read_only);
    t.set("annotations", std::move(hints));
    return t;
}

// The properties of each tool: name -> JSON type ("string", "array" of
// strings, "object" of strings).
struct Property {
    std::string_view name;
    std::string_view type;
    bool required;
};
// What check_arguments goes by. It restates the schemas built in tool_list, so a property added in
// one place must be added in the other, or clients are told of an argument that is then refused.
struct ToolShape {
    std::string_view name;
    std::vector<Property> properties;
};

// Built on the first call and initialised once even if threads race for it. The exec entry is
// present whatever the settings say; has_tool is what hides it.
const std::vector<ToolShape>& shapes() {
    static const std::vector<ToolShape> s = {
        {"list_secrets", {}},
        {"status", {}},
        {"run", {{"command", "string", true}, {"working_dir", "string", false}}},
        {"exec",
         {{"program", "string", true},
          {"args", "array", false},
          {"env", "object", false},
          {"working_dir", "string", false},
          {"stdin", "string", false}}},
    };
    return s;
}

// ---- results ----

Value tool_result(std::string text, bool is_error, std::optional<Value> structured = std::nullopt) {
    // The text goes into a single content block; `structured` gives the same facts as fields for
    // clients that read them.
    Value block = Value::object();
    block.set("type", "text");
    block.set("text", std::move(text));
    Value content = Value::array();
    content.as_array().push_back(std::move(block));
    Value r = Value::object();
    r.set("content", std::move(content));
    // Failures pass nothing here, so the member is absent rather than null.
    if (structured) r.set("structuredContent", std::move(*structured));
    r.set("isError", is_error);
    return r;
}

Value failure(std::string text) { return tool_result(std::move(text), true); }

// The daemon's refusal, with what the agent can do about it.
Value daemon_failure(const Value& answer) {
    const Value* error = answer.find("error");
    std::string text = error && error->is_string() ? error->as_string() : "Unknown error";
    // The refusal is recognised by its wording. If the daemon worded it differently, its text
    // would still reach the agent but without the hint.
    if (text.find("No active session") != std::string::npos) text = std::string(kUnlockHint) + " (" + text + ")";
    return failure(std::move(text));
}

// Gives nullptr when "data" is missing, is not an object or lacks the member, so callers need a
// single null check.
const Value* data_member(const Value& answer, std::string_view name) {
    const Value* data = answer.find("data");
    return data && data->is_object() ? data->find(name) : nullptr;
}

// A missing member or another kind of value gives `otherwise`, which the caller picks to suit: -1
// for an exit code, 0 for the time left.
std::int64_t integer(const Value* v, std::int64_t otherwise) {
    if (v == nullptr) return otherwise;
    if (v->kind() == Value::Kind::Int) return v->as_int();
    if (v->kind() == Value::Kind::UInt) return static_cast<std::int64_t>(v->as_uint());
    return otherwise;
}

// `text` cut to at most `limit` bytes at a character boundary; `whole` is
// the size before any cut.
struct Cut {
    std::string text;
    std::size_t whole = 0;
    bool cut = false;
};
Cut cut_to(std::string text, std::size_t limit) {
    Cut c;
    c.whole = text.size();
    if (text.size() > limit) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so n steps back until the first
        // dropped byte starts one. With limit 4 and "abcé" (5 bytes), text[4] is the second byte
        // of é, n becomes 3 and "abc" is kept. text[limit] exists because the text is longer than
        // the limit.
        std::size_t n = limit;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
        text.resize(n);
        c.cut = true;
    }
    c.text = std::move(text);
    return c;
}

// Added after the cut, so the final text may exceed the limit by the length of this note and the
// exit code line.
std::string cut_note(std::size_t limit, std::size_t whole) {
    return "\n[qavix: output cut at " + std::to_string(limit) + " bytes (--max-output); it was " +
           std::to_string(whole) + " bytes, masked]";
}

// Given before a request is sent, which is why the message can say that nothing was run.
Value refused(const std::string& name, const protocol::AllowList& allow) {
    return failure("Refused: " + name + " is not on this server's allow-list (" + allow.describe() +
                   "); nothing was run. list_secrets shows the names you may use.");
}

// Without an allow-list both optionals stay unset, rather than being set to empty vectors.
void set_allow(const Settings& s, std::optional<std::vector<std::string>>& names,
               std::optional<std::vector<std::string>>& prefixes) {
    if (!s.allow) return;
    names = s.allow->names;
    prefixes = s.allow->prefixes;
}

// An empty string that was given is returned as it is; `otherwise` stands in for a missing member
// or one that is not a string.
std::string text_member(const Value& args, std::string_view name, const std::string& otherwise) {
    const Value* v = args.find(name);
    return v && v->is_string() ? v->as_string() : otherwise;
}

// One request and its answer on a connection the call can end.
Result<std::unique_ptr<platform::ClientConnection>> open(Call& call, const protocol::Request& request) {
    auto conn = cli::connect_and_send(request);
    if (!conn) return Err(conn.error());
    // A cancel during connecting finds no connection to interrupt and just sets the flag. attach
    // sees the flag, and the connection is dropped on return.
    if (!call.attach(conn->get())) return Err("cancelled");
    return std::move(conn).value();
}

Result<Value> exchange(Call& call, const protocol::Request& request, bool command_running) {
    auto conn = open(call, request);
    if (!conn) return Err(conn.error());
    auto answer = cli::read_response(**conn, command_running);
    // Must come before `conn` is destroyed at the return, or a late cancel would interrupt a
    // connection that is gone. The flag is read afterwards so that "cancelled" replaces the read
    // error an interrupt causes, and even an answer that arrived in full.
    call.detach();
    if (call.cancelled()) return Err("cancelled");
    return answer;
}

// ---- the tools ----

Value list_secrets(const Settings& s, Call& call) {
    auto answer = exchange(call, {Method::List, protocol::NoParams{}}, false);
    if (!answer) return failure(answer.error());
    if (!cli::succeeded(*answer)) return daemon_failure(*answer);
    // The List request carries no allow-list, so the daemon's names are filtered here. Entries
    // that are not strings are skipped.
    std::vector<std::string> names;
    if (const Value* list = data_member(*answer, "names"); list && list->is_array()) {
        for (const auto& n : list->as_array()) {
            if (n.is_string() && (!s.allow || s.allow->allows(n.as_string()))) names.push_back(n.as_string());
        }
    }
    std::string text;
    if (names.empty()) {
        text = "No secrets you may use.";
    } else {
        text = "Secrets you may use as $env[NAME] in run, or by NAME in exec's env:";
        for (const auto& n : names) text += "\n" + n;
    }
    Value structured = Value::object();
    structured.set("names", Value::from_strings(names));
    return tool_result(std::move(text), false, std::move(structured));
}

Value status(Call& call) {
    auto answer = exchange(call, {Method::Status, protocol::NoParams{}}, false);
    if (!answer) return failure(answer.error());
    if (!cli::succeeded(*answer)) return daemon_failure(*answer);
    const Value* active = data_member(*answer, "active");
    const bool is_active = cli::is_true(active);
    const std::int64_t remaining = integer(data_member(*answer, "remaining"), 0);
    // remaining_seconds goes out as the daemon gave it, negative meaning no expiry, or 0 when it
    // was missing.
    Value structured = Value::object();
    structured.set("active", is_active);
    structured.set("remaining_seconds", remaining);
    std::string text;
    if (!is_active) {
        // An inactive session is an answer, not an error: isError stays false and the hint becomes
        // the text.
        text = std::string(kUnlockHint);
    } else if (remaining < 0) {
        text = "Session active (no expiry)";
    } else {
        // Seconds are dropped, not rounded: 5430 gives "1h 30m left" and 59 gives "0h 0m left".
        text = "Session active: " + std::to_string(remaining / 3600) + "h " + std::to_string((remaining % 3600) / 60) +
               "m left";
    }
    return tool_result(std::move(text), false, std::move(structured));
}

// Sends the command with its placeholders still in it. The daemon substitutes the secrets and
// returns the output already masked, so no value passes through here unmasked by design.
Value run(const Settings& s, const std::string& client, const Value& args, Call& call) {
    protocol::RunParams p;
    p.command = text_member(args, "command", "");
    p.working_dir = text_member(args, "working_dir", s.working_dir);
    p.client_name = client;
    p.attributes = platform::caller_attributes();
    set_allow(s, p.allow, p.allow_prefixes);
    if (s.allow) {
        // Placeholders for values and for files both count, and the first name outside the list
        // ends the call.
        if (auto name = protocol::first_refused(*s.allow, protocol::placeholder_names(p.command, protocol::Placeholders::ValuesAndFiles)))
            return refused(*name, *s.allow);
    }
    auto answer = exchange(call, {Method::Run, std::move(p)}, true);
    if (!answer) return failure(answer.error());
    if (!cli::succeeded(*answer)) return daemon_failure(*answer);
    // A missing exit code becomes -1, which the last line then reports as an error.
    const std::int64_t exit_code = integer(data_member(*answer, "exit_code"), -1);
    const Value* output = data_member(*answer, "output");
    Cut out = cut_to(output && output->is_string() ? output->as_string() : std::string(), s.max_output);
    // A copy, because the structured result takes out.text by move further down.
    std::string text = out.text;
    if (out.cut) text += cut_note(s.max_output, out.whole);
    text += "\n[exit code " + std::to_string(exit_code) + "]";
    Value structured = Value::object();
    structured.set("exit_code", exit_code);
    structured.set("output", std::move(out.text));
    structured.set("truncated", out.cut);
    // isError follows the exit code, so a command that uses 1 for "nothing found", as grep does,
    // is flagged as an error with its output still attached.
    return tool_result(std::move(text), exit_code != 0, std::move(structured));
}

// What a program wrote on one stream: the first bytes up to the limit, and
// how many there were.
struct Collected {
    std::string bytes;
    // Counts dropped bytes too, so the note can give the full size while the memory held stays
    // bounded.
    std::size_t total = 0;
    void add(std::string_view piece, std::size_t limit) {
        total += piece.size();
        // A few bytes beyond the limit, so the cut can find a character boundary.
        const std::size_t room = limit + 4 > bytes.size() ? limit + 4 - bytes.size() : 0;
        // With limit 10 and 12 bytes held, room is 2: a piece of 5 adds 2 bytes, and total still
        // grows by 5. Once 14 are held, room is 0 instead of wrapping below zero.
        bytes.append(piece.substr(0, std::min(room, piece.size())));
    }
};

// Works in two phases on one connection: the request and the daemon's first answer, then frames
// until the program's exit status arrives. The program is looked up here, on this process's own
// PATH, before the daemon is contacted.
Value exec(const Settings& s, const std::string& client, const Value& args, Call& call) {
    const std::string name = text_member(args, "program", "");
    protocol::ExecParams p;
    // args[0] is the name as the agent gave it, while p.program later holds the path found. Being
    // in this list, the name also goes through the placeholder check below.
    p.args.push_back(name);
    if (const Value* list = args.find("args"); list && list->is_array()) {
        // as_string relies on check_arguments having refused elements that are not strings.
        for (const auto& a : list->as_array()) p.args.push_back(a.as_string());
    }
    for (const auto& a : p.args) {
        if (!protocol::placeholder_names(a).empty())
            return failure("Refused: $env[NAME] in an argument would be readable by every local user (ps); "
                           "pass the secret in env as {\"VAR\": \"NAME\"}");
    }
    if (const Value* env = args.find("env"); env && env->is_object()) {
        for (const auto& [var, secret] : env->as_object()) {
            if (s.allow && !s.allow->allows(secret.as_string())) return refused(secret.as_string(), *s.allow);
            // The agent gives a secret's name, not its value: {"TOKEN": "DB"} becomes TOKEN set to
            // $env[DB], left for the daemon to fill in.
            p.inject[var] = Secret("$env[" + secret.as_string() + "]");
        }
    }
    p.working_dir = text_member(args, "working_dir", s.working_dir);
    // The fixed folders serve when no PATH is found in the environment.
    const auto search_path = platform::env("PATH");
    auto program = platform::find_program(name, search_path.value_or("/usr/local/bin:/usr/bin:/bin"));
    if (!program) return failure("exec: " + name + ": " + (program.error() == "not found" ? "command not found" : program.error()));
    p.program = std::move(program).value();
    // This server's own environment goes along as plain entries; the secrets travel apart, as
    // placeholders in p.inject.
    p.env = platform::environment_entries();
    p.attributes = platform::caller_attributes();
    p.client_name = client;
    set_allow(s, p.allow, p.allow_prefixes);

    // open rather than exchange, because the connection must stay attached after the first answer
    // for the frames that follow.
    auto conn = open(call, {Method::Exec, std::move(p)});
    if (!conn) return failure(conn.error());
    auto first = cli::read_response(**conn, false);
    if (!first || !cli::succeeded(*first)) {
        // The flag is checked before the error is looked at, since an interrupted read also ends
        // up here as a failure.
        call.detach();
        if (call.cancelled()) return failure("cancelled");
        return first ? daemon_failure(*first) : failure(first.error());
    }
    // Pipes only: the input given (within the credit the daemon starts
    // with), then its end.
    std::string frames;
    // No input is sent after this one write, so it has to fit the initial credit; a longer text is
    // cut there.
    const std::string input = text_member(args, "stdin", "");
    if (!input.empty()) {
        protocol::append_frame(frames, protocol::FrameType::Stdin,
                               std::string_view(input).substr(0, protocol::kInitialCredit));
    }
    // Sent with or without input, to tell the daemon that no more will come.
    protocol::append_frame(frames, protocol::FrameType::StdinEnd, {});
    (void)(*conn)->write_all(frames);

    Collected out, err;
    // Empty until an Exit frame with a readable number arrives, which tells a real status of 0
    // from a lost connection. The number is read back as signed, so 0xFFFFFFFF becomes -1.
    std::optional<std::int32_t> exit_code;
    protocol::FrameReader reader;
    // Reading the first answer may have taken in the start of the frames as well. Those bytes are
    // used before the connection is read again, or they would be lost.
    std::string pending = (*conn)->take_buffered();
    std::string chunk(65536, '\0');
    bool broken = false;
    while (!exit_code && !broken) {
        if (pending.empty()) {
            auto n = (*conn)->read_some(chunk.data(), chunk.size());
            // A failed read, a closed connection and an interrupt by cancel all leave the loop
            // here, without an exit code.
            if (!n || *n == 0) break;
            pending.assign(chunk.data(), *n);
        }
        reader.feed(pending);
        protocol::Frame frame;
        // A chunk may hold several frames or part of one, so the reader is drained until it needs
        // more. Output that follows Exit in the same chunk is still collected, but nothing further
        // is read.
        for (;;) {
            const auto next = reader.next(frame);
            if (next == protocol::FrameReader::Next::NeedMore) break;
            if (next == protocol::FrameReader::Next::Bad) {
                broken = true;
                break;
            }
            if (frame.type == protocol::FrameType::Stdout) out.add(frame.payload, s.max_output);
            else if (frame.type == protocol::FrameType::Stderr) err.add(frame.payload, s.max_output);
            else if (frame.type == protocol::FrameType::Exit && frame.u32())
                exit_code = static_cast<std::int32_t>(*frame.u32());
        }
        // Empty again, so the next turn reads from the connection.
        pending.clear();
    }
    call.detach();
    // Tested before the exit code, since a cancelled call usually has none and would otherwise be
    // blamed on the daemon.
    if (call.cancelled()) return failure("cancelled");
    if (!exit_code) return failure("the daemon stopped while the program ran; its exit status is unknown");

    // The two streams share one limit and stdout goes first. With a limit of 100, 70 bytes of
    // stdout leave 30 for stderr. cut_to never returns more than its limit, so the subtraction
    // below cannot wrap.
    Cut o = cut_to(platform::output_text(std::move(out.bytes)), s.max_output);
    const std::size_t left = s.max_output - o.text.size();
    Cut e = cut_to(platform::output_text(std::move(err.bytes)), left);
    // The raw totals are compared as well, because cut_to sees the converted text of what was kept
    // and not all that was written.
    const bool cut = o.cut || e.cut || out.total > s.max_output || err.total > left;
    std::string text = o.text;
    if (!e.text.empty()) text += "\n[stderr]\n" + e.text;
    if (cut) text += cut_note(s.max_output, out.total + err.total);
    text += "\n[exit code " + std::to_string(*exit_code) + "]";
    Value structured = Value::object();
    structured.set("exit_code", static_cast<std::int64_t>(*exit_code));
    structured.set("stdout", std::move(o.text));
    structured.set("stderr", std::move(e.text));
    structured.set("truncated", cut);
    return tool_result(std::move(text), *exit_code != 0, std::move(structured));
}

}  // namespace

// The flag and the connection change under one mutex: either attach sees the flag and refuses, or
// this finds the connection and interrupts it. Holding the lock during interrupt makes detach
// wait, so the connection cannot be destroyed meanwhile.
void Call::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (conn_ != nullptr) conn_->interrupt();
}

// Keeps a plain pointer and takes no ownership; whoever attaches must detach before the connection
// is destroyed.
bool Call::attach(platform::ClientConnection* conn) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    conn_ = conn;
    return true;
}

// Leaves cancelled_ alone, so a caller can still ask afterwards why its read ended.
void Call::detach() {
    std::lock_guard lock(mutex_);
    conn_ = nullptr;
}

json::Value tool_list(const Settings& settings) {
    Value tools = Value::array();
    // Refers to the array inside `tools`, so entries must be added before `tools` is moved into
    // the result.
    auto& list = tools.as_array();
    list.push_back(tool("list_secrets", "List secret names",
                        "The names of the secrets this server lets you use (never a value).",
                        schema(Value::object(), {}), true));
    list.push_back(tool("status", "Session status",
                        "Whether the user's vault session is active and how long it has left. When it is not, "
                        "ask the user to run `qavix unlock`.",
                        schema(Value::object(), {}), true));
    Value run_props = Value::object();
    run_props.set("command", string_property("A shell command; $env[NAME] stands for secret NAME, which the daemon "
                                              "substitutes. Output comes back with every secret value masked."));
    run_props.set("working_dir", string_property("The folder to run in (default: where the server started)"));
    list.push_back(tool("run", "Run a command with secrets",
                        "Runs a shell command in which $env[NAME] placeholders stand for secrets. Returns the exit "
                        "code and the output (stdout, then stderr), with every secret value replaced by "
                        "[REDACTED:NAME].",
                        schema(std::move(run_props), {"command"}), false));
    // has_tool reads the same setting, so a tool left out here is also reported as not offered.
    if (settings.exec) {
        Value exec_props = Value::object();
        exec_props.set("program", string_property("The program, found on PATH or given as a path"));
        exec_props.set("args", of_strings("array", "items", "Its arguments, exactly (no shell); they may not hold $env[NAME]"));
        exec_props.set("env", of_strings("object", "additionalProperties",
                                         "Variables to set from secrets, {\"VAR\": \"SECRET_NAME\"}"));
        exec_props.set("working_dir", string_property("The folder to run in (default: where the server started)"));
        exec_props.set("stdin", string_property("Text given to the program as its standard input, up to 256 KiB (default: none)"));
        list.push_back(tool("exec", "Run a program with secrets in its environment",
                            "Starts a program with exactly the given arguments and the named secrets in its "
                            "environment. Returns the exit code, stdout and stderr apart, every secret value "
                            "masked.",
                            schema(std::move(exec_props), {"program"}), false));
    }
    Value r = Value::object();
    r.set("tools", std::move(tools));
    return r;
}

// exec is answered first because shapes() lists it even when it is switched off.
bool has_tool(const Settings& settings, const std::string& name) {
    if (name == "exec") return settings.exec;
    return std::any_of(shapes().begin(), shapes().end(), [&](const ToolShape& t) { return t.name == name; });
}

// Gives the first misfit found, or nullopt when the arguments fit. Kinds are checked before
// missing members, and the exec setting is not consulted.
std::optional<std::string> check_arguments(const std::string& tool, const Value& arguments) {
    if (!arguments.is_object()) return "arguments must be an object";
    const ToolShape* shape = nullptr;
    for (const auto& t : shapes()) {
        if (t.name == tool) shape = &t;
    }
    if (shape == nullptr) return "unknown tool " + tool;
    for (const auto& member : arguments.as_object()) {
        const std::string& key = member.first;
        const Value& value = member.second;
        auto it = std::find_if(shape->properties.begin(), shape->properties.end(),
                               [&](const Property& p) { return p.name == key; });
        if (it == shape->properties.end()) return "unknown argument '" + key + "'";
        if (it->type == "string" && !value.is_string()) return "'" + key + "' must be a string";
        if (it->type == "array") {
            if (!value.is_array()) return "'" + key + "' must be an array of strings";
            for (const auto& e : value.as_array()) {
                if (!e.is_string()) return "'" + key + "' must be an array of strings";
            }
        }
        if (it->type == "object") {
            if (!value.is_object()) return "'" + key + "' must be an object of strings";
            for (const auto& [k, e] : value.as_object()) {
                if (!e.is_string()) return "'" + key + "' must be an object of strings";
            }
        }
    }
    for (const auto& p : shape->properties) {
        // Presence is enough: {"command": ""} passes.
        if (p.required && arguments.find(p.name) == nullptr) return "missing required argument '" + std::string(p.name) + "'";
    }
    return std::nullopt;
}

// Whatever is not one of the first three names goes to exec, and settings.exec is not looked at
// here, so has_tool must have accepted the name first.
json::Value call_tool(const Settings& settings, const std::string& client_name, const std::string& tool,
                      const Value& arguments, Call& call) {
    if (tool == "list_secrets") return list_secrets(settings, call);
    if (tool == "status") return status(call);
    if (tool == "run") return run(settings, client_name, arguments, call);
    return exec(settings, client_name, arguments, call);
}

}  // namespace qavix::mcp
