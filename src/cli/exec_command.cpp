#include "cli/exec_command.hpp"

#include <array>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "cli/client.hpp"
#include "cli/command_support.hpp"
#include "cli/options.hpp"
#include "cli/printers.hpp"
#include "cli/secret_input.hpp"
#include "json/value.hpp"
#include "platform/console.hpp"
#include "platform/platform.hpp"
#include "platform/terminal.hpp"
#include "protocol/frames.hpp"
#include "util/codec.hpp"

namespace qavix::cli {

namespace {

using protocol::FrameType;

constexpr std::string_view kCommand = "exec";
// The status a shell gives for a program it cannot find, and for one it cannot run.
constexpr int kNotFound = 127;
constexpr int kNotRunnable = 126;

// Whether `text` holds a $env[NAME] placeholder.
bool holds_placeholder(std::string_view text) {
    for (std::size_t at = text.find("$env["); at != std::string_view::npos; at = text.find("$env[", at + 1)) {
        const std::size_t close = text.find(']', at + 5);
        if (close == std::string_view::npos) return false;
        if (close > at + 5) return true;
    }
    return false;
}

// The variables asked for, VAR -> text with $env[NAME] references, in the
// order given (a later one replaces an earlier one). Nullopt after an error
// was printed; `status` is then the exit status.
std::optional<SecretMap> injected_variables(const Args& a, int& status) {
    SecretMap inject;
    for (const auto& [option, value] : a.options) {
        if (option == "--env") {
            const std::size_t eq = value.find('=');
            const std::string var = eq == std::string::npos ? value : value.substr(0, eq);
            const std::string name = eq == std::string::npos ? value : value.substr(eq + 1);
            if (var.empty() || name.empty()) {
                status = usage_error(kCommand, "--env takes VAR=NAME or NAME, not '" + value + "'");
                return std::nullopt;
            }
            inject[var] = Secret("$env[" + name + "]");
        } else if (option == "--env-file") {
            auto file = read_dotenv(value);
            if (!file) {
                std::cerr << "Error: " << file.error() << "\n";
                status = 1;
                return std::nullopt;
            }
            // ${VAR}: the file's earlier entries first, then the caller's variables.
            expand_variables(file->entries, [](const std::string& name) { return platform::env(name.c_str()); });
            for (auto& e : file->entries) inject[e.name] = Secret::take(e.value);
        }
    }
    return inject;
}

// The secret files asked for, VAR -> their text: "$env[NAME]" for
// VAR=NAME, a template's content for VAR=@TEMPLATE. Nullopt after an error
// was printed; `status` is then the exit status.
std::optional<SecretMap> secret_files(const Args& a, int& status) {
    SecretMap files;
    for (const auto& [option, value] : a.options) {
        if (option != "--file") continue;
        const std::size_t eq = value.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == value.size() || value == "@") {
            status = usage_error(kCommand, "--file takes VAR=NAME or VAR=@TEMPLATE, not '" + value + "'");
            return std::nullopt;
        }
        const std::string var = value.substr(0, eq);
        if (value[eq + 1] != '@') {
            files[var] = Secret("$env[" + value.substr(eq + 1) + "]");
            continue;
        }
        const std::string path = value.substr(eq + 2);
        std::ifstream file(path, std::ios::binary);
        auto text = file ? read_all(file) : Result<std::string>(Err("cannot open it"));
        if (!text) {
            std::cerr << "Error: cannot read " << path << ": " << text.error() << "\n";
            status = 1;
            return std::nullopt;
        }
        if (!is_valid_utf8(*text)) {
            wipe(*text);
            std::cerr << "Error: " << path << " is not UTF-8 text\n";
            status = 1;
            return std::nullopt;
        }
        files[var] = Secret::take(*text);
    }
    return files;
}

// The client's half of the frames: output to our streams, input within the
// credit the daemon gives, signals and size changes passed on.
class FrameClient {
public:
    explicit FrameClient(platform::ClientConnection& conn) : conn_(conn) {}

    platform::ConsoleHooks hooks() {
        platform::ConsoleHooks h;
        h.from_daemon = [this](std::string_view bytes) { return from_daemon(bytes); };
        h.from_input = [this](std::string_view bytes) { return from_input(bytes); };
        h.from_terminal = [this](std::string_view bytes) {
            credit_ -= static_cast<std::uint32_t>(bytes.size());
            return send(FrameType::TerminalInput, bytes);
        };
        h.input_room = [this] { return sending_ ? static_cast<std::size_t>(credit_) : 0; };
        h.on_signal = [this](platform::ProgramSignal sig) { return send(FrameType::Signal, signal_payload(sig)); };
        h.on_resize = [this](platform::TerminalSize size) {
            return send(FrameType::Window, protocol::window_payload(size.rows, size.cols));
        };
        h.finished = [this] { return exit_.has_value(); };
        h.take_stop = [this] { return std::exchange(stopped_, false); };
        h.on_continued = [this] { return send(FrameType::Continued, {}); };
        return h;
    }

    std::optional<std::int32_t> exit_status() const { return exit_; }
    std::optional<platform::ProgramSignal> killed_by() const { return killed_; }

private:
    static std::string signal_payload(platform::ProgramSignal sig) {
        protocol::ProgramSignal wire = protocol::ProgramSignal::Terminate;
        switch (sig) {
            case platform::ProgramSignal::Interrupt: wire = protocol::ProgramSignal::Interrupt; break;
            case platform::ProgramSignal::Terminate: wire = protocol::ProgramSignal::Terminate; break;
            case platform::ProgramSignal::Hangup: wire = protocol::ProgramSignal::Hangup; break;
            case platform::ProgramSignal::Quit: wire = protocol::ProgramSignal::Quit; break;
            case platform::ProgramSignal::Stop: wire = protocol::ProgramSignal::Stop; break;
        }
        return std::string(1, static_cast<char>(wire));
    }

    // A daemon that stopped reading has ended the program, or is about to
    // say why it ended: what it still sends is read to the end all the same.
    Status send(FrameType type, std::string_view payload) {
        if (!sending_) return {};
        Secret frame;  // input may be typed secrets
        protocol::append_frame(frame, type, payload);
        if (!conn_.write_all(frame.view())) sending_ = false;
        return {};
    }

    Status from_input(std::string_view bytes) {
        if (bytes.empty()) return send(FrameType::StdinEnd, {});
        credit_ -= static_cast<std::uint32_t>(bytes.size());
        return send(FrameType::Stdin, bytes);
    }

    Status from_daemon(std::string_view bytes) {
        reader_.feed(bytes);
        protocol::Frame frame;
        for (;;) {
            switch (reader_.next(frame)) {
                case protocol::FrameReader::Next::NeedMore: return {};
                case protocol::FrameReader::Next::Bad: return Err("Invalid frame from the daemon");
                case protocol::FrameReader::Next::Frame: break;
            }
            switch (frame.type) {
                case FrameType::Stdout:
                case FrameType::Stderr:
                case FrameType::Terminal: {
                    const auto which = frame.type == FrameType::Stdout   ? platform::OutputStream::Out
                                       : frame.type == FrameType::Stderr ? platform::OutputStream::Err
                                                                         : platform::OutputStream::Terminal;
                    if (Status st = platform::write_standard(which, frame.payload); !st) return st;
                    break;
                }
                case FrameType::Credit:
                    if (!frame.u32()) return Err("Invalid frame from the daemon");
                    credit_ += *frame.u32();
                    break;
                case FrameType::Stopped:
                    stopped_ = true;  // the client stops once these bytes are handled
                    break;
                case FrameType::Killed:
                    if (frame.payload.size() != 1) return Err("Invalid frame from the daemon");
                    if (frame.payload[0] == static_cast<char>(protocol::ProgramSignal::Interrupt))
                        killed_ = platform::ProgramSignal::Interrupt;
                    else if (frame.payload[0] == static_cast<char>(protocol::ProgramSignal::Quit))
                        killed_ = platform::ProgramSignal::Quit;
                    break;
                case FrameType::Exit:
                    if (!frame.u32()) return Err("Invalid frame from the daemon");
                    exit_ = static_cast<std::int32_t>(*frame.u32());
                    return {};
                default: return Err("Invalid frame from the daemon");
            }
        }
    }

    platform::ClientConnection& conn_;
    protocol::FrameReader reader_;
    std::uint32_t credit_ = protocol::kInitialCredit;
    std::optional<std::int32_t> exit_;
    std::optional<platform::ProgramSignal> killed_;
    bool stopped_ = false;
    bool sending_ = true;
};

int cmd_exec(const Args& a) {
    if (a.operands.empty()) return usage_error(kCommand, "expects a PROGRAM to run");
    for (const auto& arg : a.operands) {
        if (holds_placeholder(arg)) {
            std::cerr << "Error: $env[NAME] in an argument would be readable by every local user (ps); "
                         "pass the secret in the environment with --env VAR=NAME\n";
            return kUsageError;
        }
    }
    int status = 0;
    auto inject = injected_variables(a, status);
    if (!inject) return status;
    auto files = secret_files(a, status);
    if (!files) return status;
    const auto here = current_folder();
    if (!here) return 1;

    const std::string& name = a.operands[0];
    const auto search_path = platform::env("PATH");
    auto program = platform::find_program(name, search_path.value_or("/usr/local/bin:/usr/bin:/bin"));
    if (!program) {
        if (program.error() == "not found" || program.error() == "not executable") {
            std::cerr << "qavix exec: " << name << ": "
                      << (program.error() == "not found" ? "command not found" : "permission denied") << "\n";
            return program.error() == "not found" ? kNotFound : kNotRunnable;
        }
        std::cerr << "qavix exec: " << name << ": " << program.error() << "\n";
        return kNotRunnable;
    }

    // Typed input on a terminal: the program gets one too, and the caller's
    // redirected output streams stay redirected (pipes for those).
    const bool out_terminal = platform::stdout_is_terminal();
    const bool err_terminal = platform::stderr_is_terminal();
    const bool in_terminal = platform::stdin_is_terminal();
#ifdef _WIN32
    const bool terminal = !a.has("--no-tty") && in_terminal && out_terminal;  // pipes there
#else
    // One of the three is enough: a caller who redirected all of them wants none.
    const bool terminal = !a.has("--no-tty") && (in_terminal || out_terminal || err_terminal);
#endif
    // A terminal that tells no size (0 x 0) is still a terminal.
    const auto size = terminal ? platform::terminal_size().value_or(platform::TerminalSize{}) : std::optional<platform::TerminalSize>();

    protocol::ExecParams params;
    params.program = std::move(program).value();
    params.args = a.operands;
    params.env = platform::environment_entries();
    params.inject = std::move(inject).value();
    if (!files->empty()) params.files = std::move(files).value();
    params.all = a.has("--all");
    params.working_dir = *here;
    params.attributes = platform::caller_attributes();
    if (a.has("--no-masking")) params.masking = "off";
    if (size && (!in_terminal || !out_terminal || !err_terminal)) {
        params.redirected.emplace();
        if (!in_terminal) params.redirected->push_back("stdin");
        if (!out_terminal) params.redirected->push_back("stdout");
        if (!err_terminal) params.redirected->push_back("stderr");
    }
    if (size) {
        params.rows = static_cast<std::uint64_t>(size->rows);
        params.cols = static_cast<std::uint64_t>(size->cols);
        // The program's terminal starts from the caller's settings, as ssh -t passes them.
        for (auto& mode : platform::terminal_modes()) params.attributes->push_back(std::move(mode));
    }
    auto opened = open_exchange({protocol::Method::Exec, std::move(params)});
    if (!opened) {
        std::cerr << opened.error() << "\n";
        return 1;
    }
    // A failure, or a run's answer from a daemon that ran the program to its end.
    if (status_of(opened->first) != 0) return print_answer(opened->first, print_run_output);

    platform::set_binary_output();
    FrameClient client(*opened->conn);
    Status relayed = platform::relay_console(*opened->conn, size.has_value(), client.hooks());
    // A program that did not end as it meant to may have left the screen
    // in its alternate buffer with the cursor hidden.
    if (size && (!relayed || !client.exit_status() || client.killed_by())) platform::reset_screen();
    if (!relayed) {
        std::cerr << "Error: " << relayed.error() << "\n";
        return 1;
    }
    if (!client.exit_status()) {
        std::cerr << "Error: the daemon stopped while the program ran; its exit status is unknown\n";
        return 1;
    }
    // Ended by Ctrl-C or the quit key: so are we, for the shell that ran us to see it.
    if (const auto sig = client.killed_by()) platform::end_by_signal(*sig, size.has_value());
    return *client.exit_status();
}

constexpr std::array<OptionSpec, 6> kExecOptions{
    OptionSpec{"--env", ValueKind::Text, "VAR=NAME",
               "Set VAR to secret NAME's value (--env NAME: VAR is NAME); repeatable"},
    OptionSpec{"--file", ValueKind::Text, "VAR=NAME|VAR=@TEMPLATE",
               "Set VAR to the path of a file in memory holding secret NAME's value, or TEMPLATE with each "
               "$env[NAME] replaced, while the program runs; repeatable"},
    OptionSpec{"--env-file", ValueKind::Text, "FILE",
               "Set the variables of a dotenv FILE; $env[NAME] in a value stands for that secret"},
    OptionSpec{"--all", ValueKind::Flag, "", "Set every secret whose name can be a variable"},
    OptionSpec{"--no-tty", ValueKind::Flag, "", "Use pipes even when run from a terminal"},
    OptionSpec{"--no-masking", ValueKind::Flag, "",
               "Pass the program's output unmasked (binary output); recorded in the audit log"}};

}  // namespace

constinit const CommandSpec kExecCommand{
    "exec",
    "qavix exec [--env VAR=NAME]... [--env-file FILE]... [--file VAR=NAME|VAR=@TEMPLATE]... [--all] [--no-tty] "
    "[--no-masking] -- PROGRAM [ARG]...",
    "Run a program with secrets as environment variables. PROGRAM gets exactly\n"
    "the given arguments (no shell), is found on your PATH and runs in your\n"
    "folder and environment. Standard input is passed on, standard output and\n"
    "error stay apart, and secret values in both are masked. From a terminal\n"
    "the program gets a terminal of its own (on Windows: pipes only). Signals\n"
    "go to the program; the exit status is its own (128+N when signal N ended\n"
    "it). $env[NAME] in an argument is refused: every local user can read\n"
    "arguments.",
    kExecOptions, Operands::Some, cmd_exec, Complete::Program};

}  // namespace qavix::cli
