// The plain session and secret methods: store, clear, status, list,
// add_secrets, remove_secrets, extend, run, run_stream and exec.
#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "audit/audit.hpp"
#include "handlers/audit_masking.hpp"
#include "handlers/handlers.hpp"
#include "keystore/vault.hpp"
#include "platform/crypto.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/secret_file.hpp"
#include "protocol/allow_list.hpp"
#include "runner/exec.hpp"
#include "runner/held_programs.hpp"
#include "runner/runner.hpp"
#include "session/session.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"
#include "util/shutdown.hpp"

namespace qavix::handlers {

namespace {

using audit::AuditResult;
using audit::EventType;

// Writes `secrets` to the vault under `master_key`. Called with the write lock
// held, before the session takes the map, so the session never holds a secret
// the caller was told is stored while the file lacks it.
Status persist_secrets(const SecretMap& secrets, const Secret& master_key) {
    if (auto st = keystore::save_secrets(secrets, master_key); !st) {
        std::string message = "Failed to persist secrets to disk: " + st.error();
        log::get("qavix_daemon::handlers")->error("{}", message);
        return Err(std::move(message));
    }
    return {};
}

// A value no command can be given (an argument or environment entry ends at
// a NUL byte): refused where it comes in, not at every later run.
Status check_values(const SecretMap& secrets) {
    for (const auto& [name, value] : secrets) {
        if (value.view().find('\0') != std::string_view::npos)
            return Err("The value of '" + name + "' contains a NUL byte, which no command can be given");
    }
    return {};
}

}  // namespace

awaitable<Response> serve::store(protocol::StoreParams p, WriteAccess& access) {
    auto token = base64_decode(p.token);
    if (!token) co_return Response::fail("Invalid base64 token");
    if (auto values = check_values(p.secrets); !values) {
        crypto::wipe(*token);
        co_return Response::fail(values.error());
    }

    auto& session = access.session();
    if (auto valid = session::Session::check_store(*token, p.ttl); !valid) {
        crypto::wipe(*token);
        co_return Response::fail(valid.error());
    }
    // An earlier unlock's master key survives the replacement of the session,
    // and the new map reaches the vault before it replaces the old session.
    std::optional<Secret> noted_key = session.master_key();
    if (noted_key) {
        if (auto saved = persist_secrets(p.secrets, *noted_key); !saved) {
            crypto::wipe(*token);
            co_return Response::fail(saved.error());
        }
    }
    auto stored = session.store_session(*token, std::move(p.secrets), p.ttl);
    crypto::wipe(*token);
    if (!stored) co_return Response::fail(stored.error());
    if (noted_key) session.set_master_key(std::move(*noted_key));
    co_return Response::ok();
}

awaitable<Response> serve::clear(WriteAccess& access) {
    access.session().clear_session();
    audit::record(EventType::SessionEnd, AuditResult::Success);
    co_return Response::ok();
}

awaitable<Response> serve::status(ReadAccess& access) {
    const auto& session = access.session();
    const bool active = session.is_active();
    const std::int64_t remaining = active ? session.remaining_seconds() : 0;
    co_return Response::ok(protocol::data::status(active, remaining));
}

awaitable<Response> serve::list(ReadAccess& access, const Emit& emit) {
    auto names = access.session().secret_names();
    // A caller held to an allow-list sees only the names on it.
    if (names && emit.held_to) std::erase_if(*names, [&](const std::string& n) { return !emit.held_to->allows(n); });
    if (!names) {
        audit::record(EventType::SecretList, AuditResult::Failure, {.error = kNoSession});
        co_return Response::fail(std::string(kNoSession));
    }
    audit::record(EventType::SecretList, AuditResult::Success, {.secret_count = names->size()});
    co_return Response::ok(protocol::data::names(*names));
}

awaitable<Response> serve::add_secrets(protocol::SecretsParams p, WriteAccess& access) {
    if (auto values = check_values(p.secrets); !values) {
        const std::string error = audit_masked(values.error(), access.session().secrets());
        audit::record(EventType::SecretsAdded, AuditResult::Failure, {.error = error});
        co_return Response::fail(values.error());
    }
    auto& session = access.session();
    // The merged map goes to the vault first; the session takes that same
    // map only once it is on disk (runs under way keep the one they hold).
    Result<std::uint64_t> added = Err(std::string());
    if (session.is_active() && session.master_key() && session.secrets()) {
        const std::uint64_t count = p.secrets.size();
        SecretMap merged = *session.secrets();
        for (auto& [name, value] : p.secrets) merged.insert_or_assign(name, std::move(value));
        auto saved = persist_secrets(merged, *session.master_key());
        if (!saved) {
            audit::record(EventType::SecretsAdded, AuditResult::Failure, {.error = saved.error()});
            co_return Response::fail(saved.error());
        }
        session.replace_secrets(std::move(merged));
        added = count;
    } else {
        added = session.add_secrets(p.secrets);
    }
    if (!added) {
        audit::record(EventType::SecretsAdded, AuditResult::Failure, {.error = added.error()});
        co_return Response::fail(added.error());
    }
    audit::record(EventType::SecretsAdded, AuditResult::Success, {.secret_count = *added});
    co_return Response::ok(protocol::data::count(*added));
}

namespace {

// `secrets`: the session's, whose values are masked in the record.
Response removal_failed(std::string message, const SecretMap* secrets = nullptr) {
    const std::string error = audit_masked(message, secrets);
    audit::record(EventType::SecretsRemoved, AuditResult::Failure, {.error = error});
    return Response::fail(std::move(message));
}

}  // namespace

// All or nothing: every name must exist, and the vault on disk is rewritten
// before the session changes, so a failed write leaves both as they were.
// Names are not checked against the placeholder rules: a name that `add`
// let in can always be removed again.
awaitable<Response> serve::remove_secrets(protocol::NamesParams p, WriteAccess& access) {
    if (p.names.empty()) co_return removal_failed("No secret names given");
    auto& session = access.session();
    const SecretMap* current = session.active_secrets();
    if (current == nullptr) co_return removal_failed(std::string(kNoSession));

    std::string missing;
    for (std::size_t i = 0; i < p.names.size(); ++i) {
        const std::string& name = p.names[i];
        if (current->contains(name)) continue;
        bool repeated = false;
        for (std::size_t j = 0; j < i; ++j) repeated = repeated || p.names[j] == name;
        if (repeated) continue;
        if (!missing.empty()) missing += ", ";
        missing += name;
    }
    if (!missing.empty()) co_return removal_failed("Secret not found: " + missing, current);

    SecretMap kept = *current;
    for (const auto& name : p.names) kept.erase(name);
    const std::uint64_t removed = current->size() - kept.size();
    if (session.master_key()) {
        if (auto saved = persist_secrets(kept, *session.master_key()); !saved) {
            co_return removal_failed(saved.error(), current);
        }
    }
    session.replace_secrets(std::move(kept));
    audit::record(EventType::SecretsRemoved, AuditResult::Success, {.secret_count = removed});
    co_return Response::ok(protocol::data::count(removed));
}

awaitable<Response> serve::extend(protocol::TtlParams p, WriteAccess& access) {
    auto remaining = access.session().extend_session(p.ttl);
    if (!remaining) {
        audit::record(EventType::SessionExtend, AuditResult::Failure, {.error = remaining.error()});
        co_return Response::fail(remaining.error());
    }
    audit::record(EventType::SessionExtend, AuditResult::Success, {.ttl = p.ttl.value_or(0)});
    co_return Response::ok(protocol::data::remaining(*remaining));
}

namespace {

// The secrets a run may use, and the masker for them.
struct RunSecrets {
    std::shared_ptr<const SecretMap> map;
    runner::OutputMasker masker;  // refers into `map`
};

// The active session's secrets as they are now, with their masking tables:
// taken under the read lock, which is released before a command runs, and
// the map does not change while it does. The tables are built once per map
// (outside the lock: with many secrets they take a while) and kept beside
// it by the session. Nullopt when no session is active.
awaitable<std::optional<RunSecrets>> active_secrets_masked() {
    auto& store = session::session_store();
    std::shared_ptr<const SecretMap> snapshot;
    std::shared_ptr<const void> kept;
    {
        auto guard = co_await store.lock.read();
        snapshot = store.session.active_snapshot();
        if (snapshot) kept = store.session.snapshot_companion(snapshot);
    }
    if (!snapshot) co_return std::nullopt;
    auto tables = std::static_pointer_cast<const runner::OutputMasker::Table>(kept);
    if (!tables) {
        tables = runner::OutputMasker::tables_for(snapshot);
        auto guard = co_await store.lock.read();
        store.session.keep_snapshot_companion(snapshot, tables);
    }
    co_return RunSecrets{std::move(snapshot), runner::OutputMasker(std::move(tables))};
}

// The secrets a run may use: all of the session's, or those its scope names.
// None, with the refusal audited, when no session is active.
awaitable<std::optional<RunSecrets>> secrets_for_run(const protocol::RunParams& p) {
    std::optional<RunSecrets> all = co_await active_secrets_masked();
    if (!all) {
        audit::record(EventType::CommandRun, AuditResult::Failure, {.command = p.command, .error = kNoSession});
        co_return std::nullopt;
    }
    if (!p.scope) co_return all;
    auto used = std::make_shared<SecretMap>();
    for (const auto& name : *p.scope) {
        auto it = all->map->find(name);
        if (it != all->map->end()) (*used)[name] = it->second;
    }
    runner::OutputMasker masker(*used);
    co_return RunSecrets{std::move(used), std::move(masker)};
}

// The allow-list a request is held to: its own, and the one its caller is
// held to (both, when it has both).
std::optional<protocol::AllowList> allow_list_for(const std::optional<std::vector<std::string>>& names,
                                                  const std::optional<std::vector<std::string>>& prefixes,
                                                  const Emit& emit) {
    return protocol::intersect(protocol::allow_list_of(names, prefixes), emit.held_to);
}

std::string not_allowed(const std::string& name, const protocol::AllowList& allow) {
    return "Refused: " + name + " is not on this caller's allow-list (" + allow.describe() + "); nothing was run";
}

// A command's text names secrets as values and as files.
constexpr auto kCommandPlaceholders = protocol::Placeholders::ValuesAndFiles;

// The name the caller claims, for its records (the audit bounds it).
std::optional<std::string_view> claimed(const std::optional<std::string>& client_name) {
    if (!client_name) return std::nullopt;
    return std::string_view(*client_name);
}

// Holds the processes of a command started under an allow-list to it while
// it runs.
runner::StartedHook hold_to(runner::HeldProgram& held, const std::optional<protocol::AllowList>& allow) {
    if (!allow) return {};
    return [&held, allow](const platform::Started& s) { held.hold(s.supervisor, *allow); };
}

// The command text as the audit keeps it: a value typed into it literally is
// masked as it would be in the output.
std::string audited_command(const protocol::RunParams& p, const RunSecrets& used) {
    return runner::redact_output(p.command, used.masker);
}

// The error is masked as the command is: "Secret not found: NAME" may carry a
// value typed where a name goes.
Response run_not_started(const protocol::RunParams& p, const RunSecrets& used, const std::string& error) {
    const std::string masked_error = audit_masked(error, used.masker);
    const auto names = runner::secrets_named(p.command, *used.map, kCommandPlaceholders);
    audit::record(EventType::CommandError, AuditResult::Failure,
                  {.command = audited_command(p, used),
                   .error = masked_error,
                   .secret_names = names,
                   .client_name = claimed(p.client_name)});
    return Response::fail(error);
}

// A refusal for a secret off the allow-list, before anything runs; nullopt
// when every placeholder names an allowed secret.
std::optional<Response> refused_by_allow_list(const protocol::RunParams& p, const RunSecrets& used,
                                              const std::optional<protocol::AllowList>& allow) {
    if (!allow) return std::nullopt;
    auto refused = protocol::first_refused(*allow, protocol::placeholder_names(p.command, kCommandPlaceholders));
    if (!refused) return std::nullopt;
    return run_not_started(p, used, not_allowed(*refused, *allow));
}

std::optional<std::string_view> cancel_reason(bool cancelled) {
    if (!cancelled) return std::nullopt;
    return shutdown_begun() ? "cancelled: the daemon is shutting down" : "cancelled: the client went away";
}

// A run ended early, because its requester went away or the daemon is
// shutting down, is recorded as cancelled, with the reason.
void audit_run(const protocol::RunParams& p, const RunSecrets& used, std::int32_t exit_code, bool cancelled) {
    const auto names = runner::secrets_named(p.command, *used.map, kCommandPlaceholders);
    audit::record(EventType::CommandRun, cancelled ? AuditResult::Failure : AuditResult::Success,
                  {.command = audited_command(p, used),
                   .error = cancel_reason(cancelled),
                   .secret_count = used.map->size(),
                   .exit_code = exit_code,
                   .secret_names = names,
                   .client_name = claimed(p.client_name)});
}

constexpr std::string_view kNoSessionToRun = "No active session - authenticate first";
constexpr std::string_view kMaskingStaysOn = "a command's output is always masked: masking can be turned off only for exec";

}  // namespace

awaitable<Response> serve::run(protocol::RunParams p, const Emit& emit) {
    if (p.masking) co_return Response::fail(std::string(kMaskingStaysOn));
    std::optional<RunSecrets> used = co_await secrets_for_run(p);
    if (!used) co_return Response::fail(std::string(kNoSessionToRun));
    const auto allow = allow_list_for(p.allow, p.allow_prefixes, emit);
    if (auto refused = refused_by_allow_list(p, *used, allow)) co_return std::move(*refused);
    runner::HeldProgram held;
    runner::StartedHook started = hold_to(held, allow);
    const std::vector<std::string> attributes = p.attributes.value_or(std::vector<std::string>{});
    auto result = co_await runner::run_command(p.command, *used->map, p.working_dir, &used->masker, attributes,
                                               std::move(started));
    if (!result) co_return run_not_started(p, *used, result.error());
    audit_run(p, *used, result->exit_code, result->cancelled);
    co_return Response::ok(protocol::data::run_result(result->exit_code, std::move(result->output)));
}

awaitable<Response> serve::run_stream(protocol::RunParams p, const Emit& emit) {
    if (!emit) co_return Response::fail("run_stream is served on the local endpoint only");
    if (p.masking) co_return Response::fail(std::string(kMaskingStaysOn));
    std::optional<RunSecrets> used = co_await secrets_for_run(p);
    if (!used) co_return Response::fail(std::string(kNoSessionToRun));
    const auto allow = allow_list_for(p.allow, p.allow_prefixes, emit);
    if (auto refused = refused_by_allow_list(p, *used, allow)) co_return std::move(*refused);
    runner::HeldProgram held;
    runner::StartedHook started = hold_to(held, allow);
    const std::vector<std::string> attributes = p.attributes.value_or(std::vector<std::string>{});
    runner::ChunkSink sink = [&emit](platform::OutputStream which, std::string_view bytes) -> awaitable<Status> {
        const std::string_view name = which == platform::OutputStream::Out ? "stdout" : "stderr";
        Response chunk = Response::ok(protocol::data::run_chunk(name, bytes));
        co_return co_await emit(chunk);
    };
    auto result = co_await runner::run_command_streamed(p.command, *used->map, p.working_dir, sink, &used->masker,
                                                        attributes, std::move(started));
    if (!result) co_return run_not_started(p, *used, result.error());
    audit_run(p, *used, result->exit_code, result->cancelled);
    co_return Response::ok(protocol::data::run_exit(result->exit_code));
}

namespace {

std::string upper(std::string_view name) {
    std::string out(name);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

// A program's environment: the caller's, then each secret named like a
// variable (`all`), then the variables asked for by name; a later one
// replaces an earlier one of the same name. One buffer of NAME=value
// entries, each ended by a NUL byte; `injected` counts the variables set from
// secrets, `used` names the secrets they took, each once. With an allow-list,
// `all` takes only the secrets on it, and a variable that names another one
// is refused.
// The text of a variable or a secret file with its $env[NAME] references
// replaced; the names it took are added to `used`, each once.
Result<Secret> expanded_text(std::string_view text, const SecretMap& secrets,
                             const std::optional<protocol::AllowList>& allow, std::vector<std::string>& used) {
    if (allow) {
        if (auto refused = protocol::first_refused(*allow, protocol::placeholder_names(text)))
            return Err(not_allowed(*refused, *allow));
    }
    auto value = runner::expand_references(text, secrets);
    if (!value) return Err(value.error());
    for (auto& name : runner::secrets_named(text, secrets)) {
        if (std::find(used.begin(), used.end(), name) == used.end()) used.push_back(std::move(name));
    }
    return value;
}

// A program's secret files: VAR and the file whose path it is set to.
using ExecFiles = std::vector<std::pair<std::string, platform::SecretFile>>;

// The files asked for, each rendered and made before anything starts.
Result<ExecFiles> exec_files(const protocol::ExecParams& p, const SecretMap& secrets,
                             const std::optional<protocol::AllowList>& allow, std::vector<std::string>& used) {
    ExecFiles files;
    if (!p.files) return files;
    if (p.files->size() > platform::kSecretFilesPerProgram)
        return Err("exec takes at most " + std::to_string(platform::kSecretFilesPerProgram) + " secret files");
    for (const auto& [var, text] : *p.files) {
        if (!runner::is_variable_name(var)) return Err("Not a variable name: " + var);
        auto value = expanded_text(text.view(), secrets, allow, used);
        if (!value) return Err(value.error());
        if (value->size() > platform::kSecretFileLimit)
            return Err("The file for " + var + " would hold " + std::to_string(value->size()) +
                       " bytes; a secret file holds at most " + std::to_string(platform::kSecretFileLimit / 1024) +
                       " KiB");
        auto file = platform::SecretFile::create(var, value->view());
        if (!file) return Err("The file for " + var + ": " + file.error());
        files.emplace_back(var, std::move(*file));
    }
    return files;
}

Result<Secret> exec_environment(const protocol::ExecParams& p, const SecretMap& secrets,
                                const std::optional<protocol::AllowList>& allow, const ExecFiles& files,
                                std::size_t& injected, std::vector<std::string>& used) {
    // Keyed as the system compares names; the views point into `p`,
    // `secrets` and `expanded`.
    auto key = [](std::string_view name) {
        return platform::kVariableNamesIgnoreCase ? upper(name) : std::string(name);
    };
    std::map<std::string, std::pair<std::string_view, std::string_view>> vars;
    const auto& withheld = runner::withheld_variables();
    for (const auto& entry : p.env) {
        const std::size_t eq = entry.find('=', 1);
        if (eq == std::string::npos) continue;
        const std::string_view name = std::string_view(entry).substr(0, eq);
        // The daemon's own variables stay out, as they do for a command.
        if (std::find(withheld.begin(), withheld.end(), key(name)) != withheld.end()) continue;
        vars.insert_or_assign(key(name), std::pair{name, std::string_view(entry).substr(eq + 1)});
    }
    std::map<std::string, std::string_view> from_all;  // key -> secret name
    if (p.all) {
        for (const auto& [name, value] : secrets) {
            if (!runner::is_variable_name(name) || (allow && !allow->allows(name))) continue;
            auto [at, fresh] = from_all.emplace(key(name), name);
            if (!fresh)
                return Err("Secrets " + std::string(at->second) + " and " + name +
                           " would be the same variable here (names ignore case): pass them with --env");
            vars.insert_or_assign(key(name), std::pair{std::string_view(name), value.view()});
            used.push_back(name);
        }
        injected = from_all.size();
    }
    std::vector<Secret> expanded;
    expanded.reserve(p.inject.size());
    for (const auto& [var, text] : p.inject) {
        if (!runner::is_variable_name(var)) return Err("Not a variable name: " + var);
        auto value = expanded_text(text.view(), secrets, allow, used);
        if (!value) return Err(value.error());
        expanded.push_back(std::move(*value));
        vars.insert_or_assign(key(var), std::pair{std::string_view(var), expanded.back().view()});
        ++injected;
    }
    for (const auto& [var, file] : files) {
        vars.insert_or_assign(key(var), std::pair{std::string_view(var), std::string_view(file.path())});
        ++injected;
    }
    // Names the secrets behind a variable that cannot be passed.
    auto too_large_hint = [&](std::string_view var) {
        std::vector<std::string> names;
        for (const auto& [v, text] : p.inject)
            if (v == var) names = protocol::placeholder_names(text.view());
        if (names.empty() && p.all && secrets.count(std::string(var)) != 0) names.emplace_back(var);
        std::string joined;
        for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
        return joined.empty() ? std::string("pass less in it")
                              : "it holds the secret " + joined + "; give it as a file (--file " + std::string(var) +
                                    "=NAME: the variable holds the file's path), or use it with run";
    };
    std::size_t size = 0;
    for (const auto& [k, entry] : vars) size += entry.first.size() + entry.second.size() + 2;
    Secret block;
    block.reserve(size);
    for (const auto& [k, entry] : vars) {
        // A NUL byte would end the entry early and start another one.
        if (entry.first.find('\0') != std::string_view::npos || entry.second.find('\0') != std::string_view::npos)
            return Err("The variable " + std::string(entry.first.substr(0, entry.first.find('\0'))) +
                       " holds a NUL byte, which no environment can carry");
        if (entry.first.size() + entry.second.size() + 2 > platform::kVariableLimit)
            return Err("The variable " + std::string(entry.first) + " would be " +
                       std::to_string(entry.first.size() + entry.second.size() + 2) +
                       " bytes, more than the system lets one environment variable hold (" +
                       std::to_string(platform::kVariableLimit) + " bytes): " + too_large_hint(entry.first));
        block.append(entry.first);
        block.push_back('=');
        block.append(entry.second);
        block.push_back('\0');
    }
    return block;
}

std::string exec_command_text(const protocol::ExecParams& p) {
    std::string text;
    for (const auto& arg : p.args) {
        if (!text.empty()) text.push_back(' ');
        text += arg;
    }
    return text;
}

// What an exec record carries besides its result: the command as text, the
// arguments one by one, and the secrets the program was given.
// Values typed into the arguments literally are masked as in the output.
struct ExecAudit {
    std::string command;
    std::vector<std::string> argv;
    std::vector<std::string> secret_names;
    std::optional<std::string_view> client_name;  // into the request

    const runner::OutputMasker* masker = nullptr;  // the session's values, when there is a session

    // An error masked as the command is.
    std::string masked(std::string_view text) const {
        return masker != nullptr ? audit_masked(text, *masker) : audit_masked(text, nullptr);
    }

    ExecAudit(const protocol::ExecParams& p, const RunSecrets* secrets) : client_name(claimed(p.client_name)) {
        command = exec_command_text(p);
        argv = p.args;
        if (secrets == nullptr) return;
        masker = &secrets->masker;
        command = runner::redact_output(command, secrets->masker);
        for (auto& arg : argv) arg = runner::redact_output(arg, secrets->masker);
    }
};

Response exec_refused(const ExecAudit& audited, const std::string& error) {
    const std::string masked_error = audited.masked(error);
    audit::record(EventType::CommandError, AuditResult::Failure,
                  {.command = audited.command, .error = masked_error, .secret_names = audited.secret_names,
                   .argv = audited.argv, .client_name = audited.client_name});
    return Response::fail(error);
}

void audit_exec(const ExecAudit& audited, const runner::RelayOutcome& outcome, std::size_t injected,
                bool unmasked) {
    audit::record(EventType::CommandRun, outcome.cancelled ? AuditResult::Failure : AuditResult::Success,
                  {.command = audited.command,
                   .error = cancel_reason(outcome.cancelled),
                   .secret_count = injected,
                   .exit_code = outcome.exit_code,
                   .secret_names = audited.secret_names,
                   .argv = audited.argv,
                   .client_name = audited.client_name,
                   .no_masking = unmasked ? std::optional<bool>(true) : std::nullopt});
}

}  // namespace

awaitable<Response> serve::exec(protocol::ExecParams p, const Emit& emit) {
    if (!emit.take_over) co_return Response::fail("exec is served on the local endpoint only");
    std::optional<RunSecrets> secrets = co_await active_secrets_masked();
    ExecAudit audited(p, secrets ? &*secrets : nullptr);
    if (!secrets) co_return exec_refused(audited, std::string(kNoSessionToRun));
    const SecretMap& all = *secrets->map;
    if (p.args.empty() || !std::filesystem::path(p.program).is_absolute())
        co_return exec_refused(audited, "exec needs the program's full path and its arguments");
    if (p.masking && *p.masking != "off") co_return exec_refused(audited, "masking takes only \"off\"");
    const bool unmasked = p.masking.has_value();
    // The connection first: nothing starts for a client that cannot be served.
    platform::Stream* client = emit.take_over();
    if (client == nullptr)
        co_return exec_refused(audited, "exec takes the connection over: nothing may follow its request before the answer");
    // From here on the transport writes no answer: refusals are written here.
    const auto allow = allow_list_for(p.allow, p.allow_prefixes, emit);
    auto refuse = [&](const std::string& error) -> awaitable<Response> {
        Response answer = exec_refused(audited, error);
        // A client that cannot be written to gets nothing, and has nothing running.
        [[maybe_unused]] const Status written = co_await emit(answer);
        co_return answer;
    };

    platform::ProgramLaunch launch;
    std::size_t injected = 0;
    auto files = exec_files(p, all, allow, audited.secret_names);
    if (!files) co_return co_await refuse(files.error());
    auto env = exec_environment(p, all, allow, *files, injected, audited.secret_names);
    if (!env) co_return co_await refuse(env.error());
    launch.environment = std::move(*env);
    for (const auto& [var, file] : *files) {
        if (file.keep_descriptor() >= 0) launch.keep.push_back(file.keep_descriptor());
    }
    launch.path = p.program;
    launch.argv = p.args;
    launch.attributes = p.attributes.value_or(std::vector<std::string>{});
    if (p.working_dir) {
        std::error_code ec;
        if (!std::filesystem::is_directory(*p.working_dir, ec)) {
            if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
            co_return co_await refuse("Failed to run " + p.args[0] + ": working folder " + *p.working_dir + ": " +
                                      os_error_text(ec));
        }
        launch.working_dir = *p.working_dir;
    }
    if (p.rows && p.cols) {
        launch.terminal = platform::TerminalSize{static_cast<std::uint16_t>(std::min<std::uint64_t>(*p.rows, 0xffff)),
                                                 static_cast<std::uint16_t>(std::min<std::uint64_t>(*p.cols, 0xffff))};
        for (const auto& stream : p.redirected.value_or(std::vector<std::string>{})) {
            constexpr std::array<std::string_view, 3> kStreams{"stdin", "stdout", "stderr"};
            const auto at = std::find(kStreams.begin(), kStreams.end(), stream);
            if (at == kStreams.end()) co_return co_await refuse("Invalid redirected stream: " + stream);
            launch.piped[static_cast<std::size_t>(at - kStreams.begin())] = true;
        }
    }
    // Declared first, so the program's processes (ended when it goes) are
    // held to the list until the last of them has ended.
    runner::HeldProgram held;
    auto program = platform::Program::start(co_await boost::asio::this_coro::executor, launch);
    launch.environment.release();
    if (!program) co_return co_await refuse("Failed to run " + p.args[0] + ": " + program.error());
    log::get("qavix_daemon::subprocess")->info("Running program (secrets in its environment)");
    if (allow) held.hold((*program)->started().supervisor, *allow);

    const Status started = co_await emit(Response::ok(protocol::data::exec_started()));
    runner::RelayOutcome outcome;
    if (started) {
        // Unmasked output, as asked: the masker of no secret passes every byte.
        static const SecretMap kNone;
        static const runner::OutputMasker kPassThrough(kNone);
        outcome = co_await runner::relay_program(**program, *client, unmasked ? kPassThrough : secrets->masker);
    } else {
        outcome.cancelled = true;
        outcome.exit_code = co_await (*program)->stop();
    }
    audit_exec(audited, outcome, injected, unmasked);
    co_return Response::ok();
}

}  // namespace qavix::handlers
