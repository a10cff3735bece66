// reveal, backup-key, rotate, 2fa and folders. The protected methods need a
// passkey approval of that very request; when the daemon answers that one is
// needed, the client runs the approval ceremony and asks once more.
#include "cli/vault_commands.hpp"

#include <array>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/ceremony.hpp"
#include "cli/client.hpp"
#include "cli/command_support.hpp"
#include "cli/options.hpp"
#include "cli/secret_input.hpp"
#include "cli/secret_output.hpp"
#include "json/value.hpp"
#include "platform/terminal.hpp"

namespace qavix::cli {

using protocol::Method;
using protocol::Request;

namespace {

// Falls back to "Unknown error" when the response is no object, has no top-level "error" or holds
// something other than a string there, so callers can print the result without a check of their
// own.
std::string error_of(const json::Value& response) {
    const json::Value* e = response.is_object() ? response.find("error") : nullptr;
    // The text may quote a name, which may hold anything.
    return e != nullptr && e->is_string() ? shown(e->as_string()) : std::string("Unknown error");
}

// The message is printed as given, so text from the daemon has to go through shown() first, as
// error_of does. The 1 is the exit status, which lets a command end with "return fail(...)".
int fail(const std::string& message) {
    std::cerr << "Error: " << message << "\n";
    return 1;
}

// Looks the key up inside the response's "data" object and gives null when any layer is absent or
// of the wrong type. The pointer leads into the response, so it must not outlive it.
const json::Value* member(const json::Value& response, std::string_view key) {
    const json::Value* data = response.is_object() ? response.find("data") : nullptr;
    return data != nullptr && data->is_object() ? data->find(key) : nullptr;
}

// A member of another type counts as absent, so one null test covers both cases for the caller.
const std::string* string_member(const json::Value& response, std::string_view key) {
    const json::Value* m = member(response, key);
    return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}

}  // namespace

// The daemon's refusals that a passkey approval answers.
bool needs_step_up(const json::Value& response) {
    // A success needs no approval, so its text is never looked at.
    if (succeeded(response)) return false;
    const std::string error = error_of(response);
    // Only the start of the text is compared, so whatever the daemon adds after it does no harm.
    // The two prefixes are tied to the daemon's wording: if that changes here or there alone, the
    // refusal is reported as a plain error and no ceremony runs.
    return error.starts_with("WebAuthn verification required") || error.starts_with("WebAuthn step-up required");
}

// Nullopt means that there is no answer to judge, and the callers turn it into exit status 1
// without a message of their own. Any refusal other than a step-up comes back as a value, so the
// caller still has to test for success.
std::optional<json::Value> send_approved(const Request& request, const Args& args) {
    auto response = send_request(request);
    if (response && needs_step_up(*response)) {
        auto token = approve(request, wants_local(args));
        if (!token) return std::nullopt;
        // The copy differs from the request shown to approve() in its approval field alone.
        // Changing anything else here would send something other than what was approved.
        Request approved = request;
        approved.approval = std::move(*token);
        // The second answer is not tested for a step-up again: a repeated refusal goes back to the
        // caller as an ordinary failure instead of starting ceremony after ceremony.
        response = send_request(approved);
    }
    if (!response) {
        std::cerr << response.error() << "\n";
        return std::nullopt;
    }
    return std::move(response).value();
}

namespace {

// send_request with a failure to reach the daemon reported.
std::optional<json::Value> send(const Request& request) {
    // No ceremony runs here. A step-up refusal comes back like any other answer, and the caller
    // reports it as an error.
    auto response = send_request(request);
    if (response) return std::move(response).value();
    std::cerr << response.error() << "\n";
    return std::nullopt;
}

// The end of an exchange that hands out a secret: a failure reported (with
// --json the answer as it came), or nullopt for the command to deliver it.
std::optional<int> refused(const std::optional<json::Value>& answer, const Args& a) {
    // Without an answer the reason has already been dealt with in send or send_approved, so only
    // the status is left to give.
    if (!answer) return 1;
    if (succeeded(*answer)) return std::nullopt;
    if (!a.has("--json")) return fail(error_of(*answer));
    std::cout << json::to_compact(*answer) << "\n";
    return status_of(*answer);
}

// The common end of an exchange: a failure reported, or with --json the
// answer printed as it came. Nullopt: a success for the command to print.
std::optional<int> settled(const std::optional<json::Value>& answer, const Args& a) {
    // Past this line the answer is a success. It is printed whole with --json, so this function
    // suits only answers that hold no secret; commands that hand one out call refused and leave
    // the printing to SecretOutput.
    if (auto ended = refused(answer, a)) return ended;
    if (!a.has("--json")) return std::nullopt;
    std::cout << json::to_compact(*answer) << "\n";
    return status_of(*answer);
}

// Asks on the terminal; --yes answers for scripts. Nullopt: go ahead.
std::optional<int> confirm(const Args& args, const std::string& question, std::string_view command) {
    // Tested before the terminal, so that a script with redirected input gets through when it
    // passes --yes.
    if (args.has("--yes")) return std::nullopt;
    if (!platform::stdin_is_terminal()) {
        return usage_error(command, "standard input is not a terminal; pass --yes to confirm without asking");
    }
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    // End of input counts as an empty answer, and so as a no.
    if (!std::getline(std::cin, answer)) answer.clear();
    // Only these five spellings agree. An empty line, "yEs" or " y" cancels, in line with the
    // capital N of the question.
    if (answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES") return std::nullopt;
    std::cerr << "Cancelled; nothing changed.\n";
    return 1;
}

// Keeps any value on one line inside double quotes. The dollar sign and backtick are escaped so
// that a reader which expands them leaves them alone. The four characters a"$b become "a\"\$b",
// quotes included; bytes not listed in the switch, such as those of UTF-8 letters, pass unchanged.
std::string dotenv_quoted(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '$': out += "\\$"; break;
            case '`': out += "\\`"; break;
            default: out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

// The bulk answer as dotenv lines that `qavix import` reads back exactly, or
// as one JSON object.
Result<std::string> format_all(const json::Value& secrets, std::string_view format) {
    if (!secrets.is_object()) return Err("Invalid response: no secrets in the answer");
    // Comes before the loop because a JSON key can hold any name, while a dotenv line cannot:
    // name_problem matters only for the second form.
    if (format == "json") return json::to_compact(secrets) + "\n";
    std::string out;
    for (const auto& [name, value] : secrets.as_object()) {
        if (!value.is_string()) continue;
        // One name that does not fit ends the whole output with an error. The text built so far
        // already holds values, so it is wiped before it is dropped.
        if (name_problem(name)) {
            wipe(out);
            return Err("the name " + shown(name) + " cannot be written as a dotenv line; use --format json");
        }
        out += name + "=" + dotenv_quoted(value.as_string()) + "\n";
    }
    return out;
}

// Works in two exchanges. The opening request, which may need a passkey approval, brings a
// challenge id and a code; the confirming request sends both back and brings the value. Arguments,
// terminal and output target are all tested before the first of them.
int cmd_reveal(const Args& a) {
    const bool all = a.has("--all");
    // The two flags must agree: --all with no name gives true and true, one name without --all
    // gives false and false, and both pass. "--all NAME" and a bare "reveal" differ and are
    // refused. The size test then catches two names or more.
    if (all != a.operands.empty() || a.operands.size() > 1)
        return usage_error("reveal", all ? "--all takes no NAME" : "expects exactly one NAME (or --all)");
    // Null means that the option was not given. That is kept apart from "dotenv" so that --format
    // without --all can be refused, and the default is filled in only when the text is built.
    const std::string* format = a.value("--format");
    if (format != nullptr && *format != "dotenv" && *format != "json")
        return usage_error("reveal", "--format is dotenv or json");
    if (format != nullptr && !all) return usage_error("reveal", "--format goes with --all");
    // The code is typed back on a terminal; scripts say --yes. Checked before
    // anything is asked of the daemon, so a refusal uses up no verification.
    if (!a.has("--yes") && !platform::stdin_is_terminal())
        return usage_error("reveal", "standard input is not a terminal; pass --yes to confirm without typing the code");
    // When prepare gives nothing, refusal holds the exit status to return. The output target is
    // settled here so that a bad one ends the command before a ceremony is run.
    int refusal = 0;
    auto out = SecretOutput::prepare(a, "reveal", false, refusal);
    if (!out) return refusal;

    const Request opening = all ? Request{Method::RevealAll, protocol::NoParams{}}
                                : Request{Method::Reveal, protocol::RevealParams{a.operands[0]}};
    // The only step of this command that can start the approval ceremony; the confirmation below
    // goes through plain send.
    auto challenge = send_approved(opening, a);
    if (!challenge) return 1;
    if (!succeeded(*challenge)) return fail(error_of(*challenge));
    const std::string* id = string_member(*challenge, "challenge");
    const std::string* code = string_member(*challenge, "code");
    // The prompt is only for display and may be absent, in which case a fixed word stands in.
    // Without the id or the code the second request cannot be built, so their absence ends the
    // command.
    const std::string* prompt = string_member(*challenge, "prompt");
    if (id == nullptr || code == nullptr) return fail("Invalid response: the reveal answer lacks its challenge");

    if (!a.has("--yes")) {
        // Prompt and code go to standard error, so that a redirected standard output receives
        // nothing but the value.
        std::cerr << (prompt != nullptr ? shown(*prompt) : std::string("Reveal")) << "\n"
                  << "Confirmation code: " << *code << "\n"
                  << "Type the code to confirm: " << std::flush;
        // End of input leaves this empty. Trailing spaces and carriage returns are dropped before
        // the comparison, so "4711 \r" matches the code 4711; a leading space or a different
        // letter case does not.
        std::string typed;
        if (!std::getline(std::cin, typed)) typed.clear();
        while (!typed.empty() && (typed.back() == '\r' || typed.back() == ' ')) typed.pop_back();
        // A mismatch ends here on the client: the confirming request is not sent, so the daemon
        // never hands out the value.
        if (typed != *code) return fail("the code does not match; nothing was revealed");
    }

    // The code sent is the daemon's own. With --yes nothing was typed, and otherwise the typed
    // text has just been found equal to it, so both ways send the same.
    auto answer = send({all ? Method::RevealAllConfirm : Method::RevealConfirm, protocol::ConfirmParams{*id, *code}});
    // Uses refused and not settled, because with --json settled would print the whole answer,
    // value included, past the chosen output.
    if (auto ended = refused(answer, a)) return *ended;
    if (all) {
        const json::Value* secrets = member(*answer, "secrets");
        // A Result on both sides lets a missing "secrets" member and a name that does not fit
        // share the one error exit below.
        auto text = secrets != nullptr ? format_all(*secrets, format != nullptr ? *format : "dotenv")
                                       : Result<std::string>(Err("Invalid response: no secrets in the answer"));
        if (!text) return fail(text.error());
        // The answer goes along with the text because, with --json, what is printed is built from
        // it and not from the bare text.
        return out->deliver(std::move(text).value(), *answer);
    }
    const std::string* value = string_member(*answer, "value");
    if (value == nullptr) return fail("Invalid response: no value in the answer");
    return out->deliver(*value, *answer);
}

// The size has to follow the number of rows: one row too many does not compile, but one too few
// leaves an empty option at the end. -n and --output are not read in cmd_reveal itself; they take
// effect through the arguments given to SecretOutput::prepare.
constexpr std::array<OptionSpec, 8> kRevealOptions{
    OptionSpec{"--all", ValueKind::Flag, "", "Every secret of the session"},
    OptionSpec{"--format", ValueKind::Text, "FMT", "With --all: dotenv (the default) or json"},
    kYes,
    OptionSpec{"-n", ValueKind::Flag, "", "Never add a line feed after the value"},
    kOutput,
    kJson,
    kLocal,
    kRemote};

}  // namespace

// constinit makes the compiler refuse a row that would need code at start-up, so a table in
// another source file can refer to it whatever the order of static initialisation. The extern
// declaration in the header gives this const object external linkage; without it the name would be
// local to this file.
constinit const CommandSpec kRevealCommand{
    "reveal", "qavix reveal [--yes] [-n] [--output FILE] [--json] NAME\n"
    "       qavix reveal --all [--format dotenv|json] [--yes] [--output FILE] [--json]",
    "Print a secret's value, or with --all every secret. It needs a passkey\n"
    "unlock less than two minutes old: when there is none, the unlock ceremony\n"
    "runs first (the phone, or --local). Then the prompt and a code are shown\n"
    "and the code is typed back to confirm; --yes confirms without asking.\n"
    "The value is written exactly, with a line feed only on a terminal.\n"
    "--output writes it to FILE instead: a new or regular file is replaced\n"
    "whole by an owner-only one; a terminal, a pipe or /dev/stdout is written\n"
    "through; a folder, a link to a file or another kind of file is refused\n"
    "before anything is asked. With --json as well, the answer printed says\n"
    "where the value went, and holds no value.",
    kRevealOptions, Operands::Mixed, cmd_reveal, Complete::SecretNames};

namespace {

// A single exchange with no question and no typed code: the passkey step-up inside send_approved
// is the only confirmation. As in reveal, the output target is settled before the daemon is asked.
int cmd_backup_key(const Args& a) {
    int refusal = 0;
    auto out = SecretOutput::prepare(a, "backup-key", false, refusal);
    if (!out) return refusal;
    auto answer = send_approved({Method::BackupKey, protocol::NoParams{}}, a);
    if (auto ended = refused(answer, a)) return *ended;
    const std::string* key = string_member(*answer, "key");
    if (key == nullptr) return fail("Invalid response: no key in the answer");
    // Goes to standard error, so the warning is seen even when the key is redirected and never
    // mixes with it.
    if (!a.has("--json"))
        std::cerr << "This key opens the vault without any passkey: keep it offline, like the vault itself.\n";
    return out->deliver(*key, *answer);
}

// --local and --remote are here because send_approved may run a ceremony. There is no --yes, as
// the command asks nothing.
constexpr std::array<OptionSpec, 4> kBackupOptions{kOutput, kJson, kLocal, kRemote};

}  // namespace

constinit const CommandSpec kBackupKeyCommand{
    "backup-key", "qavix backup-key [--output FILE] [--json]",
    "Print the vault's master key. It is 44 characters of base64 and opens the\n"
    "vault without any passkey: keep it offline. Needs a fresh passkey unlock,\n"
    "run first when there is none.",
    kBackupOptions, Operands::None, cmd_backup_key};

namespace {

// The order is output target, question, request. Up to the request nothing has changed and the
// command can still be left; after it the old key no longer opens the vault, and the new one has
// to reach the user.
int cmd_rotate(const Args& a) {
    // The new key exists nowhere else: where it goes is checked first.
    int refusal = 0;
    auto out = SecretOutput::prepare(a, "rotate", true, refusal);
    if (!out) return refusal;
    // Asked before the request, so a no costs neither a ceremony nor a change.
    if (auto ended = confirm(a,
                             "Rotating re-encrypts the vault under a new master key. Your passkeys and every\n"
                             "earlier backup key keep the old one and will no longer open the vault.\nContinue?",
                             "rotate"))
        return *ended;
    auto answer = send_approved({Method::RotateVault, protocol::NoParams{}}, a);
    if (auto ended = refused(answer, a)) return *ended;
    const std::string* key = string_member(*answer, "new_master_key_b64");
    // The count is only reported, so a missing one prints as "?" and does not keep the key from
    // being delivered.
    const json::Value* count = member(*answer, "secret_count");
    const json::Value* stale = member(*answer, "wrapper_stale");
    if (key == nullptr) return fail("Invalid response: no new key in the answer");
    // Skips the notes below: the answer given to deliver already carries secret_count and
    // wrapper_stale for a script to read.
    if (a.has("--json")) return out->deliver(*key, *answer);
    std::cerr << "Vault rotated: " << (count != nullptr ? json::to_compact(*count) : std::string("?"))
              << " secret(s) re-encrypted under a new master key.\n"
              << "The new key is now the only backup that opens the vault: store it offline in place of\n"
              << "the old one.\n";
    if (is_true(stale)) {
        std::cerr << "Your passkeys still wrap the previous key, so the next unlock will fail. While this\n"
                     "session lasts, wrap the new key under a passkey: 'qavix setup --local'.\n";
    }
    // The key comes last, after the notes on standard error, so that on a terminal it is not
    // followed by other text from this function.
    return out->deliver(*key, *answer);
}

constexpr std::array<OptionSpec, 5> kRotateOptions{kYes, kOutput, kJson, kLocal, kRemote};

}  // namespace

constinit const CommandSpec kRotateCommand{
    "rotate", "qavix rotate [--yes] [--output FILE] [--json]",
    "Re-encrypt the vault under a new master key and print that key. Needs a\n"
    "fresh passkey unlock. The passkeys and every earlier backup keep the old\n"
    "key: while the session lasts, 'qavix setup --local' wraps the new one.",
    kRotateOptions, Operands::None, cmd_rotate};

namespace {

// Two choices, the action and --unlock, pick one of four methods, while status takes a path of its
// own. "disable --unlock" becomes DisableWaUnlock, and a plain "enable" becomes EnableWa.
int cmd_2fa(const Args& a) {
    if (a.operands.size() > 1) return usage_error("2fa", "expects one of status, enable, disable");
    const std::string action = a.operands.empty() ? "status" : a.operands[0];
    const bool unlock = a.has("--unlock");
    Request request;
    if (action == "status") {
        if (unlock) return usage_error("2fa", "--unlock goes with enable or disable");
        // exchange sends, reports and prints in one go with print_wa_state, so status never
        // reaches the shared ending below.
        return exchange({Method::CheckWaState, protocol::NoParams{}}, print_wa_state, a);
    }
    if (action == "enable") request.method = unlock ? Method::EnableWaUnlock : Method::EnableWa;
    else if (action == "disable") request.method = unlock ? Method::DisableWaUnlock : Method::DisableWa;
    else return usage_error("2fa", "unknown action '" + shown(action) + "': expects status, enable or disable");

    // Only switching off may run the ceremony, since it lowers the protection. Enabling goes out
    // directly, and a refusal is simply reported.
    auto answer = action == "disable" ? send_approved(request, a) : send(request);
    if (auto ended = settled(answer, a)) return *ended;
    // Only "enable" and "disable" get this far, so adding a "d" makes "enabled" or "disabled". A
    // new action needs its own wording here.
    std::cout << "WebAuthn 2FA (" << (unlock ? "unlock" : "reveal") << "): " << action << "d\n";
    return 0;
}

constexpr std::array<OptionSpec, 4> k2faOptions{
    OptionSpec{"--unlock", ValueKind::Flag, "", "The switch for unlocking (default: the one for reveal)"}, kJson,
    kLocal, kRemote};

}  // namespace

constinit const CommandSpec k2faCommand{
    "2fa", "qavix 2fa [status|enable|disable] [--unlock] [--json]",
    "Show or switch the passkey settings. enable and disable switch the passkey\n"
    "step-up for reveal (with --unlock, the one for unlocking). Disabling needs\n"
    "an active session and a fresh passkey unlock, run first when there is none.",
    k2faOptions, Operands::Mixed, cmd_2fa, Complete::Words, "status enable disable"};

namespace {

// Prints the value as JSON text, so the number 3 gives 3, a null gives null, and an absent member
// gives "?".
std::string number_text(const json::Value* v) { return v != nullptr ? json::to_compact(*v) : std::string("?"); }

// One line per folder: its id, path and what is known of it.
int print_folders(const json::Value& answer) {
    const json::Value* entries = member(answer, "entries");
    if (entries == nullptr || !entries->is_array()) return fail("Invalid response: no entries in the answer");
    std::cout << entries->as_array().size() << " encrypted folder(s):\n";
    for (const auto& e : entries->as_array()) {
        if (!e.is_object()) continue;
        const json::Value* id = e.find("id");
        const json::Value* path = e.find("path");
        const json::Value* exists = e.find("exists");
        const json::Value* decrypted = e.find("last_decrypted_at");
        // A field that is absent or of the wrong type prints "?" and does not spoil the list. An
        // entry x1 at /a/b.zip with 3 files and 1200 bytes prints "x1  /a/b.zip  (3 files, 1200
        // bytes, never decrypted)" when last_decrypted_at is null or absent. ", missing" appears
        // only when exists is false; without that member nothing is said about it.
        std::cout << "  " << (id != nullptr && id->is_string() ? id->as_string() : "?") << "  "
                  << (path != nullptr && path->is_string() ? shown(path->as_string()) : "?") << "  ("
                  << number_text(e.find("file_count")) << " files, " << number_text(e.find("archive_size"))
                  << " bytes, "
                  << (decrypted == nullptr || decrypted->kind() == json::Value::Kind::Null ? "never decrypted"
                                                                                            : "decrypted")
                  << (exists != nullptr && exists->kind() == json::Value::Kind::Bool && !exists->as_bool()
                          ? ", missing"
                          : "")
                  << ")\n";
    }
    return 0;
}

int print_cleanup(const json::Value& answer) {
    std::cout << "Present: " << number_text(member(answer, "present_count"))
              << ", missing: " << number_text(member(answer, "missing_count"))
              << ", removed: " << number_text(member(answer, "removed_count")) << "\n";
    // The list of paths is optional: without it the counts above still stand, and the command
    // still succeeds.
    if (const json::Value* paths = member(answer, "missing_paths"); paths != nullptr && paths->is_array())
        for (const auto& p : paths->as_array())
            if (p.is_string()) std::cout << "  missing: " << shown(p.as_string()) << "\n";
    return 0;
}

// An absolute form of a path the user typed, as the inventory keys entries by it.
std::string absolute_text(const std::string& path) {
    // Works on the text alone, so the archive need not exist and links are not followed:
    // "./x/../b.zip" typed in /home/u gives /home/u/b.zip. add and mark-decrypted must both go
    // through here, or the same archive would get two keys. If the current folder cannot be found,
    // the typed text is used as it is.
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.lexically_normal().string();
}

// The action is looked at twice: first to test the operands and build the request, then, after the
// one exchange, to print the result. A new action needs a branch in both places, or it ends in the
// bare "OK" at the bottom.
int cmd_folders(const Args& a) {
    const std::string action = a.operands.empty() ? "list" : a.operands[0];
    // The operands without the action itself: "add b.zip" gives 1, and "list" or nothing at all
    // gives 0.
    const std::size_t extra = a.operands.empty() ? 0 : a.operands.size() - 1;
    // Nullopt means that the count fits; otherwise the usage error is already reported and the
    // value is the exit status.
    auto expects = [&](std::size_t n, const char* what) -> std::optional<int> {
        if (extra == n) return std::nullopt;
        return usage_error("folders", "'" + action + "' expects " + what);
    };
    Request request;
    if (action == "list") {
        if (auto bad = expects(0, "no operand")) return *bad;
        request = {Method::ListEncrypted, protocol::NoParams{}};
    } else if (action == "add") {
        if (auto bad = expects(1, "the ARCHIVE path")) return *bad;
        const std::string path = absolute_text(a.operands[1]);
        std::error_code ec;
        // Read by the client before the request, so an archive that does not exist is refused here
        // and never registered.
        const auto size = std::filesystem::file_size(path, ec);
        if (ec) return fail("cannot read the size of " + path + ": " + ec.message());
        // The default drops only the last extension: /a/photos.zip gives "photos", but
        // /a/photos.tar.gz gives "photos.tar".
        std::string folder = a.value("--folder") ? *a.value("--folder") : std::filesystem::path(path).stem().string();
        const auto files = a.count("--files").value_or(0);
        // Has to come before the cast to 32 bits below, which would turn 4294967296 into 0 without
        // a word.
        if (files > UINT32_MAX) return usage_error("folders", "--files is at most 4294967295");
        request = {Method::RegisterEncrypted,
                   protocol::RegisterEncryptedParams{.path = path,
                                                     .folder_name = std::move(folder),
                                                     .file_count = static_cast<std::uint32_t>(files),
                                                     .archive_size = static_cast<std::uint64_t>(size)}};
    } else if (action == "rm") {
        if (auto bad = expects(1, "the entry's ID")) return *bad;
        request = {Method::UnregisterEncrypted, protocol::IdParams{a.operands[1]}};
    } else if (action == "mark-decrypted") {
        if (auto bad = expects(1, "the ARCHIVE path")) return *bad;
        // Unlike add, this never touches the file, so a decryption can be recorded after the
        // archive has been moved or deleted.
        request = {Method::MarkDecrypted, protocol::PathParams{absolute_text(a.operands[1])}};
    } else if (action == "cleanup") {
        if (auto bad = expects(0, "no operand")) return *bad;
        // Without the option the flag is false, and the daemon is asked for a report only.
        request = {Method::CleanupEncrypted, protocol::CleanupParams{a.has("--remove-missing")}};
    } else {
        return usage_error("folders", "unknown action '" + shown(action) +
                                          "': expects list, add, rm, mark-decrypted or cleanup");
    }
    // Options that do not belong to the action are refused after the request is built but before
    // it is sent, so a misplaced one changes nothing in the inventory.
    if (a.has("--remove-missing") && action != "cleanup")
        return usage_error("folders", "--remove-missing goes with cleanup");
    if ((a.has("--folder") || a.has("--files")) && action != "add")
        return usage_error("folders", "--folder and --files go with add");

    auto answer = send(request);
    // With --json every action ends here; the printing below is for plain text only.
    if (auto ended = settled(answer, a)) return *ended;
    if (action == "list") return print_folders(*answer);
    if (action == "cleanup") return print_cleanup(*answer);
    if (action == "add") {
        // The entry has been registered by now, so an answer without an id prints "?" and still
        // counts as a success.
        const std::string* id = string_member(*answer, "id");
        std::cout << "Registered " << (id != nullptr ? *id : std::string("?")) << "\n";
        return 0;
    }
    if (action == "rm") {
        // An unknown id is not an error to the daemon, whose answer succeeds with removed not
        // true. The client makes it a failure with status 1, but only in plain text: with --json
        // the script has to read the member itself.
        if (!is_true(member(*answer, "removed"))) return fail("no encrypted folder has the id " + shown(a.operands[1]));
        std::cout << "Removed " << shown(a.operands[1]) << "\n";
        return 0;
    }
    // Only mark-decrypted is left at this point.
    std::cout << "OK\n";
    return 0;
}

// No --local or --remote: these requests go through plain send, which never runs a ceremony.
constexpr std::array<OptionSpec, 4> kFoldersOptions{
    OptionSpec{"--folder", ValueKind::Text, "NAME", "add: the encrypted folder's name (default: the archive's)"},
    OptionSpec{"--files", ValueKind::Count, "N", "add: how many files the folder held (default: 0)"},
    OptionSpec{"--remove-missing", ValueKind::Flag, "", "cleanup: forget the entries whose archive is gone"},
    kJson};

}  // namespace

constinit const CommandSpec kFoldersCommand{
    "folders", "qavix folders [list | add ARCHIVE [--folder NAME] [--files N] | rm ID |\n"
    "                     mark-decrypted ARCHIVE | cleanup [--remove-missing]] [--json]",
    "Manage the inventory of folders encrypted into archives: list them (with\n"
    "whether each archive still exists), register one, forget one, record a\n"
    "decryption, or report (and with --remove-missing forget) the missing ones.",
    kFoldersOptions, Operands::Mixed, cmd_folders, Complete::Words, "list add rm mark-decrypted cleanup"};

}  // namespace qavix::cli
