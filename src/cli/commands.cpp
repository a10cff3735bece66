// The command table of `qavix` and the entry point that reads it.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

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
    const json::Value* success = response.is_object() ? response.find("success") : nullptr;
    if (success == nullptr || success->kind() != json::Value::Kind::Bool || !success->as_bool()) return 1;
    const json::Value* data = response.find("data");
    if (data == nullptr || !data->is_object()) return 0;
    const json::Value* output = data->find("output");
    const json::Value* code = data->find("exit_code");
    // A run's answer: its output and exit code, or (streamed) the exit code alone.
    if ((output == nullptr || !output->is_string()) && code == nullptr) return 0;
    if (code != nullptr && code->kind() == json::Value::Kind::Int) return static_cast<int>(static_cast<std::uint32_t>(code->as_int()));
    if (code != nullptr && code->kind() == json::Value::Kind::UInt && code->as_uint() <= INT64_MAX)
        return static_cast<int>(static_cast<std::uint32_t>(code->as_uint()));
    return 255;
}

// Sends and prints: for people, or with --json the daemon's answer as one line.
int exchange(const Request& request, Printer printer, const Args& args) {
    auto response = send_request(request);
    if (!response) {
        std::cerr << response.error() << "\n";
        return 1;
    }
    if (args.has("--json")) {
        std::cout << json::to_compact(*response) << "\n";
        return status_of(*response);
    }
    return print_answer(*response, printer);
}

std::optional<std::string> current_folder() {
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    if (!ec) return here.string();
    // The shell still knows where it is when the folder itself is gone.
    const auto pwd = platform::env("PWD");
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

// ---- the commands ----

// Runs the qavix-daemon beside this executable, else the one on PATH.
int cmd_daemon(const Args&) {
    std::string program = "qavix-daemon";
    if (auto dir = platform::executable_dir(); dir && !dir->empty()) {
        for (const char* name : {"qavix-daemon", "qavix-daemon.exe"}) {
            std::error_code ec;
            const auto candidate = *dir / name;
            if (std::filesystem::is_regular_file(candidate, ec)) {
                program = candidate.string();
                break;
            }
        }
    }
    auto status = platform::run_foreground({program});
    if (!status) {
        std::cerr << "Failed to exec daemon: " << status.error() << "\n";
        return 1;
    }
    return *status;
}

// --check: the status tells scripts whether a session is active.
int cmd_status(const Args& a) {
    const Request request{Method::Status, protocol::NoParams{}};
    if (!a.has("--check")) return exchange(request, print_session, a);
    auto response = send_request(request);
    if (!response) {
        std::cerr << response.error() << "\n";
        return 1;
    }
    if (a.has("--json")) std::cout << json::to_compact(*response) << "\n";
    else if (const int status = print_answer(*response, print_session); status != 0) return status;
    const json::Value* data = response->find("data");
    const json::Value* active = data != nullptr && data->is_object() ? data->find("active") : nullptr;
    return active != nullptr && active->kind() == json::Value::Kind::Bool && active->as_bool() ? 0 : 1;
}
int cmd_list(const Args& a) { return exchange({Method::List, protocol::NoParams{}}, print_names, a); }
// The answer has no data: "OK".
int cmd_clear(const Args& a) { return exchange({Method::Clear, protocol::NoParams{}}, print_any, a); }
int cmd_wa_state(const Args& a) { return exchange({Method::CheckWaState, protocol::NoParams{}}, print_wa_state, a); }

int cmd_extend(const Args& a) {
    return exchange({Method::Extend, protocol::TtlParams{a.seconds("--ttl")}}, print_extended, a);
}

// Writes one piece of a command's output where the command wrote it.
Status write_chunk(const json::Value& line) {
    const json::Value& data = *line.find("data");
    const json::Value* stream = data.find("stream");
    const json::Value* chunk = data.find("chunk");
    if (stream == nullptr || !stream->is_string() || !chunk->is_string()) return Err("Invalid response: bad output line");
    auto bytes = base64_decode(chunk->as_string());
    if (!bytes) return Err("Invalid response: bad output line");
    std::FILE* to = stream->as_string() == "stderr" ? stderr : stdout;
    if (!bytes->empty() && std::fwrite(bytes->data(), 1, bytes->size(), to) != bytes->size()) {
        return Err("Failed to write output");
    }
    std::fflush(to);
    return {};
}

// `run --live`: output as the command prints it, each stream to its own, and
// the command's exit status. With --json every answer line is printed as is.
int run_live(const Request& request, bool json_lines) {
    platform::set_binary_output();
    auto final = stream_request(request, [json_lines](const json::Value& line) -> Status {
        if (!json_lines) return write_chunk(line);
        std::cout << json::to_compact(line) << std::endl;
        return {};
    });
    if (!final) {
        std::cerr << final.error() << "\n";
        return 1;
    }
    if (json_lines) {
        std::cout << json::to_compact(*final) << "\n";
        return status_of(*final);
    }
    const json::Value* success = final->is_object() ? final->find("success") : nullptr;
    if (success == nullptr || success->kind() != json::Value::Kind::Bool || !success->as_bool()) {
        return print_failure(*final);
    }
    return status_of(*final);
}

int cmd_run(const Args& a) {
    if (a.operands.empty()) {
        std::cerr << "Usage: qavix run 'command with $env[NAME]'\n";
        return 1;
    }
    std::string text;
    for (std::size_t i = 0; i < a.operands.size(); ++i) {
        if (i) text.push_back(' ');
        text += a.operands[i];
    }
    // The command runs in the caller's folder, as any command typed here would.
    const auto here = current_folder();
    if (!here) return 1;
    protocol::RunParams params{.command = std::move(text), .working_dir = *here, .scope = std::nullopt};
    if (a.has("--live")) return run_live({Method::RunStream, std::move(params)}, a.has("--json"));
    return exchange({Method::Run, std::move(params)}, print_run_output, a);
}

int cmd_add(const Args& a) {
    if (a.operands.empty()) {
        std::cerr << "Usage: qavix add KEY=VALUE [KEY2=VALUE2 ...]\n";
        return 1;
    }
    protocol::SecretsParams params;
    for (const auto& arg : a.operands) {
        const auto eq = arg.find('=');
        if (eq == std::string::npos) {
            std::cerr << "Invalid format: '" << arg << "'. Use KEY=VALUE\n";
            return 1;
        }
        params.secrets[arg.substr(0, eq)] = std::string_view(arg).substr(eq + 1);
    }
    for (const auto& [name, value] : params.secrets) {
        if (auto problem = name_problem(name)) std::cerr << "Warning: " << name_advice(name, *problem) << "\n";
        if (value.size() < kShortValue) std::cerr << short_value_warning(name) << "\n";
    }
    // The answer is the number of secrets the session holds.
    return exchange({Method::AddSecrets, std::move(params)}, print_unlocked, a);
}

// The most a value or an imported file may hold: a request line larger than
// this would be refused by the daemon anyway.
constexpr std::size_t kInputLimit = 512 * 1024;

// All of `in`, or an error when it holds more than kInputLimit bytes.
Result<std::string> read_all(std::istream& in) {
    std::string text;
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kInputLimit) {
            wipe(text);
            return Err("more than " + std::to_string(kInputLimit) + " bytes");
        }
    }
    if (in.bad()) {
        wipe(text);
        return Err("read error");
    }
    return text;
}


// Sends one add_secrets request.
Result<json::Value> send_secrets(SecretMap secrets) {
    return send_request({Method::AddSecrets, protocol::SecretsParams{std::move(secrets)}});
}

// The value of `qavix set`: typed twice without echo on a terminal, else all
// of standard input less one final line ending.
Result<std::string> read_value(const std::string& name) {
    if (platform::stdin_is_terminal()) {
        auto first = platform::read_hidden_line("Value for " + shown(name) + ": ");
        if (!first) return Err("cannot read the value: " + first.error());
        auto second = platform::read_hidden_line("Repeat the value: ");
        if (!second) {
            wipe(*first);
            return Err("cannot read the value: " + second.error());
        }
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
    if (!text->empty() && text->back() == '\n') text->pop_back();
    if (!text->empty() && text->back() == '\r') text->pop_back();
    return std::move(text).value();
}

int cmd_set(const Args& a) {
    if (a.operands.size() != 1) return usage_error("set", "expects exactly one NAME");
    const std::string& name = a.operands[0];
    if (auto problem = name_problem(name)) return usage_error("set", name_advice(name, *problem));
    auto value = read_value(name);
    if (!value) {
        std::cerr << "Error: " << value.error() << "\n";
        return 1;
    }
    if (value->empty()) {
        std::cerr << "Error: the value is empty; nothing was set\n";
        return 1;
    }
    if (!is_valid_utf8(*value)) {
        wipe(*value);
        std::cerr << "Error: the value must be UTF-8 text\n";
        return 1;
    }
    if (value->find('\0') != std::string::npos) {
        wipe(*value);
        std::cerr << "Error: the value contains a NUL byte, which no command can be given; nothing was set\n";
        return 1;
    }
    if (value->size() < kShortValue) std::cerr << short_value_warning(name) << "\n";
    SecretMap secrets;
    secrets.emplace(name, Secret::take(*value));
    auto response = send_secrets(std::move(secrets));
    if (!response) {
        std::cerr << response.error() << "\n";
        return 1;
    }
    // A failure, or a run's answer from a daemon that mistook the request.
    if (status_of(*response) != 0) return print_answer(*response, print_run_output);
    std::cout << "Secret '" << shown(name) << "' set\n";
    return 0;
}

// The number in a success answer's `count`, if there is one.
std::optional<std::uint64_t> answered_count(const json::Value& response) {
    const json::Value* data = response.is_object() ? response.find("data") : nullptr;
    const json::Value* count = data != nullptr && data->is_object() ? data->find("count") : nullptr;
    if (count != nullptr && count->kind() == json::Value::Kind::UInt) return count->as_uint();
    if (count != nullptr && count->kind() == json::Value::Kind::Int && count->as_int() >= 0)
        return static_cast<std::uint64_t>(count->as_int());
    return std::nullopt;
}

int cmd_import(const Args& a) {
    if (a.operands.size() != 1) return usage_error("import", "expects exactly one FILE (or - for standard input)");
    const std::string& source = a.operands[0];
    Result<std::string> text = Err("");
    if (source == "-") {
        text = read_all(std::cin);
    } else {
        std::ifstream file(source, std::ios::binary);
        if (!file) {
            std::cerr << "Error: cannot open " << source << "\n";
            return 1;
        }
        text = read_all(file);
    }
    if (!text) {
        std::cerr << "Error: cannot read " << source << ": " << text.error() << "\n";
        return 1;
    }
    const std::string label = source == "-" ? std::string("standard input") : source;
    if (!is_valid_utf8(*text)) {
        wipe(*text);
        std::cerr << "Error: " << label << " is not UTF-8 text; nothing was added\n";
        return 1;
    }
    DotenvResult parsed = parse_dotenv(*text);
    wipe(*text);
    if (parsed.error_line != 0) {
        std::cerr << "Error: " << label << " line " << parsed.error_line << ": " << parsed.error
                  << "; nothing was added\n";
        return 1;
    }
    SecretMap secrets;
    for (auto& e : parsed.entries) secrets[e.name] = Secret::take(e.value);
    for (const auto& [name, value] : secrets)
        if (value.size() < kShortValue) std::cerr << short_value_warning(name) << "\n";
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
    std::cout << "Imported " << answered_count(*response).value_or(sent) << " secret(s) from " << label
              << "\n";
    return 0;
}

int cmd_rm(const Args& a) {
    if (a.operands.empty()) return usage_error("rm", "expects at least one NAME");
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
    std::cout << "Removed " << answered_count(*response).value_or(a.operands.size()) << " secret(s)\n";
    return 0;
}

// ---- the table ----

constexpr OptionSpec kJson{"--json", ValueKind::Flag, "", "Print the daemon's answer as one JSON object"};
constexpr OptionSpec kTtl{"--ttl", ValueKind::Seconds, "SECS", "Session lifetime in seconds (0: no expiry)"};
constexpr OptionSpec kLocal{"--local", ValueKind::Flag, "", "Use a browser on this machine"};
constexpr OptionSpec kRemote{"--remote", ValueKind::Flag, "", "Use the phone through the relay (the default)"};

constexpr std::array<OptionSpec, 1> kJsonOnly{kJson};
constexpr std::array<OptionSpec, 2> kStatusOptions{
    kJson, OptionSpec{"--check", ValueKind::Flag, "", "Exit 0 when a session is active, 1 when not"}};
constexpr OptionSpec kYes{"--yes", ValueKind::Flag, "", "Confirm without asking (for scripts)"};
constexpr OptionSpec kOutput{"--output", ValueKind::Text, "FILE", "Write it to FILE (owner-only) instead of stdout"};
constexpr std::array<OptionSpec, 8> kRevealOptions{
    OptionSpec{"--all", ValueKind::Flag, "", "Every secret of the session"},
    OptionSpec{"--format", ValueKind::Text, "FMT", "With --all: dotenv (the default) or json"},
    kYes,
    OptionSpec{"-n", ValueKind::Flag, "", "Never add a line feed after the value"},
    kOutput,
    kJson,
    kLocal,
    kRemote};
constexpr std::array<OptionSpec, 4> kBackupOptions{kOutput, kJson, kLocal, kRemote};
constexpr std::array<OptionSpec, 5> kRotateOptions{kYes, kOutput, kJson, kLocal, kRemote};
constexpr std::array<OptionSpec, 4> k2faOptions{
    OptionSpec{"--unlock", ValueKind::Flag, "", "The switch for unlocking (default: the one for reveal)"}, kJson,
    kLocal, kRemote};
constexpr std::array<OptionSpec, 4> kFoldersOptions{
    OptionSpec{"--folder", ValueKind::Text, "NAME", "add: the encrypted folder's name (default: the archive's)"},
    OptionSpec{"--files", ValueKind::Count, "N", "add: how many files the folder held (default: 0)"},
    OptionSpec{"--remove-missing", ValueKind::Flag, "", "cleanup: forget the entries whose archive is gone"},
    kJson};
constexpr std::array<OptionSpec, 1> kExtendOptions{
    OptionSpec{"--ttl", ValueKind::Seconds, "SECS", "New lifetime in seconds from now (0: no expiry)"}};
constexpr OptionSpec kForce{"--force", ValueKind::Flag, "",
                            "Replace a configured passkey without asking (the old vault is kept aside)"};
constexpr OptionSpec kBackupKeyFile{"--backup-key-file", ValueKind::Text, "FILE",
                                    "With --local: the backup key, when no passkey unlock of the last two "
                                    "minutes vouches for the new passkey"};
constexpr std::array<OptionSpec, 4> kSetupOptions{kLocal, kRemote, kForce, kBackupKeyFile};
constexpr std::array<OptionSpec, 3> kUnlockOptions{kTtl, kLocal, kRemote};
constexpr std::array<OptionSpec, 2> kRunOptions{
    kJson, OptionSpec{"--live", ValueKind::Flag, "",
                      "Show output as it comes: stdout to stdout, stderr to stderr, bytes unchanged"}};

constexpr std::array<OptionSpec, 4> kExecOptions{
    OptionSpec{"--env", ValueKind::Text, "VAR=NAME",
               "Set VAR to secret NAME's value (--env NAME: VAR is NAME); repeatable"},
    OptionSpec{"--env-file", ValueKind::Text, "FILE",
               "Set the variables of a dotenv FILE; $env[NAME] in a value stands for that secret"},
    OptionSpec{"--all", ValueKind::Flag, "", "Set every secret whose name can be a variable"},
    OptionSpec{"--no-tty", ValueKind::Flag, "", "Use pipes even when run from a terminal"}};

constexpr std::array<CommandSpec, 19> kCommands{{
    {"daemon", "qavix daemon",
     "Start qavix-daemon in the foreground and wait for it. SIGTERM and SIGHUP\n"
     "are passed on to it.",
     {}, Operands::None, cmd_daemon},
    {"setup", "qavix setup [--local [--backup-key-file FILE]|--remote] [--force]",
     "Register a passkey: with the phone (a QR code and the relay), or with\n"
     "--local in a browser on this machine. A new phone passkey starts a new,\n"
     "empty vault; the old one is kept aside as *.replaced-<ms>. When a passkey\n"
     "is configured, setup asks first on a terminal and needs --force elsewhere.\n"
     "A local passkey opens the existing vault, so it needs proof: an unlock of\n"
     "the last two minutes (on a terminal, the phone's unlock is run first when\n"
     "there is none), or the backup key given with --backup-key-file.",
     kSetupOptions, Operands::None, run_setup},
    {"unlock", "qavix unlock [--ttl SECS] [--local|--remote]",
     "Unlock the vault with a passkey and start a session (default: 2h; --ttl 0:\n"
     "no expiry). The page's address is printed under the QR code. The wait ends\n"
     "with an error when the relay cannot be reached or no answer arrives within\n"
     "5 minutes.",
     kUnlockOptions, Operands::None, run_unlock},
    {"status", "qavix status [--check] [--json]",
     "Show whether a session is active and for how long. With --check the exit\n"
     "status says it too: 0 when a session is active, 1 when not.",
     kStatusOptions, Operands::None, cmd_status},
    {"list", "qavix list [--json]", "List the names of the secrets, one per line.", kJsonOnly, Operands::None,
     cmd_list},
    {"run", "qavix run [--live] [--json] [--] COMMAND...",
     "Run COMMAND with every $env[NAME] replaced by that secret; secret values in\n"
     "its output are masked. Options end at the first word that does not start\n"
     "with '-', or at '--'. The exit status is the command's.",
     kRunOptions, Operands::Some, cmd_run, Complete::Program},
    {"exec", "qavix exec [--env VAR=NAME]... [--env-file FILE]... [--all] [--no-tty] -- PROGRAM [ARG]...",
     "Run a program with secrets as environment variables. PROGRAM gets exactly\n"
     "the given arguments (no shell), is found on your PATH and runs in your\n"
     "folder and environment. Standard input is passed on, standard output and\n"
     "error stay apart, and secret values in both are masked. From a terminal\n"
     "the program gets a terminal of its own (on Windows: pipes only). Signals\n"
     "go to the program; the exit status is its own (128+N when signal N ended\n"
     "it). $env[NAME] in an argument is refused: every local user can read\n"
     "arguments.",
     kExecOptions, Operands::Some, cmd_exec, Complete::Program},
    {"add", "qavix add KEY=VALUE [...]",
     "Add secrets to the active session and the vault. Values given here land in\n"
     "shell history and in ps: prefer 'qavix set NAME' or 'qavix import FILE'.",
     {}, Operands::Some, cmd_add},
    {"clear", "qavix clear",
     "End the session: secrets are unreadable until the next unlock. In\n"
     "development mode only a daemon restart starts a new session.",
     {}, Operands::None, cmd_clear},
    {"extend", "qavix extend [--ttl SECS]", "Extend the session's timer.", kExtendOptions, Operands::None,
     cmd_extend},
    {"wa-state", "qavix wa-state", "Show the passkey settings: configured, 2FA for reveal and for unlock.", {},
     Operands::None, cmd_wa_state},
    {"set", "qavix set NAME",
     "Set one secret, reading its value from standard input: on a terminal it\n"
     "is asked for twice without being shown, otherwise all of standard input is\n"
     "the value (less one final line feed). The value never appears in the\n"
     "command line or the shell history.",
     {}, Operands::Some, cmd_set, Complete::SecretNames},
    {"import", "qavix import [--json] FILE|-",
     "Add the secrets of a dotenv file (- reads standard input): NAME=VALUE\n"
     "lines, '#' comments, 'export' prefixes, single- and double-quoted values\n"
     "with escapes, quoted values over several lines. A line that cannot be read\n"
     "is reported with its number, and then nothing is added.",
     kJsonOnly, Operands::Some, cmd_import, Complete::Files},
    {"rm", "qavix rm [--json] NAME...",
     "Remove secrets from the session and the vault. A name that does not exist\n"
     "is reported, and then nothing is removed.",
     kJsonOnly, Operands::Some, cmd_rm, Complete::SecretNames},
    {"reveal", "qavix reveal [--yes] [-n] [--output FILE] NAME\n       qavix reveal --all [--format dotenv|json] [--yes]",
     "Print a secret's value, or with --all every secret. It needs a passkey\n"
     "unlock less than two minutes old: when there is none, the unlock ceremony\n"
     "runs first (the phone, or --local). Then the prompt and a code are shown\n"
     "and the code is typed back to confirm; --yes confirms without asking.\n"
     "The value is written exactly, with a line feed only on a terminal.",
     kRevealOptions, Operands::Mixed, cmd_reveal, Complete::SecretNames},
    {"backup-key", "qavix backup-key [--output FILE] [--json]",
     "Print the vault's master key. It is 44 characters of base64 and opens the\n"
     "vault without any passkey: keep it offline. Needs a fresh passkey unlock,\n"
     "run first when there is none.",
     kBackupOptions, Operands::None, cmd_backup_key},
    {"rotate", "qavix rotate [--yes] [--output FILE] [--json]",
     "Re-encrypt the vault under a new master key and print that key. Needs a\n"
     "fresh passkey unlock. The passkeys and every earlier backup keep the old\n"
     "key: while the session lasts, 'qavix setup --local' wraps the new one.",
     kRotateOptions, Operands::None, cmd_rotate},
    {"2fa", "qavix 2fa [status|enable|disable] [--unlock] [--json]",
     "Show or switch the passkey settings. enable and disable switch the passkey\n"
     "step-up for reveal (with --unlock, the one for unlocking). Disabling needs\n"
     "an active session and a fresh passkey unlock, run first when there is none.",
     k2faOptions, Operands::Mixed, cmd_2fa, Complete::Words, "status enable disable"},
    {"folders", "qavix folders [list | add ARCHIVE [--folder NAME] [--files N] | rm ID |\n"
                "                     mark-decrypted ARCHIVE | cleanup [--remove-missing]] [--json]",
     "Manage the inventory of folders encrypted into archives: list them (with\n"
     "whether each archive still exists), register one, forget one, record a\n"
     "decryption, or report (and with --remove-missing forget) the missing ones.",
     kFoldersOptions, Operands::Mixed, cmd_folders, Complete::Words, "list add rm mark-decrypted cleanup"},
}};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

namespace {

const CommandSpec* find_command(std::string_view name) {
    for (const auto& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

void print_command_help(const CommandSpec& c, std::ostream& out) {
    out << "Usage: " << c.synopsis << "\n\n" << c.help << "\n\nOptions:\n";
    for (const auto& o : c.options) {
        std::string left = std::string(o.name);
        if (!o.value_name.empty()) left += " " + std::string(o.value_name);
        out << "  " << left << std::string(left.size() < 14 ? 14 - left.size() : 1, ' ') << o.help << "\n";
    }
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
    Parsed parsed = parse_args(*command, rest);
    switch (parsed.kind) {
        case Parsed::Kind::Help:
            print_command_help(*command, std::cout);
            return 0;
        case Parsed::Kind::UsageError:
            return usage_error(name, parsed.error);
        case Parsed::Kind::Run:
            break;
    }
    return command->run(parsed.args);
}

}  // namespace qavix::cli
