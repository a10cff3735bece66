// The command table of `qavix` and the entry point that reads it, and the
// session's commands (status, list, run, add, set, ...). Each command's row
// follows its function: here, in ceremony.cpp, exec_command.cpp and
// vault_commands.cpp.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "cli/audit_command.hpp"
#include "cli/ceremony.hpp"
#include "cli/client.hpp"
#include "cli/command_support.hpp"
#include "cli/exec_command.hpp"
#include "cli/options.hpp"
#include "cli/reference.hpp"
#include "cli/secret_input.hpp"
#include "cli/vault_commands.hpp"
#include "json/value.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"
#include "qavix_version.hpp"
#include "util/codec.hpp"
#include "platform/files.hpp"

namespace qavix::cli {

using protocol::Method;
using protocol::Request;

// The exit status a response gives, printed or not: 1 for a failure, the
// command's own status for a run that did not exit 0.
int status_of(const json::Value& response) {
    // Anything but "success": true counts as a failure, so a malformed or non-object answer also
    // gives 1.
    if (!succeeded(response)) return 1;
    const json::Value* data = response.find("data");
    // A success without a data object has no exit code to pass on, as with clear.
    if (data == nullptr || !data->is_object()) return 0;
    const json::Value* output = data->find("output");
    const json::Value* code = data->find("exit_code");
    // A run's answer: its output and exit code, or (streamed) the exit code alone.
    if ((output == nullptr || !output->is_string()) && code == nullptr) return 0;
    // Keeps the low 32 bits, so a code too large for int survives as the same bit pattern:
    // 4294967295 becomes -1. The number may arrive as Int or UInt, and both kinds are converted
    // alike.
    if (code != nullptr && code->kind() == json::Value::Kind::Int) return static_cast<int>(static_cast<std::uint32_t>(code->as_int()));
    if (code != nullptr && code->kind() == json::Value::Kind::UInt && code->as_uint() <= INT64_MAX)
        return static_cast<int>(static_cast<std::uint32_t>(code->as_uint()));
    // Reached when the answer looks like a run's but has no usable code: string output with no
    // exit_code, an exit_code that is not an integer, or one above INT64_MAX. It must not pass for
    // a 0.
    return 255;
}

// Sends and prints: for people, or with --json the daemon's answer as one line.
int exchange(const Request& request, Printer printer, const Args& args) {
    // An error here means that no usable answer came back. Its text is already complete, so it is
    // printed without a prefix. A refusal by the daemon is an answer, and takes one of the two
    // paths below.
    auto response = send_request(request);
    if (!response) {
        std::cerr << response.error() << "\n";
        return 1;
    }
    // Failure answers are printed here too, on standard output, so a script finds every answer in
    // one place and tells them apart by the status. A "notice" member is no longer in it:
    // read_response has moved that to standard error.
    if (args.has("--json")) {
        std::cout << json::to_compact(*response) << "\n";
        return status_of(*response);
    }
    return print_answer(*response, printer);
}

std::optional<std::string> current_folder() {
    std::error_code ec;
    // The error_code overload reports a deleted or unreadable folder through ec where the plain
    // one would throw.
    const std::filesystem::path here = std::filesystem::current_path(ec);
    if (!ec) return here.string();
    // The shell still knows where it is when the folder itself is gone.
    const auto pwd = platform::env("PWD");
    // PWD serves only to name the folder in the message. It is not returned as the folder, since
    // the system could not confirm it.
    std::cerr << "Error: cannot read the current folder" << (pwd && !pwd->empty() ? " " + *pwd : std::string())
              << ": " << os_error_text(ec) << "\n";
    return std::nullopt;
}

int usage_error(std::string_view command, const std::string& message) {
    std::cerr << "qavix " << command << ": " << message << " (see 'qavix " << command << " --help')\n";
    return kUsageError;
}

namespace {

int usage(int status) {
    std::cerr << usage_text();
    return status;
}

// ---- the commands: each one's function, then its row of the table ----

constexpr std::array<OptionSpec, 1> kJsonOnly{kJson};

// Runs the qavix-daemon beside this executable, else the one on PATH.
int cmd_daemon(const Args&) {
    // The bare name stays in place when neither candidate below is a regular file, which leaves
    // the search to PATH.
    std::string program = "qavix-daemon";
    if (auto dir = platform::executable_dir(); dir && !dir->empty()) {
        for (const char* name : {"qavix-daemon", "qavix-daemon.exe"}) {
            std::error_code ec;
            const auto candidate = *dir / name;
            // With ec, a candidate that cannot be examined counts as absent and the loop goes on
            // to the next name, where the plain overload could throw.
            if (std::filesystem::is_regular_file(candidate, ec)) {
                program = candidate.string();
                break;
            }
        }
    }
    // Returns when the daemon has ended. The daemon's own status then becomes that of qavix, and 1
    // stands for a daemon that could not be run.
    auto status = platform::run_foreground({program});
    if (!status) {
        std::cerr << "Failed to exec daemon: " << status.error() << "\n";
        return 1;
    }
    return *status;
}

constexpr CommandSpec kDaemonCommand{
    "daemon", "qavix daemon",
    "Start qavix-daemon in the foreground and wait for it. SIGTERM and SIGHUP\n"
    "are passed on to it.",
    {}, Operands::None, cmd_daemon};

// --check: the status tells scripts whether a session is active.
int cmd_status(const Args& a) {
    const Request request{Method::Status, protocol::NoParams{}};
    // Without --check the status says only whether the request succeeded, so an inactive session
    // still exits 0. With it, the answer is needed again after printing, which exchange does not
    // allow, so the request is sent here.
    if (!a.has("--check")) return exchange(request, print_session, a);
    auto response = send_request(request);
    if (!response) {
        std::cerr << response.error() << "\n";
        return 1;
    }
    // The text form stops at a failure that print_answer has reported. The JSON form goes on, and
    // an answer without data then ends in the 1 below.
    if (a.has("--json")) std::cout << json::to_compact(*response) << "\n";
    else if (const int status = print_answer(*response, print_session); status != 0) return status;
    const json::Value* data = response->find("data");
    // Each missing step gives a null pointer, which is_true takes as false: {"active":true} in
    // data exits 0, while {"active":false}, no active member or no data exits 1.
    const json::Value* active = data != nullptr && data->is_object() ? data->find("active") : nullptr;
    return is_true(active) ? 0 : 1;
}

constexpr std::array<OptionSpec, 2> kStatusOptions{
    kJson, OptionSpec{"--check", ValueKind::Flag, "", "Exit 0 when a session is active, 1 when not"}};
constexpr CommandSpec kStatusCommand{
    "status", "qavix status [--check] [--json]",
    "Show whether a session is active and for how long. With --check the exit\n"
    "status says it too: 0 when a session is active, 1 when not.",
    kStatusOptions, Operands::None, cmd_status};

int cmd_list(const Args& a) { return exchange({Method::List, protocol::NoParams{}}, print_names, a); }
constexpr CommandSpec kListCommand{
    "list", "qavix list [--json]",
    "List the names of the secrets, one per line.",
    kJsonOnly, Operands::None, cmd_list};

// The answer has no data: "OK".
int cmd_clear(const Args& a) { return exchange({Method::Clear, protocol::NoParams{}}, print_any, a); }
constexpr CommandSpec kClearCommand{
    "clear", "qavix clear",
    "End the session: secrets are unreadable until the next unlock. In\n"
    "development mode only a daemon restart starts a new session.",
    {}, Operands::None, cmd_clear};

int cmd_wa_state(const Args& a) { return exchange({Method::CheckWaState, protocol::NoParams{}}, print_wa_state, a); }
constexpr CommandSpec kWaStateCommand{
    "wa-state", "qavix wa-state",
    "Show the passkey settings: configured, 2FA for reveal and for unlock.",
    {}, Operands::None, cmd_wa_state};

int cmd_extend(const Args& a) {
    // Without --ttl the parameter is absent and the line sent is just {"method":"extend"}, which
    // leaves the new lifetime to the daemon.
    return exchange({Method::Extend, protocol::TtlParams{a.seconds("--ttl")}}, print_extended, a);
}

constexpr std::array<OptionSpec, 1> kExtendOptions{
    OptionSpec{"--ttl", ValueKind::Seconds, "SECS", "New lifetime in seconds from now (0: no expiry)"}};
constexpr CommandSpec kExtendCommand{
    "extend", "qavix extend [--ttl SECS]",
    "Extend the session's timer.",
    kExtendOptions, Operands::None, cmd_extend};

// Writes one piece of a command's output where the command wrote it.
Status write_chunk(const json::Value& line) {
    // This relies on stream_request, which passes on only lines whose data is an object. Called
    // with any other line, the dereference would have nothing to point at.
    const json::Value& data = *line.find("data");
    const json::Value* stream = data.find("stream");
    const json::Value* chunk = data.find("chunk");
    if (stream == nullptr || !stream->is_string() || !chunk->is_string()) return Err("Invalid response: bad output line");
    // Output travels as base64 because a JSON answer line must be valid UTF-8 and a command may
    // print any bytes. "aGkK" decodes to "hi" and a line feed.
    auto bytes = base64_decode(chunk->as_string());
    if (!bytes) return Err("Invalid response: bad output line");
    // Only the exact name "stderr" selects standard error; any other stream name goes to standard
    // output.
    std::FILE* to = stream->as_string() == "stderr" ? stderr : stdout;
    // A short write, as when the reader of a pipe has gone, becomes an error that makes
    // stream_request give up. Its connection closes with it.
    if (!bytes->empty() && std::fwrite(bytes->data(), 1, bytes->size(), to) != bytes->size()) {
        return Err("Failed to write output");
    }
    // Flushing after each piece shows output while the command still runs, and keeps pieces for
    // the two streams in the order they arrived.
    std::fflush(to);
    return {};
}

// `run --live`: output as the command prints it, each stream to its own, and
// the command's exit status. With --json every answer line is printed as is.
int run_live(const Request& request, bool json_lines) {
    // Has to come before the first piece is written, since --live promises the command's bytes
    // unchanged.
    platform::set_binary_output();
    // The callback sees each piece as it arrives, and stream_request returns the first line that
    // is not a piece. That last line never reaches the callback, so it is handled separately
    // below.
    auto final = stream_request(request, [json_lines](const json::Value& line) -> Status {
        if (!json_lines) return write_chunk(line);
        // std::endl flushes each line, so a program reading the pipe gets every piece at once and
        // not when a buffer fills.
        std::cout << json::to_compact(line) << std::endl;
        return {};
    });
    // Covers a failed connection, an unreadable answer, a failed write in the callback, and a
    // daemon that stopped while the command ran. Output already written stays written.
    if (!final) {
        std::cerr << final.error() << "\n";
        return 1;
    }
    if (json_lines) {
        std::cout << json::to_compact(*final) << "\n";
        return status_of(*final);
    }
    if (!succeeded(*final)) return print_failure(*final);
    // The final line of a streamed run need not repeat the output: status_of accepts an exit_code
    // alone.
    return status_of(*final);
}

int cmd_run(const Args& a) {
    if (a.operands.empty()) {
        const auto& w = platform::wording();
        std::string example(w.run_command);
        // The addition goes in before the last character of run_command, so that wording must not
        // be empty.
        example.insert(example.size() - 1, " with $env[NAME]");
        std::cerr << "Usage: qavix run " << example << "\n" << w.shell_note;
        return 1;
    }
    std::string text;
    // Words are joined by single spaces and no quoting is added. The calling shell has already
    // removed its own quotes, so `qavix run echo 'a b'` sends the text `echo a b`.
    for (std::size_t i = 0; i < a.operands.size(); ++i) {
        if (i) text.push_back(' ');
        text += a.operands[i];
    }
    // The command runs in the caller's folder, as any command typed here would.
    const auto here = current_folder();
    // current_folder has already printed the reason. Without a folder nothing is sent, so the
    // command cannot run in some other place.
    if (!here) return 1;
    protocol::RunParams params;
    params.command = std::move(text);
    params.working_dir = *here;
    params.attributes = platform::caller_attributes();
    // With --live, --json prints one line per piece and then the final answer; without --live it
    // prints a single answer holding the whole output. Either way params is moved from, which is
    // fine because only one of the two calls is made.
    if (a.has("--live")) return run_live({Method::RunStream, std::move(params)}, a.has("--json"));
    return exchange({Method::Run, std::move(params)}, print_run_output, a);
}

constexpr std::array<OptionSpec, 2> kRunOptions{
    kJson, OptionSpec{"--live", ValueKind::Flag, "",
                      "Show output as it comes: stdout to stdout, stderr to stderr, bytes unchanged"}};
constexpr CommandSpec kRunCommand{
    "run", "qavix run [--live] [--json] [--] COMMAND...",
    "Run COMMAND with every $env[NAME] replaced by that secret, and every\n"
    "$file[NAME] by the path of a file holding it while COMMAND runs; secret\n"
    "values in its output are masked. Options end at the first word that does not start\n"
    "with '-', or at '--'. The exit status is the command's.",
    kRunOptions, Operands::Some, cmd_run, Complete::Program};

int cmd_add(const Args& a) {
    if (a.operands.empty()) {
        std::cerr << "Usage: qavix add KEY=VALUE [KEY2=VALUE2 ...]\n";
        return 1;
    }
    protocol::SecretsParams params;
    // Every argument is taken apart before anything is sent, so one without '=' ends the command
    // with no secret added, even when earlier ones were well formed.
    for (const auto& arg : a.operands) {
        // The first '=' separates name and value, so URL=a=b sets URL to "a=b", and X= gives X an
        // empty value.
        const auto eq = arg.find('=');
        if (eq == std::string::npos) {
            std::cerr << "Invalid format: '" << arg << "'. Use KEY=VALUE\n";
            return 1;
        }
        // A name given twice keeps its last value. Taking the value through a string_view avoids a
        // temporary std::string holding a second copy of it.
        params.secrets[arg.substr(0, eq)] = std::string_view(arg).substr(eq + 1);
    }
    // These are warnings only and the request still goes out, unlike cmd_set, which refuses a name
    // with a problem. Only the length of a value is handed on, so the warning cannot show the
    // value.
    for (const auto& [name, value] : params.secrets) {
        if (auto problem = name_problem(name)) std::cerr << "Warning: " << name_advice(name, *problem) << "\n";
        warn_about_value(name, value.size());
    }
    // The answer is the number of secrets the session holds.
    return exchange({Method::AddSecrets, std::move(params)}, print_unlocked, a);
}

constexpr CommandSpec kAddCommand{
    "add", "qavix add KEY=VALUE [...]",
    "Add secrets to the active session and the vault. Values given here land in\n"
    "shell history and in ps: prefer 'qavix set NAME' or 'qavix import FILE'.",
    {}, Operands::Some, cmd_add};

// Sends one add_secrets request.
Result<json::Value> send_secrets(SecretMap secrets) {
    // For callers that print a success message of their own and so cannot use exchange. The map is
    // moved along, not copied.
    return send_request({Method::AddSecrets, protocol::SecretsParams{std::move(secrets)}});
}

// The value of `qavix set`: typed twice without echo on a terminal, else all
// of standard input less one final line ending.
Result<std::string> read_value(const std::string& name) {
    // The result is a plain string that does not clear itself, so the caller has to wipe it or
    // turn it into a Secret.
    if (platform::stdin_is_terminal()) {
        auto first = platform::read_hidden_line("Value for " + shown(name) + ": ");
        if (!first) return Err("cannot read the value: " + first.error());
        auto second = platform::read_hidden_line("Repeat the value: ");
        if (!second) {
            // An early return must not leave the first entry readable in freed memory, so it is
            // wiped before the error is built.
            wipe(*first);
            return Err("cannot read the value: " + second.error());
        }
        // The comparison has to come before the wipe. From then on only the first entry is needed,
        // and it is wiped as well when the two differ.
        const bool same = *first == *second;
        wipe(*second);
        if (!same) {
            wipe(*first);
            return Err("the two values differ; nothing was set");
        }
        return std::move(first).value();
    }
    auto text = read_all(std::cin);
    if (!text) return Err("cannot read the value from standard input: " + text.error());
    // At most one line ending goes: "abc\r\n" gives "abc", and "abc\n\n" keeps one line feed. The
    // second test does not depend on the first, so a lone final carriage return is dropped too.
    if (!text->empty() && text->back() == '\n') text->pop_back();
    if (!text->empty() && text->back() == '\r') text->pop_back();
    return std::move(text).value();
}

int cmd_set(const Args& a) {
    if (a.operands.size() != 1) return usage_error("set", "expects exactly one NAME");
    const std::string& name = a.operands[0];
    // Checked before the value is read, so nobody types a secret twice only to have its name
    // refused.
    if (auto problem = name_problem(name)) return usage_error("set", name_advice(name, *problem));
    auto value = read_value(name);
    if (!value) {
        std::cerr << "Error: " << value.error() << "\n";
        return 1;
    }
    // run_cli checks only the arguments. This value came from the terminal or standard input, so
    // it needs its own check before it goes into a request.
    if (!is_valid_utf8(*value)) {
        wipe(*value);
        std::cerr << "Error: the value must be UTF-8 text\n";
        return 1;
    }
    // A NUL byte is valid UTF-8, so the check above lets it through.
    if (value->find('\0') != std::string::npos) {
        wipe(*value);
        std::cerr << "Error: the value contains a NUL byte, which no command can be given; nothing was set\n";
        return 1;
    }
    // The length is read while the plain string is still intact, before Secret::take is given it
    // on the way into the map.
    warn_about_value(name, value->size());
    SecretMap secrets;
    secrets.emplace(name, Secret::take(*value));
    auto response = send_secrets(std::move(secrets));
    if (!response) {
        std::cerr << response.error() << "\n";
        return 1;
    }
    // A failure, or a run's answer from a daemon that mistook the request.
    if (status_of(*response) != 0) return print_answer(*response, print_run_output);
    // Only the name is repeated. The value must not appear in the output.
    std::cout << "Secret '" << shown(name) << "' set\n";
    return 0;
}

constexpr CommandSpec kSetCommand{
    "set", "qavix set NAME",
    "Set one secret, reading its value from standard input: on a terminal it\n"
    "is asked for twice without being shown, otherwise all of standard input is\n"
    "the value (less one final line feed). The value never appears in the\n"
    "command line or the shell history. An empty value is set too, with the\n"
    "warning every value shorter than 4 characters gets.",
    {}, Operands::Some, cmd_set, Complete::SecretNames};

// The number in a success answer's `count`, if there is one.
std::optional<std::uint64_t> answered_count(const json::Value& response) {
    // The number may have been parsed as Int or UInt. A negative or non-integer count, or none at
    // all, gives nullopt, and the callers then use their own number.
    const json::Value* data = response.is_object() ? response.find("data") : nullptr;
    const json::Value* count = data != nullptr && data->is_object() ? data->find("count") : nullptr;
    if (count != nullptr && count->kind() == json::Value::Kind::UInt) return count->as_uint();
    if (count != nullptr && count->kind() == json::Value::Kind::Int && count->as_int() >= 0)
        return static_cast<std::uint64_t>(count->as_int());
    return std::nullopt;
}

int cmd_import(const Args& a) {
    if (a.operands.size() != 1) return usage_error("import", "expects exactly one FILE (or - for standard input)");
    // The whole file is read and parsed before a request exists, so an error in its last line
    // still leaves the session and the vault untouched.
    auto file = read_dotenv(a.operands[0]);
    if (!file) {
        std::cerr << "Error: " << file.error() << "; nothing was added\n";
        return 1;
    }
    const std::string& label = file->label;
    DotenvResult& parsed = *file;
    SecretMap secrets;
    // When a name occurs more than once, the later entry replaces the earlier: A=1, B=2, A=3 sends
    // A=3 and B=2.
    for (auto& e : parsed.entries) secrets[e.name] = Secret::take(e.value);
    // Runs over the map and not the file's entries, so each name is judged once, by the value that
    // will be sent.
    for (const auto& [name, value] : secrets)
        warn_about_value(name, value.size());
    // Taken before the map is moved away, because afterwards its size would mean nothing. It
    // counts distinct names: 2 in the example of A, B and A.
    const std::size_t sent = secrets.size();
    auto response = send_secrets(std::move(secrets));
    if (!response) {
        std::cerr << response.error() << "\n";
        return 1;
    }
    if (a.has("--json")) {
        std::cout << json::to_compact(*response) << "\n";
        return status_of(*response);
    }
    if (status_of(*response) != 0) return print_answer(*response, print_run_output);
    // The daemon's count is preferred, and the number sent is used only when the answer has none.
    std::cout << "Imported " << answered_count(*response).value_or(sent) << " secret(s) from " << label
              << "\n";
    return 0;
}

constexpr CommandSpec kImportCommand{
    "import", "qavix import [--json] FILE|-",
    "Add the secrets of a dotenv file (- reads standard input): NAME=VALUE\n"
    "lines, '#' comments, 'export' prefixes, single- and double-quoted values\n"
    "with escapes, quoted values over several lines. A line that cannot be read\n"
    "is reported with its number, and then nothing is added.",
    kJsonOnly, Operands::Some, cmd_import, Complete::Files};

int cmd_rm(const Args& a) {
    if (a.operands.empty()) return usage_error("rm", "expects at least one NAME");
    // All names travel in one request, which lets the daemon refuse the whole list when one of
    // them does not exist. A request for each name could stop halfway.
    auto response = send_request({Method::RemoveSecrets, protocol::NamesParams{a.operands}});
    if (!response) {
        std::cerr << response.error() << "\n";
        return 1;
    }
    if (a.has("--json")) {
        std::cout << json::to_compact(*response) << "\n";
        return status_of(*response);
    }
    if (status_of(*response) != 0) return print_answer(*response, print_run_output);
    // The fallback is the number of words given, so a name typed twice would count twice there.
    std::cout << "Removed " << answered_count(*response).value_or(a.operands.size()) << " secret(s)\n";
    return 0;
}

constexpr CommandSpec kRmCommand{
    "rm", "qavix rm [--json] NAME...",
    "Remove secrets from the session and the vault. A name that does not exist\n"
    "is reported, and then nothing is removed.",
    kJsonOnly, Operands::Some, cmd_rm, Complete::SecretNames};

// `qavix mcp`: the server lives in a layer of its own, above this one.
McpServer g_mcp_server = nullptr;

int cmd_mcp(const Args& a) {
    // The pointer is still null unless the program called set_mcp_server before run_cli. The
    // command stays in the table and in the help either way, so the missing server is reported
    // here.
    if (g_mcp_server == nullptr) {
        std::cerr << "Error: this build of qavix has no MCP server\n";
        return 1;
    }
    return g_mcp_server(a);
}

constexpr std::array<OptionSpec, 4> kMcpOptions{
    OptionSpec{"--allow", ValueKind::Text, "NAME", "Let the agent use secret NAME; repeatable"},
    OptionSpec{"--allow-prefix", ValueKind::Text, "PREFIX", "Let the agent use every secret whose name starts with PREFIX; repeatable"},
    OptionSpec{"--max-output", ValueKind::Count, "BYTES", "Cut a tool's output after BYTES, masked first (default: 65536)"},
    OptionSpec{"--no-exec", ValueKind::Flag, "", "Offer no exec tool"}};
constexpr CommandSpec kMcpCommand{
    "mcp", "qavix mcp [--allow NAME]... [--allow-prefix PREFIX]... [--max-output BYTES] [--no-exec]",
    "Serve coding agents over the Model Context Protocol on stdin and stdout.\n"
    "Its tools list the secret names, run commands with $env[NAME] and programs\n"
    "with secrets in their environment, and tell the session's state; the agent\n"
    "gets exit codes and masked output, never a value. With --allow or\n"
    "--allow-prefix only those secrets can be used, also by what the commands\n"
    "start. Nothing it offers unlocks, reveals, backs up or changes settings.",
    kMcpOptions, Operands::None, cmd_mcp};

}  // namespace

void set_mcp_server(McpServer serve) { g_mcp_server = serve; }

// Built on the first call and kept for the life of the program, so spans and pointers into it stay
// valid. Copying the rows inside the function also avoids depending on the order in which other
// source files initialize theirs. A new command cannot be found until its row is listed here.
std::span<const CommandSpec> command_table() {
    // In the order the usage text lists them.
    static const auto table = std::to_array<CommandSpec>({
        kDaemonCommand, kSetupCommand,  kUnlockCommand, kStatusCommand,    kListCommand,    kRunCommand,
        kExecCommand,   kAddCommand,    kClearCommand,  kExtendCommand,    kWaStateCommand, kSetCommand,
        kImportCommand, kRmCommand,     kRevealCommand, kBackupKeyCommand, kRotateCommand,  k2faCommand,
        kFoldersCommand, kAuditCommand, kMcpCommand});
    return table;
}

namespace {

// Names must match exactly; abbreviations are not accepted. The result points into the static
// table and is not the caller's to free.
const CommandSpec* find_command(std::string_view name) {
    for (const auto& c : command_table())
        if (c.name == name) return &c;
    return nullptr;
}

void print_command_help(const CommandSpec& c, std::ostream& out) {
    out << "Usage: " << c.synopsis << "\n\n" << c.help << "\n\nOptions:\n";
    for (const auto& o : c.options) {
        std::string left = std::string(o.name);
        if (!o.value_name.empty()) left += " " + std::string(o.value_name);
        // The help text starts after a column of 14: "--ttl SECS" has 10 characters and gets 4
        // spaces. At 14 or more, as with "--allow-prefix PREFIX", a single space keeps the two
        // apart.
        out << "  " << left << std::string(left.size() < 14 ? 14 - left.size() : 1, ' ') << o.help << "\n";
    }
    // Written by hand because no row lists it: parse_args reports it as Kind::Help for any
    // command. Its spacing matches the column of 14 above.
    out << "  -h, --help    Show this help\n";
}

}  // namespace

int run_cli(const std::vector<std::string>& args) {
    if (args.empty()) return usage(1);
    // The daemon reads only UTF-8 text; refuse other bytes here with a clear
    // message rather than have the daemon drop the connection.
    for (const auto& arg : args) {
        if (!is_valid_utf8(arg)) {
            std::cerr << "Error: arguments must be valid UTF-8 text\n";
            return 1;
        }
    }
    const std::string& name = args[0];
    if (name == "--version") {
        std::cout << "qavix " << qavix::kVersion << "\n";
        return 0;
    }
    // Only the word help looks at a following command name; after -h or --help further words are
    // ignored and the general usage is shown.
    if (name == "help" || name == "-h" || name == "--help") {
        // `qavix help COMMAND` is that command's help.
        if (name == "help" && args.size() > 1) {
            if (const CommandSpec* c = find_command(args[1])) {
                print_command_help(*c, std::cout);
                return 0;
            }
            std::cerr << "Unknown command: " << args[1] << "\n";
            return usage(1);
        }
        return usage(1);
    }
    const CommandSpec* command = find_command(name);
    if (command == nullptr) {
        std::cerr << "Unknown command: " << name << "\n";
        return usage(1);
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // The command must be known first, because its row decides which options and operands are
    // accepted.
    Parsed parsed = parse_args(*command, rest);
    // Help and usage errors end here, so a command function runs only with arguments that
    // parse_args accepted. Rules such as "exactly one NAME" are left to the function itself.
    switch (parsed.kind) {
        case Parsed::Kind::Help:
            print_command_help(*command, std::cout);
            return 0;
        case Parsed::Kind::UsageError:
            return usage_error(name, parsed.error);
        case Parsed::Kind::Run:
            break;
    }
    // The function's return value becomes the exit status of the process, so it has to report its
    // own errors before returning.
    return command->run(parsed.args);
}

}  // namespace qavix::cli
